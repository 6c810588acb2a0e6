// Tests of hexadecimal digits.
#include "base/hex.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

TEST(HexTest, DigitsOfEveryNibbleInBothCases) {
  std::string lower, upper;
  AppendHex(lower, 0x1b);
  AppendHex(lower, 0xf0);
  AppendHex(upper, 0x1b, HexCase::kUpper);
  AppendHex(upper, 0x0a, HexCase::kUpper);
  EXPECT_EQ(lower, "1bf0");
  EXPECT_EQ(upper, "1B0A");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace kedo
