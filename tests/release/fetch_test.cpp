// Tests of the duration text of download reports.
#include "release/fetch.h"

#include <gtest/gtest.h>

namespace kedo::release {
namespace {

TEST(FormatDurationTest, Units) {
  using std::chrono::nanoseconds;
  // Each row pairs a count of nanoseconds with its text. Decimals past the third are cut, not
  // rounded, so 12345678 gives 12.345ms. Once hours appear, zero minutes and seconds stay, as in
  // 2h0m0s.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {350000000, "350ms"},
      {12345678, "12.345ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {62250000000, "1m2.25s"},
      {3723000000000, "1h2m3s"},
      {7200000000000, "2h0m0s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace kedo::release
