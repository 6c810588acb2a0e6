// Option value parsing and the option lines of help texts.
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace kedo::cli {
namespace {

// Checks the option layer without any command: converting text to integers, binding options to
// variables, and laying out help lines. An option set writes a default into the caller's variable
// on registration and writes there again on each successful Set, so the tests watch plain local
// variables. Error messages and help text are compared in full, because their exact wording and
// spacing is the behaviour under test.
TEST(ParseIntTest, DecimalSixtyFourBit) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
  } cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"-7", true, -7, ""},
      {"+7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"", false, 0, "not an integer"},
      {"3x", false, 0, "not an integer"},
      {"0x10", false, 0, "not an integer"},
      {" 3", false, 0, "not an integer"},
      {"+-3", false, 0, "not an integer"},
      {"1.5", false, 0, "not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> r = ParseInt(c.text);
    // Stops the test on a mismatch, so value() and error() are read only from a result that holds
    // them.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FlagSetTest, BindsDefaultsAndRecordsChanges) {
  FlagSet fs;
  // Starts as true so that reading false after registration proves the default was written.
  bool b = true;
  std::string s;
  int64_t i = 0;
  fs.BoolVarP(&b, "bucket", "", false, "for bucket");
  fs.StringVarP(&s, "service-host", "", "h0", "specific service host");
  fs.IntVarP(&i, "weight", "w", 1, "server weight");
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "h0");
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(fs.Changed("weight"));
  EXPECT_EQ(fs.ShorthandLookup('w'), fs.Lookup("weight"));

  // The failing Set comes first, while the option is still unchanged: it must leave both the value
  // 1 and the unchanged mark alone. After "10" succeeds, that could no longer be seen.
  Error bad = fs.Lookup("weight")->Set("ten");
  EXPECT_EQ(bad.message(), R"(invalid argument "ten" for "-w, --weight" flag: not an integer)");
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(fs.Changed("weight"));
  EXPECT_FALSE(fs.Lookup("weight")->Set("10"));
  EXPECT_EQ(i, 10);
  EXPECT_TRUE(fs.Changed("weight"));
  // An option without a short name appears in the message by its long name alone.
  EXPECT_EQ(fs.Lookup("bucket")->Set("maybe").message(),
            R"(invalid argument "maybe" for "--bucket" flag: not a boolean)");
  EXPECT_FALSE(fs.Changed("nope"));
}

TEST(FlagSetTest, FirstRegistrationWins) {
  FlagSet fs;
  // b starts at 5, which differs from the second default, 2, so a write by the ignored
  // registration would show. The short name "x" is dropped along with it.
  int64_t a = 0, b = 5;
  fs.IntVarP(&a, "weight", "w", 1, "first");
  fs.IntVarP(&b, "weight", "x", 2, "second");
  EXPECT_EQ(fs.All().size(), 1u);
  EXPECT_EQ(b, 5);  // the ignored registration leaves its variable alone
  EXPECT_EQ(fs.ShorthandLookup('x'), nullptr);
}

TEST(FlagUsagesTest, AlignedSortedWithDefaults) {
  FlagSet fs;
  bool help = false, block = false, yes = false, hidden = false;
  std::string path, host;
  int64_t weight = 0, zero = 0;
  // Registered out of alphabetical order to show that the lines are sorted by long name. Defaults
  // of false, 0 and "" are not printed, and string defaults are quoted. The descriptions line up
  // three blanks after the longest entry, "--service-host string".
  fs.StringVarP(&path, "doc-path", "", "./docs", "Path directory");
  fs.BoolVarP(&help, "help", "h", false, "help for docs");
  fs.IntVarP(&weight, "weight", "w", 1, "server weight");
  fs.IntVarP(&zero, "count", "", 0, "count");
  fs.StringVarP(&host, "service-host", "", "", "specific service host");
  fs.BoolVarP(&block, "block", "", false, "for block");
  fs.BoolVarP(&yes, "yes", "y", true, "assume yes");
  fs.BoolVarP(&hidden, "internal", "", false, "not shown");
  fs.MarkHidden("internal");
  // Plain pointers into fs, which keeps ownership, so they are valid only while it lives.
  std::vector<const Flag*> all;
  for (const auto& f : fs.All())
    all.push_back(f.get());
  EXPECT_EQ(FlagUsages(all),
            "      --block                 for block\n"
            "      --count int             count\n"
            "      --doc-path string       Path directory (default \"./docs\")\n"
            "  -h, --help                  help for docs\n"
            "      --service-host string   specific service host\n"
            "  -w, --weight int            server weight (default 1)\n"
            "  -y, --yes                   assume yes (default true)\n");
  EXPECT_EQ(FlagUsages({}), "");
}

}  // namespace
}  // namespace kedo::cli
