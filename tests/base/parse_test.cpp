// Tests of boolean parsing.
#include "base/parse.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

// Matching is exact: the twelve spellings in the first four rows are accepted, while mixed case
// such as "tRUE" or a blank on either side is refused.
TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"1", true, true},       {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},    {"true", true, true},   {"True", true, true},
      {"0", true, false},      {"f", true, false},     {"F", true, false},
      {"FALSE", true, false},  {"false", true, false}, {"False", true, false},
      {"", false, false},      {"yes", false, false},  {"tRUE", false, false},
      {" true", false, false}, {"2", false, false},    {"off", false, false},
      {"true ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<bool> r = ParseBool(c.text);
    // ASSERT ends the test on a mismatch, so value() and error() below are read only from a result
    // known to be of that kind.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error().message(), "not a boolean");
    }
  }
}

}  // namespace
}  // namespace kedo
