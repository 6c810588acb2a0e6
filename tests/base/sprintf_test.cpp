// Tests of the message formatter.
#include "base/sprintf.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

// The Sprintf calls run while the table is built, before the loop starts. A bad format does not
// fail: it leaves a marker in the text, so "%s and %d" with only "x" gives "x and %!d(MISSING)".
TEST(SprintfTest, Verbs) {
  std::vector<std::string> fields = {"a", "b"};
  std::vector<std::string> empty;
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"string", Sprintf("Unable get %s: %s", "k", std::string("e")), "Unable get k: e"},
      {"decimal", Sprintf("accepts %d arg(s), received %d", 2, 3L), "accepts 2 arg(s), received 3"},
      {"bool", Sprintf("%t|%t", true, false), "true|false"},
      {"list", Sprintf("checksum failed %v", fields), "checksum failed [a b]"},
      {"empty list", Sprintf("checksum failed %v", empty), "checksum failed []"},
      {"quote", Sprintf("invalid argument %q for %q", "a\"b", "kedo"),
       "invalid argument \"a\\\"b\" for \"kedo\""},
      {"error", Sprintf("Invalid config: %s / %w", Error("EOF"), Error("x")),
       "Invalid config: EOF / x"},
      {"percent", Sprintf("100%% of %s", "it"), "100% of it"},
      {"args are not formats", Sprintf("name %s", "a%sb%d"), "name a%sb%d"},
      {"missing", Sprintf("%s and %d", "x"), "x and %!d(MISSING)"},
      {"wrong verb", Sprintf("%d", "x"), "%!d(x)"},
      {"number v", Sprintf("%v %v", 1000000.0, 0.5), "1e+06 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The change of notation is pinned from both sides: 123456 and 0.0001 keep plain digits, 1000000
// and 0.00001 get an exponent, which has at least two digits.
TEST(FormatDoubleTest, ShortestDigitsAndNotation) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{80, "80"},
               {8080, "8080"},
               {123456, "123456"},
               {0.5, "0.5"},
               {0.0001, "0.0001"},
               {1000000, "1e+06"},
               {1234567, "1.234567e+06"},
               {0.00001, "1e-05"},
               {-2.5, "-2.5"},
               {1e21, "1e+21"},
               {0.1, "0.1"},
               {100, "100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.in), c.want);
  }
}

// The expected strings are escaped twice, once for C++ and once by Quote. Valid UTF-8 such as c3
// a9 passes through unchanged, while the lone byte ff becomes the four characters \xff.
TEST(QuoteTest, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("a\nb\t\"\\"), "\"a\\nb\\t\\\"\\\\\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

}  // namespace
}  // namespace kedo
