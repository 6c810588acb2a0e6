// Tests for the clean-up passes over a diff.
#include <gtest/gtest.h>

#include "dmp/internal.h"
#include "test_util.h"

namespace kedo::dmp::internal {
namespace {

// Both lists of a case describe the same two texts: equalities with deletions give the first,
// equalities with insertions the second. A clean-up may move or join entries but must keep both,
// and a new case has to obey this too.
struct Case {
  const char* name;
  UDiffs in;
  UDiffs want;
};

// Neighbouring edits are gathered into one deletion and one insertion, then their common ends move
// into equalities. In "prefix and suffix" the deletions join to adc against the insertion abc; a
// and c are shared, which leaves d and b.
TEST(DiffCleanupMergeTest, JoinsAndSlides) {
  // A slide removes an equality between edits. In "slide left" the insertion ba ends with the a
  // before it, so it becomes ab and the a joins the c. "slide left twice" needs another round: c
  // slides first, the deletions b and ca then join to bca, and now a can slide too.
  const Case cases[] = {
      {"empty", {}, {}},
      {"nothing to do", {Eq(U"a"), Del(U"b"), Ins(U"c")}, {Eq(U"a"), Del(U"b"), Ins(U"c")}},
      {"equalities", {Eq(U"a"), Eq(U"b"), Eq(U"c")}, {Eq(U"abc")}},
      {"deletions", {Del(U"a"), Del(U"b"), Del(U"c")}, {Del(U"abc")}},
      {"insertions", {Ins(U"a"), Ins(U"b"), Ins(U"c")}, {Ins(U"abc")}},
      {"interleaved",
       {Del(U"a"), Ins(U"b"), Del(U"c"), Ins(U"d"), Eq(U"e"), Eq(U"f")},
       {Del(U"ac"), Ins(U"bd"), Eq(U"ef")}},
      {"prefix and suffix",
       {Del(U"a"), Ins(U"abc"), Del(U"dc")},
       {Eq(U"a"), Del(U"d"), Ins(U"b"), Eq(U"c")}},
      {"prefix and suffix into equalities",
       {Eq(U"x"), Del(U"a"), Ins(U"abc"), Del(U"dc"), Eq(U"y")},
       {Eq(U"xa"), Del(U"d"), Ins(U"b"), Eq(U"cy")}},
      {"slide left", {Eq(U"a"), Ins(U"ba"), Eq(U"c")}, {Ins(U"ab"), Eq(U"ac")}},
      {"slide right", {Eq(U"c"), Ins(U"ab"), Eq(U"a")}, {Eq(U"ca"), Ins(U"ba")}},
      {"slide left twice",
       {Eq(U"a"), Del(U"b"), Eq(U"c"), Del(U"ac"), Eq(U"x")},
       {Del(U"abc"), Eq(U"acx")}},
      {"slide right twice",
       {Eq(U"x"), Del(U"ca"), Eq(U"c"), Del(U"b"), Eq(U"a")},
       {Eq(U"xca"), Del(U"cba")}},
      {"common suffix", {Del(U"b"), Ins(U"ab"), Eq(U"c")}, {Ins(U"a"), Eq(U"bc")}},
      {"empty equality", {Eq(U""), Ins(U"a"), Eq(U"b")}, {Ins(U"a"), Eq(U"b")}},
      {"astral",
       {Del(U"\U0001F600x"), Ins(U"\U0001F600y")},
       {Eq(U"\U0001F600"), Del(U"x"), Ins(U"y")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The passes edit the list in place and the cases are const, so each works on a copy.
    UDiffs diffs = c.in;
    DiffCleanupMerge(diffs);
    EXPECT_EQ(diffs, c.want);
  }
}

// An edit between two equalities can shift without changing either text while the characters at
// its ends agree. In "word boundaries" the c moves from the first equality into the insertion, and
// the insertion's last c moves into at., so whole words are inserted.
TEST(DiffCleanupSemanticLosslessTest, ShiftsToNaturalBoundaries) {
  // The cases also fix which boundary wins, for example a blank line over a plain line break. When
  // a shift uses up a neighbouring equality, as in "hitting the start", that entry is dropped
  // rather than left empty.
  const Case cases[] = {
      {"empty", {}, {}},
      {"blank lines",
       {Eq(U"AAA\r\n\r\nBBB"), Ins(U"\r\nDDD\r\n\r\nBBB"), Eq(U"\r\nEEE")},
       {Eq(U"AAA\r\n\r\n"), Ins(U"BBB\r\nDDD\r\n\r\n"), Eq(U"BBB\r\nEEE")}},
      {"line breaks",
       {Eq(U"AAA\r\nBBB"), Ins(U" DDD\r\nBBB"), Eq(U" EEE")},
       {Eq(U"AAA\r\n"), Ins(U"BBB DDD\r\n"), Eq(U"BBB EEE")}},
      {"word boundaries",
       {Eq(U"The c"), Ins(U"ow and the c"), Eq(U"at.")},
       {Eq(U"The "), Ins(U"cow and the "), Eq(U"cat.")}},
      {"alphanumeric boundaries",
       {Eq(U"The-c"), Ins(U"ow-and-the-c"), Eq(U"at.")},
       {Eq(U"The-"), Ins(U"cow-and-the-"), Eq(U"cat.")}},
      {"hitting the start", {Eq(U"a"), Del(U"a"), Eq(U"ax")}, {Del(U"a"), Eq(U"aax")}},
      {"hitting the end", {Eq(U"xa"), Del(U"a"), Eq(U"a")}, {Eq(U"xaa"), Del(U"a")}},
      {"sentence boundaries",
       {Eq(U"The xxx. The "), Ins(U"zzz. The "), Eq(U"yyy.")},
       {Eq(U"The xxx."), Ins(U" The zzz."), Eq(U" The yyy.")}},
      {"blank lines on both sides",
       {Eq(U"a\n"), Ins(U"\nb\n"), Eq(U"\nc")},
       {Eq(U"a\n\n"), Ins(U"b\n\n"), Eq(U"c")}},
      {"unicode white space",
       {Eq(U"x\u3000a"), Ins(U"b\u3000a"), Eq(U"c")},
       {Eq(U"x\u3000"), Ins(U"ab\u3000"), Eq(U"ac")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDiffs diffs = c.in;
    DiffCleanupSemanticLossless(diffs);
    EXPECT_EQ(diffs, c.want);
  }
}

// An equality is folded into the edits when it is no longer than the larger edit on each side. In
// "no elimination" 12 has two characters but only one deleted character follows, so it stays.
TEST(DiffCleanupSemanticTest, FoldsSmallEqualitiesAndFindsOverlaps) {
  // In "backpass" cd is at first too long for the single e after it. Folding f makes the edits
  // there two characters long, so cd must be looked at again and goes as well. An overlap becomes
  // an equality from half the length of an edit: xxx of six characters does, xx of five does not.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no elimination",
       {Del(U"ab"), Ins(U"cd"), Eq(U"12"), Del(U"e")},
       {Del(U"ab"), Ins(U"cd"), Eq(U"12"), Del(U"e")}},
      {"no elimination, long equality",
       {Del(U"abc"), Ins(U"ABC"), Eq(U"1234"), Del(U"wxyz")},
       {Del(U"abc"), Ins(U"ABC"), Eq(U"1234"), Del(U"wxyz")}},
      {"simple", {Del(U"a"), Eq(U"b"), Del(U"c")}, {Del(U"abc"), Ins(U"b")}},
      {"backpass",
       {Del(U"ab"), Eq(U"cd"), Del(U"e"), Eq(U"f"), Ins(U"g")},
       {Del(U"abcdef"), Ins(U"cdfg")}},
      {"multiple",
       {Ins(U"1"), Eq(U"A"), Del(U"B"), Ins(U"2"), Eq(U"_"), Ins(U"1"), Eq(U"A"), Del(U"B"),
        Ins(U"2")},
       {Del(U"AB_AB"), Ins(U"1A2_1A2")}},
      {"word boundaries",
       {Eq(U"The c"), Del(U"ow and the c"), Eq(U"at.")},
       {Eq(U"The "), Del(U"cow and the "), Eq(U"cat.")}},
      {"no overlap elimination", {Del(U"abcxx"), Ins(U"xxdef")}, {Del(U"abcxx"), Ins(U"xxdef")}},
      {"overlap", {Del(U"abcxxx"), Ins(U"xxxdef")}, {Del(U"abc"), Eq(U"xxx"), Ins(U"def")}},
      {"reverse overlap", {Del(U"xxxabc"), Ins(U"defxxx")}, {Ins(U"def"), Eq(U"xxx"), Del(U"abc")}},
      {"two overlaps",
       {Del(U"abcd1212"), Ins(U"1212efghi"), Eq(U"----"), Del(U"A3"), Ins(U"3BC")},
       {Del(U"abcd"), Eq(U"1212"), Ins(U"efghi"), Eq(U"----"), Del(U"A"), Eq(U"3"), Ins(U"BC")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDiffs diffs = c.in;
    DiffCleanupSemantic(diffs);
    EXPECT_EQ(diffs, c.want);
  }
}

// Here the edit cost decides. An equality with both kinds of edit on both sides is folded when
// shorter than the cost: at cost 4 xyz goes and wxyz stays, at cost 5 wxyz goes too.
TEST(DiffCleanupEfficiencyTest, FoldsCheapEqualities) {
  struct EffCase {
    const char* name;
    int editCost;
    UDiffs in;
    UDiffs want;
  };
  // With three of the four edits present the limit is half the cost, so x goes at cost 4. In
  // "backpass" xy has two characters and three edits around it, so it stays until z is folded;
  // that gives it the fourth edit and it goes too.
  const EffCase cases[] = {
      {"empty", 4, {}, {}},
      {"no elimination",
       4,
       {Del(U"ab"), Ins(U"12"), Eq(U"wxyz"), Del(U"cd"), Ins(U"34")},
       {Del(U"ab"), Ins(U"12"), Eq(U"wxyz"), Del(U"cd"), Ins(U"34")}},
      {"four edits",
       4,
       {Del(U"ab"), Ins(U"12"), Eq(U"xyz"), Del(U"cd"), Ins(U"34")},
       {Del(U"abxyzcd"), Ins(U"12xyz34")}},
      {"three edits",
       4,
       {Ins(U"12"), Eq(U"x"), Del(U"cd"), Ins(U"34")},
       {Del(U"xcd"), Ins(U"12x34")}},
      {"backpass",
       4,
       {Del(U"ab"), Ins(U"12"), Eq(U"xy"), Ins(U"34"), Eq(U"z"), Del(U"cd"), Ins(U"56")},
       {Del(U"abxyzcd"), Ins(U"12xy34z56")}},
      {"high cost",
       5,
       {Del(U"ab"), Ins(U"12"), Eq(U"wxyz"), Del(U"cd"), Ins(U"34")},
       {Del(U"abwxyzcd"), Ins(U"12wxyz34")}},
  };
  for (const EffCase& c : cases) {
    SCOPED_TRACE(c.name);
    UDiffs diffs = c.in;
    DiffCleanupEfficiency(diffs, c.editCost);
    EXPECT_EQ(diffs, c.want);
  }
}

}  // namespace
}  // namespace kedo::dmp::internal
