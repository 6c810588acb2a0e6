// Tests of redrawing a progress line in place and taking it off the terminal.
#include "progress/line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kedo::progress {
namespace {

TEST(LineTest, RedrawAndClear) {
  struct Case {
    const char* name;
    bool plain;
    std::vector<std::string> texts;  // drawn one after the other
    std::string last;                // what the last one writes
    std::string clear;
  } cases[] = {
      {"nothing drawn clears nothing", false, {}, "", ""},
      {"plain, nothing drawn", true, {}, "", ""},
      {"erase sequence after the text", false, {"abcdef", "ab"}, "\rab\x1b[K", "\r\x1b[K"},
      {"plain pads a shorter line with blanks", true, {"abcdef", "ab"}, "\rab    ", "\r  \r"},
      {"plain, a longer line needs no blanks", true, {"ab", "abcdef"}, "\rabcdef", "\r      \r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line(c.plain);
    std::string last;
    for (const std::string& text : c.texts)
      last = line.Redraw(text);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(line.Clear(), c.clear);
  }
}

}  // namespace
}  // namespace kedo::progress
