// Line: one progress line redrawn in place on a terminal, and what takes it off again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kedo::progress {

// What to write to redraw a line in place and to erase it. `plain` (NO_COLOR) writes no escape
// sequence at all: a shorter line overwrites the rest of a longer one with blanks, and the line
// is erased with blanks.
class Line {
 public:
  explicit Line(bool plain) : plain_(plain) {}

  // "\r", `text`, then what clears the rest of the line drawn before it.
  std::string Redraw(std::string_view text);
  // What takes the drawn line off the terminal, leaving the cursor at the start of the empty
  // line; "" when nothing was drawn.
  std::string Clear() const;

 private:
  bool plain_;
  bool drawn_ = false;
  size_t width_ = 0;  // length of the text drawn last
};

}  // namespace kedo::progress
