// The ASCII text helpers: trimming, white space and letter case.
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

// Checks the ASCII helpers on raw bytes: a table runs the three trims over one input and one cut
// set per row, a loop puts every byte value through the white space test, and the letter case
// calls also get UTF-8 bytes above ASCII.
TEST(TrimTest, CutsOnlyTheGivenBytesAtTheEnds) {
  struct Case {
    const char* name;
    std::string_view in, cut, left, right, both;
  } cases[] = {
      {"white space", " \t\r\n\v\fa b\f\v\n\r\t ", kAsciiSpace, "a b\f\v\n\r\t ", " \t\r\n\v\fa b",
       "a b"},
      {"only blanks cut", "\r a \r", " \t", "\r a \r", "\r a \r", "\r a \r"},
      {"all cut", " \t ", " \t", "", "", ""},
      {"empty", "", kAsciiSpace, "", "", ""},
      {"a NUL byte stays", std::string_view(" \0 ", 3), kAsciiSpace, std::string_view("\0 ", 2),
       std::string_view(" \0", 2), std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimLeft(c.in, c.cut), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cut), c.right);
    EXPECT_EQ(Trim(c.in, c.cut), c.both);
  }
}

TEST(IsAsciiSpaceTest, TheSixWhiteSpaceBytesOnly) {
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool want = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    EXPECT_EQ(IsAsciiSpace(c), want) << i;
  }
}

TEST(AsciiLowerTest, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(AsciiLower("Get-Value Z\xc3\x89"), "get-value z\xc3\x89");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  // These are the capital and small e acute in UTF-8, which must stay different.
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace kedo
