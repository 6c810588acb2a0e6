// ParseDuration against the spellings Go's duration reader takes and refuses.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace kedo {
namespace {

using std::chrono::milliseconds;

// Holds ParseDuration to two tables: accepted texts with their length in milliseconds, and refused
// texts with the exact error message, which quotes the whole input.
TEST(ParseDurationTest, ReadsNumbersWithUnits) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // Parts add up, so "1h2m3s" is 3600000 + 120000 + 3000 = 3723000. What is left below a
  // millisecond is dropped: 1500us gives 1 and 999999ns gives 0.
  const Case cases[] = {
      {"10s", 10000},       {"5m", 300000},      {"1m30s", 90000}, {"1.5s", 1500},
      {"300ms", 300},       {"1h2m3s", 3723000}, {"2h", 7200000},  {"1500us", 1},
      {"1500\xc2\xb5s", 1}, {"999999ns", 0},     {".5s", 500},     {"10m0s", 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<milliseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value().count(), c.ms);
  }
}

TEST(ParseDurationTest, RefusesWhatGoRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A blank is not skipped but counts as part of the unit, so "5 m" reports " m".
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"soon", "time: invalid duration \"soon\""},
      {"-5s", "time: invalid duration \"-5s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {".s", "time: invalid duration \".s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<milliseconds> d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kedo
