// Tests of display width measurement.
#include "table/width.h"

#include <gtest/gtest.h>

#include <string>

namespace kedo::table {
namespace {

// Pins how many terminal columns DisplayWidth gives a byte string and RuneWidth a single code
// point. Literal texts fix the rules first: escape sequences and control characters take no
// columns, wide characters two, and undecodable bytes one each. The second test splices sequences
// into plain text and adds their own DisplayWidth to the expected sum, so it checks position and
// not absolute width.
TEST(DisplayWidthTest, CountsTerminalColumns) {
  struct Case {
    const char* name;
    const char* text;
    int want;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "orvane", 6},
      {"colour sequence", "\x1b[1;31mred\x1b[0m", 3},
      {"colour codes only", "\x1b[30;42m\x1b[0m", 0},
      {"latin-1 letter", "\xc3\xbc", 1},
      {"combining accent", "e\xcc\x81", 1},
      {"cjk", "\xe4\xb8\xad\xe6\x96\x87", 4},
      {"hangul", "\xea\xb0\x80", 2},
      {"fullwidth letter", "\xef\xbd\x81", 2},
      {"halfwidth katakana", "\xef\xbd\xb1", 1},
      {"emoji", "\xf0\x9f\x98\x80", 2},
      {"zero width joiner",
       "a\xe2\x80\x8d"
       "b",
       2},
      {"variation selector", "\xe2\x9c\x94\xef\xb8\x8f", 1},
      {"control characters", "a\tb\x7f", 2},
      {"invalid byte",
       "a\xff"
       "b",
       3},
      {"truncated sequence", "\xe4\xb8", 2},
      {"overlong encoding", "\xc0\xaf", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

// A sequence that is not plain ASCII counts the same wherever it stands in a long plain text,
// whatever bytes around it are read together.
TEST(DisplayWidthTest, SpecialBytesAnywhereInPlainText) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  const char* specials[] = {"\x1b[1;31m",   "\x7f", "\x01", "\x1f", "\xc3\xa9",
                            "\xe4\xb8\xad", "\xff", "~",    " "};
  for (const char* special : specials) {
    // Offsets 0 to 17 put the sequence at each place in a 16-byte stretch and just past it.
    for (size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(std::string(special) + " at " + std::to_string(at));
      const std::string text = plain.substr(0, at) + special + plain.substr(at);
      // The plain text has 36 columns, so a wide character makes 38 and a colour sequence leaves
      // 36.
      EXPECT_EQ(DisplayWidth(text), static_cast<int>(plain.size()) + DisplayWidth(special));
    }
  }
}

// Takes code points from both sides of range edges: 0x036F is still zero wide, 0x0370 already one.
TEST(RuneWidthTest, RangeBoundaries) {
  struct Case {
    char32_t r;
    int want;
  } cases[] = {
      {0x02FF, 1}, {0x0300, 0}, {0x036F, 0}, {0x0370, 1}, {0x10FF, 1}, {0x1100, 2},
      {0x115F, 2}, {0x1160, 0}, {0x3000, 2}, {0x303E, 2}, {0x303F, 1}, {0xAC00, 2},
      {0xD7A3, 2}, {0xD7A4, 1}, {0xFF01, 2}, {0xFF60, 2}, {0xFF61, 1}, {0x20000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(RuneWidth(c.r), c.want);
  }
}

}  // namespace
}  // namespace kedo::table
