// Line: redrawing in place with an erase sequence, or with blanks under NO_COLOR.
#include "progress/line.h"

namespace kedo::progress {

std::string Line::Redraw(std::string_view text) {
  std::string out = "\r";
  out += text;
  if (!plain_) {
    out += "\x1b[K";
  } else if (text.size() < width_) {
    // Without escape sequences the rest of a longer earlier line is overwritten with blanks.
    out.append(width_ - text.size(), ' ');
  }
  width_ = text.size();
  drawn_ = true;
  return out;
}

std::string Line::Clear() const {
  if (!drawn_)
    return "";
  if (!plain_)
    return "\r\x1b[K";
  return "\r" + std::string(width_, ' ') + "\r";
}

}  // namespace kedo::progress
