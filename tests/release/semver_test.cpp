// Tests of semantic version parsing and precedence.
#include "release/semver.h"

#include <gtest/gtest.h>

namespace kedo::release {
namespace {

TEST(ParseSemVerTest, ValidAndInvalidTexts) {
  // The canonical text drops one leading v and keeps the build part. A leading zero is refused in
  // numbers, as in 01.2.3 and the pre-release 01, but allowed in 0A, which is not numeric, and in
  // build 001. The major number of 20 nines does not fit in 64 bits and is invalid.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: invalid
  } cases[] = {
      {"0.0.4", "0.0.4"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+001", "1.0.0+001"},
      {"vv1.2.3", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a_b", nullptr},
      {"1.-2.3", nullptr},
      {"", nullptr},
      {"99999999999999999999.0.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<SemVer> v = ParseSemVer(c.text);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), std::string("invalid semantic version \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v.value().String(), c.canonical);
    }
  }
}

TEST(CompareSemVerTest, PrecedenceOrder) {
  // Numeric identifiers compare as numbers, so 2 comes before 10, and they rank below alphanumeric
  // ones. A longer list follows its own prefix, and 0.0.5 follows all its pre-releases.
  const char* ordered[] = {"0.0.4",      "0.0.5-0",      "0.0.5-1",       "0.0.5-2",
                           "0.0.5-10",   "0.0.5-alpha",  "0.0.5-alpha.1", "0.0.5-alpha.beta",
                           "0.0.5-beta", "0.0.5-beta.2", "0.0.5-beta.11", "0.0.5-rc.1",
                           "0.0.5",      "0.1.0",        "1.0.0",         "1.10.0",
                           "2.0.0"};
  size_t n = sizeof ordered / sizeof ordered[0];
  for (size_t i = 0; i < n; ++i) {
    // All 17 times 17 pairs are compared, which checks both directions and equality with itself.
    // Only the sign of the result counts.
    for (size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      int got = CompareSemVer(ParseSemVer(ordered[i]).value(), ParseSemVer(ordered[j]).value());
      EXPECT_EQ(got < 0, i < j);
      EXPECT_EQ(got == 0, i == j);
    }
  }
}

TEST(CompareSemVerTest, BuildMetadataIsIgnored) {
  EXPECT_EQ(CompareSemVer(ParseSemVer("1.2.3+a").value(), ParseSemVer("v1.2.3+b.9").value()), 0);
  // Without +z the pre-release rc remains and still ranks below the release.
  EXPECT_LT(CompareSemVer(ParseSemVer("1.2.3-rc+z").value(), ParseSemVer("1.2.3").value()), 0);
}

}  // namespace
}  // namespace kedo::release
