// Tests of the checksum list parser and the HTTP date forms.
#include "release/checksum.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env.h"

namespace kedo::release {
namespace {

// Asks for linux and amd64 whatever the list holds, so every list in these tests is to be read
// from the view of that platform.
Result<CheckSum> parse(const std::string& list) {
  std::istringstream in(list);
  return getCheckSum(in, "linux", "amd64");
}

// The two lines before the match name other platforms and are passed over. The matching line has a
// tab, extra blanks and a CR around its fields; the hash keeps its capitals and the version loses
// its "v". The last line has too many fields and would be an error if it were read.
TEST(GetCheckSumTest, TakesTheFirstLineOfThePlatform) {
  Result<CheckSum> c = parse(
      "aa  kedo_0.0.5_windows_amd64.tar.gz\n"
      "bb  kedo_0.0.5_linux_arm64.tar.gz\n"
      "\tCC \t app_v1.2.3-rc.1_linux_amd64.tar.gz\r\n"
      "dd  kedo_9.9.9_linux_amd64.zip\n"
      "a line after the match is never read\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value().Name, "app_v1.2.3-rc.1_linux_amd64.tar.gz");
  EXPECT_EQ(c.value().Hash, "CC");
  EXPECT_EQ(c.value().App, "app");
  EXPECT_EQ(c.value().Version, "1.2.3-rc.1");
  EXPECT_EQ(c.value().Os, "linux");
  EXPECT_EQ(c.value().Arch, "amd64");
  EXPECT_EQ(c.value().Format, "tar.gz");
}

TEST(GetCheckSumTest, LastLineWithoutLineEnd) {
  Result<CheckSum> c = parse("h kedo_0.0.5_linux_amd64.tar.gz");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value().Version, "0.0.5");
}

// A malformed line fails the parse even when it belongs to another platform. The message shows the
// pieces joined by blanks: "___" splits into four empty parts, which print as three blanks between
// the brackets.
TEST(GetCheckSumTest, Errors) {
  struct Case {
    const char* name;
    std::string list;
    std::string error;
  } cases[] = {
      {"empty line", "\nh kedo_0.0.5_linux_amd64.tar.gz\n",
       "checksum failed: line 1 is empty; expected \"<sha256> "
       "<app>_<version>_<os>_<arch>.<format>\" lines, one of them naming the linux_amd64 archive"},
      {"blank line after a good one", "h kedo_0.0.5_darwin_arm64.tar.gz\n   \t\n",
       "checksum failed: line 2 is empty; expected \"<sha256> "
       "<app>_<version>_<os>_<arch>.<format>\" lines, one of them naming the linux_amd64 archive"},
      {"one field", "h\n", "checksum failed [h]"},
      {"three fields", "h kedo_0.0.5_linux_amd64.tar.gz extra\n",
       "checksum failed [h kedo_0.0.5_linux_amd64.tar.gz extra]"},
      {"two parts", "h kedo_0.0.5.tar.gz\n", "checksum failed [kedo 0.0.5.tar.gz]"},
      {"empty parts", "h ___\n", "checksum failed [   ]"},
      {"no format on another platform", "h kedo_0.0.5_darwin_arm64\n",
       "checksum failed [kedo 0.0.5 darwin arm64]"},
      {"no platform", "h kedo_0.0.5_darwin_arm64.tar.gz\n", "not support platform linux_amd64"},
      {"nothing", "", "not support platform linux_amd64"},
      {"name with a slash", "h a/b_0.0.5_linux_amd64.tar.gz\n",
       "invalid archive name \"a/b_0.0.5_linux_amd64.tar.gz\""},
      {"name with a query", "h kedo_0.0.5_linux_amd64.tar.gz?x=1\n",
       "invalid archive name \"kedo_0.0.5_linux_amd64.tar.gz?x=1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CheckSum> got = parse(c.list);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(GetCheckSumTest, LineLengthLimit) {
  // The name has 29 characters, so with one blank the hash is padded to 65536 - 29 - 1 = 65506
  // letters to fill the line to the limit.
  std::string name = "kedo_0.0.5_linux_amd64.tar.gz";
  // 64 KiB exactly is allowed, one byte more is not.
  std::string longest = std::string(64 * 1024 - name.size() - 1, 'a') + " " + name;
  ASSERT_EQ(longest.size(), 64u * 1024);
  // The line end comes on top of the 64 KiB and does not count towards them.
  Result<CheckSum> ok = parse(longest + "\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  Result<CheckSum> tooLong = parse("a" + longest + "\n");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "checksum list line longer than 64 KiB");
}

TEST(ParseHttpDateTest, ThreeFormsAndBadDates) {
  // The same instant is written in all three forms. Of the two-digit years, 94 is read as 1994 and
  // 70 as 1970, but 31 as 2031. The day of the week need not fit the date: 16 November 1994 was a
  // Wednesday and is accepted as "Sun".
  const std::time_t kWant = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* text;
    std::time_t want;  // 0: invalid
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kWant},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kWant},
      {"Sun Nov  6 08:49:37 1994", kWant},
      {"Sun Nov 16 08:49:37 1994", kWant + 10 * 86400},
      {"Thursday, 01-Jan-70 00:00:01 GMT", 1},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},
      {"", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 29 Feb 1994 08:49:37 GMT", 0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 0},
      {"1994-11-06T08:49:37Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::time_t> got = ParseHttpDate(c.text);
    // Zero can serve as the mark for a bad date because no row expects the epoch itself; the
    // earliest good one is a second later, at 1.
    if (c.want == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                std::string("parsing time \"") + c.text + "\": not an HTTP date");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(BaseUrlTest, SettingOverridesAndTrailingSlashesGo) {
  EXPECT_EQ(BaseUrl("http://mirror.example/kedo//"), "http://mirror.example/kedo");
  // Both slashes at the end of the setting are gone, so the one that ReleaseUrl puts before
  // "softwares" stands alone.
  EXPECT_EQ(ReleaseUrl(BaseUrl("http://mirror.example/kedo//"), "checksums.txt"),
            "http://mirror.example/kedo/softwares/kedo/checksums.txt");
  EXPECT_EQ(BaseUrl("").rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace kedo::release
