// Tests for the diff: bisection, half match, line mode, the time-out and the UTF-8 entry point.
#include <gtest/gtest.h>

#include <random>

#include "dmp/internal.h"
#include "test_util.h"

namespace kedo::dmp::internal {
namespace {

// A time-out of 0 means no limit, so results do not depend on the speed of the machine. It also
// turns off the half match.
DiffMatchPatch noTimeout() {
  DiffMatchPatch dmp;
  dmp.DiffTimeout = 0;
  return dmp;
}

// Both ends of the range are included. The distribution has an integer type because the standard
// does not allow char32_t there. Its mapping may differ between standard libraries even for a
// fixed seed, so tests should check properties of the result, not exact texts.
Text randomText(std::mt19937& rng, size_t length, char32_t first, char32_t last) {
  std::uniform_int_distribution<uint32_t> pick(first, last);
  Text out;
  for (size_t i = 0; i < length; ++i)
    out.push_back(pick(rng));
  return out;
}

TEST(DiffBisectTest, MiddleSnakeAndDeadline) {
  DiffMatchPatch dmp = noTimeout();
  EXPECT_EQ(DiffBisect(dmp, U"cat", U"map", Deadline::max()),
            (UDiffs{Del(U"c"), Ins(U"m"), Eq(U"a"), Del(U"t"), Ins(U"p")}));
  // A deadline already passed gives up at once with one delete and one insert.
  EXPECT_EQ(DiffBisect(dmp, U"cat", U"map", Clock::now() - std::chrono::seconds(1)),
            (UDiffs{Del(U"cat"), Ins(U"map")}));
  // Odd and even length differences meet from either side.
  for (auto [a, b] : {std::pair<Text, Text>{U"abcxyz", U"axyzbc"},
                      {U"abcdefg", U"xbdfgy"},
                      {U"\U0001F600ab\U0001F601", U"b\U0001F601\U0001F600"}}) {
    // The pairs have 6 and 6, 7 and 6, and 4 and 3 code points. Several shortest diffs may exist
    // for them, so only the rebuilt texts are checked.
    UDiffs diffs = DiffBisect(dmp, a, b, Deadline::max());
    EXPECT_EQ(Source(diffs), a);
    EXPECT_EQ(Target(diffs), b);
  }
}

// The five parts are the first text's start and end, the second text's start and end, and the
// common middle. For 1234567890 and a345678z the middle 345678 leaves 12 and 90, then a and z.
// Swapping the texts swaps the two pairs.
TEST(DiffHalfMatchTest, SplitsOnLongCommonMiddle) {
  DiffMatchPatch dmp;  // half match only runs with a time-out
  struct Case {
    const char* name;
    Text a, b;
    bool found;
    Text want[5];
  };
  // The middle must cover at least half of the longer text. In "best of two" HelloHe has 7 of 14
  // characters and just qualifies, while 23 in 12345 is too short. Where several middles are
  // possible the longest is wanted.
  const Case cases[] = {
      {"no match", U"1234567890", U"abcdef", false, {}},
      {"too short", U"12345", U"23", false, {}},
      {"single", U"1234567890", U"a345678z", true, {U"12", U"90", U"a", U"z", U"345678"}},
      {"single swapped", U"a345678z", U"1234567890", true, {U"a", U"z", U"12", U"90", U"345678"}},
      {"at end", U"abc56789z", U"1234567890", true, {U"abc", U"z", U"1234", U"0", U"56789"}},
      {"at start", U"a23456xyz", U"1234567890", true, {U"a", U"xyz", U"1", U"7890", U"23456"}},
      {"multiple",
       U"121231234123451234123121",
       U"a1234123451234z",
       true,
       {U"12123", U"123121", U"a", U"z", U"1234123451234"}},
      {"non-optimal first",
       U"x-=-=-=-=-=-=-=-=-=-=-=-=",
       U"xx-=-=-=-=-=-=-=",
       true,
       {U"", U"-=-=-=-=-=", U"x", U"", U"x-=-=-=-=-=-=-="}},
      {"non-optimal last",
       U"-=-=-=-=-=-=-=-=-=-=-=-=y",
       U"-=-=-=-=-=-=-=yy",
       true,
       {U"-=-=-=-=-=", U"", U"", U"y", U"-=-=-=-=-=-=-=y"}},
      {"best of two",
       U"qHilloHelloHew",
       U"xHelloHeHulloy",
       true,
       {U"qHillo", U"w", U"x", U"Hulloy", U"HelloHe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts are views and own no characters. The texts in cases outlive them, and each part is
    // copied into a Text for the comparison.
    TextView parts[5];
    ASSERT_EQ(DiffHalfMatch(dmp, c.a, c.b, parts), c.found);
    // When nothing was found the parts carry no result, so they must not be read.
    if (!c.found)
      continue;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Text(parts[i]), c.want[i]) << "part " << i;
  }
  // Without a time-out the minimal diff is wanted, so there is no shortcut.
  TextView parts[5];
  // These are the texts of "best of two", which do split under the default time-out, so only the
  // setting can make the difference.
  EXPECT_FALSE(DiffHalfMatch(noTimeout(), U"qHilloHelloHew", U"xHelloHeHulloy", parts));
}

TEST(DiffMainTest, SmallCases) {
  DiffMatchPatch dmp = noTimeout();
  struct Case {
    const char* name;
    Text a, b;
    UDiffs want;
  };
  // Adjacent edits are expected with the deletion first, and the exact lists can be compared
  // because nothing here depends on time. In "astral" the two emoji differ as whole characters,
  // never in a part of their encoding.
  const Case cases[] = {
      {"both empty", U"", U"", {}},
      {"equal", U"abc", U"abc", {Eq(U"abc")}},
      {"simple insert", U"abc", U"ab123c", {Eq(U"ab"), Ins(U"123"), Eq(U"c")}},
      {"simple delete", U"a123bc", U"abc", {Eq(U"a"), Del(U"123"), Eq(U"bc")}},
      {"two inserts",
       U"abc",
       U"a123b456c",
       {Eq(U"a"), Ins(U"123"), Eq(U"b"), Ins(U"456"), Eq(U"c")}},
      {"replace", U"a", U"b", {Del(U"a"), Ins(U"b")}},
      {"sentence",
       U"Apples are a fruit.",
       U"Bananas are also fruit.",
       {Del(U"Apple"), Ins(U"Banana"), Eq(U"s are a"), Ins(U"lso"), Eq(U" fruit.")}},
      {"overlap",
       U"1ayb2",
       U"abxab",
       {Del(U"1"), Eq(U"a"), Del(U"y"), Eq(U"b"), Del(U"2"), Ins(U"xab")}},
      {"astral",
       U"a\U0001F600b",
       U"a\U0001F601b",
       {Eq(U"a"), Del(U"\U0001F600"), Ins(U"\U0001F601"), Eq(U"b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffMain(dmp, c.a, c.b, false, Deadline::max()), c.want);
  }
}

TEST(DiffMainTest, LineModeGivesAValidDiff) {
  DiffMatchPatch dmp = noTimeout();
  Text digits, letters, mixed;
  // Every third line of mixed, starting with the first, comes from letters, so 5 of the 13 lines
  // differ from digits and 8 are shared.
  for (int i = 0; i < 13; ++i) {
    digits += U"1234567890\n";
    letters += U"abcdefghij\n";
    mixed += i % 3 == 0 ? U"abcdefghij\n" : U"1234567890\n";
  }
  // Where every line differs, line mode finds the same diff as the character diff.
  EXPECT_EQ(DiffMain(dmp, digits, letters, true, Deadline::max()),
            DiffMain(dmp, digits, letters, false, Deadline::max()));
  // A diff by lines need not be the shortest one, so only the texts it rebuilds are checked.
  UDiffs lines = DiffMain(dmp, digits, mixed, true, Deadline::max());
  EXPECT_EQ(Source(lines), digits);
  EXPECT_EQ(Target(lines), mixed);

  // More distinct lines than characters to number them (40000 for the first text, 65535 in all):
  // the rest of the text becomes one line.
  auto numbered = [](int from, int to) {
    Text out;
    for (int i = from; i < to; ++i)
      out += U"line " + DecodeUtf8(std::to_string(i)) + U"\n";
    return out;
  };
  struct Case {
    const char* name;
    Text a, b;
  };
  // The first case has 40010 distinct lines in its first text. The second spends only three on the
  // first text and goes past the total with the 70000 lines of the second.
  const Case cases[] = {
      {"first text capped", numbered(0, 40010), numbered(0, 5) + U"changed\n" + numbered(6, 40010)},
      {"second text capped", numbered(0, 3), U"changed\n" + numbered(1, 70000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDiffs big = DiffMain(dmp, c.a, c.b, true, Deadline::max());
    // A line lost or given the wrong number at the cap would show up here as a text that does not
    // match.
    EXPECT_EQ(Source(big), c.a);
    EXPECT_EQ(Target(big), c.b);
  }
}

TEST(DiffMainTest, TimeoutGivesCoarseButValidDiff) {
  std::mt19937 rng(7);
  const Text a = randomText(rng, 200000, U'a', U'z');
  const Text b = randomText(rng, 200000, U'a', U'z');
  DiffMatchPatch dmp;
  // The limit is in seconds. DeadlineFor turns it into a point in time counted from the call, so
  // it belongs right at the start of the diff and after the texts are built.
  dmp.DiffTimeout = 0.05;
  UDiffs diffs = DiffMain(dmp, a, b, true, DeadlineFor(dmp));
  // The texts share no long substring, so only the bisection could split them; it ran out of time.
  EXPECT_LE(diffs.size(), 4u);
  EXPECT_EQ(Source(diffs), a);
  EXPECT_EQ(Target(diffs), b);
}

TEST(DiffMainTest, RandomEditsReconstructBothTexts) {
  std::mt19937 rng(11);
  // The two values cover both ways through the diff: without a time-out there is no half match,
  // with one it may split the texts first.
  for (double timeout : {0.0, 1.0}) {
    DiffMatchPatch dmp;
    dmp.DiffTimeout = timeout;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      // Five letters over at most 399 characters give many accidental matches, which makes the
      // diff choose between many alignments.
      Text a = randomText(rng, rng() % 400, U'a', U'e');
      Text b = a;
      for (int e = 0; e < 5; ++e) {
        // An empty text allows only position 0, and the check also avoids a remainder by zero.
        size_t at = b.empty() ? 0 : rng() % b.size();
        if (rng() % 2) {
          // The inserted characters lie outside the letters of the first text, so they can never
          // match it by chance.
          b.insert(at, randomText(rng, 1 + rng() % 6, 0x1F600, 0x1F603));
        } else {
          // Erasing past the end is cut off at the end, so the count needs no check, and a count
          // of 0 simply changes nothing.
          b.erase(at, rng() % 8);
        }
      }
      UDiffs diffs = DiffMain(dmp, a, b, true, DeadlineFor(dmp));
      EXPECT_EQ(Source(diffs), a);
      EXPECT_EQ(Target(diffs), b);
      // Entries without text would still rebuild both texts correctly, so they need a check of
      // their own.
      for (const UDiff& d : diffs)
        EXPECT_FALSE(d.text.empty());
    }
  }
}

// The diff runs on code points, so ß is replaced as a whole and never split between its two bytes.
// The literals below are broken after \xFF because a hex escape would otherwise take in the b or c
// that follows.
TEST(DiffMatchPatchTest, DiffMainOnUtf8) {
  DiffMatchPatch dmp;
  EXPECT_EQ(dmp.DiffMain("Grüße", "Grüsse"), (std::vector<Diff>{{Operation::kEqual, "Grü"},
                                                                {Operation::kDelete, "ß"},
                                                                {Operation::kInsert, "ss"},
                                                                {Operation::kEqual, "e"}}));
  // Invalid bytes are read as U+FFFD and come back as its encoding.
  EXPECT_EQ(dmp.DiffMain("a\xFF"
                         "b",
                         "a\xFF"
                         "c"),
            (std::vector<Diff>{{Operation::kEqual, "a\xEF\xBF\xBD"},
                               {Operation::kDelete, "b"},
                               {Operation::kInsert, "c"}}));
  // Two empty texts give no entries at all, not one empty equality.
  EXPECT_TRUE(dmp.DiffMain("", "").empty());
}

}  // namespace
}  // namespace kedo::dmp::internal
