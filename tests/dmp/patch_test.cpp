// Tests for patch making and the patch text.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "dmp/internal.h"
#include "test_util.h"

namespace kedo::dmp {
namespace {

using internal::Del;
using internal::Eq;
using internal::Ins;

// Starts are stored from 0 and printed from 1, so start 20 with length 18 becomes 21,18. A length
// of 1 is left out, and an empty range prints its start unchanged: start 5 gives 5,0 on one side
// and 6 on the other.
TEST(PatchToStringTest, HeaderAndEncodedLines) {
  struct Case {
    const char* name;
    Patch patch;
    std::string want;
  };
  // The numbers after the entries are both starts, then both lengths. The last equality contains a
  // NUL, so its string needs the explicit length of 10 bytes: 1 + 2 + 3 + 4 for its four
  // characters.
  const Case cases[] = {
      {"two ranges",
       {{{Operation::kEqual, "jump"},
         {Operation::kDelete, "s"},
         {Operation::kInsert, "ed"},
         {Operation::kEqual, " over "},
         {Operation::kDelete, "the"},
         {Operation::kInsert, "a"},
         {Operation::kEqual, "\nlaz"}},
        20,
        21,
        18,
        17},
       "@@ -21,18 +22,17 @@\n jump\n-s\n+ed\n  over \n-the\n+a\n %0Alaz\n"},
      {"empty and one-character ranges",
       {{{Operation::kInsert, "x"}}, 5, 5, 0, 1},
       "@@ -5,0 +6 @@\n+x\n"},
      {"kept and encoded characters",
       {{{Operation::kDelete, "az AZ 09 -_.!~*'();/?:@&=+$,#"},
         {Operation::kInsert, "%\t\r\"<>[]\\^`{|}\x7F"},
         {Operation::kEqual, std::string("\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10)}},
        0,
        0,
        33,
        17},
       "@@ -1,33 +1,17 @@\n-az AZ 09 "
       "-_.!~*'();/?:@&=+$,#\n+%25%09%0D%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7F\n"
       " %00%C3%A9%E2%82%AC%F0%9F%98%80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.patch.ToString(), c.want);
  }
  std::vector<Patch> both = {cases[0].patch, cases[1].patch};
  // Patches are simply joined, since each one already ends with a line feed.
  EXPECT_EQ(DiffMatchPatch::PatchToText(both), cases[0].want + cases[1].want);
  EXPECT_EQ(DiffMatchPatch::PatchToText({}), "");
}

// Context is added on both sides until the text to be found occurs once, and then one more margin.
// In "ambiguous" both sentences start with The quick brown fox, so the context has to reach into
// jumps before it is unique.
TEST(PatchAddContextTest, GrowsUntilUnique) {
  struct Case {
    const char* name;
    internal::UPatch patch;
    internal::Text text;
    std::string want;
  };
  // The deleted jump stands at position 20 of the texts below. Four characters on each side give
  // start 16, printed as 17, and the lengths 12 and 18.
  const internal::UPatch jump{{Del(U"jump"), Ins(U"somersault")}, 20, 20, 4, 10};
  // Only the two letters Th stand before position 2, so the leading context is cut there and the
  // start becomes 0 instead of going below it.
  const internal::UPatch the{{Del(U"e"), Ins(U"at")}, 2, 2, 1, 2};
  const Case cases[] = {
      {"simple", jump, U"The quick brown fox jumps over the lazy dog.",
       "@@ -17,12 +17,18 @@\n fox \n-jump\n+somersault\n s ov\n"},
      {"short trailing context", jump, U"The quick brown fox jumps.",
       "@@ -17,10 +17,16 @@\n fox \n-jump\n+somersault\n s.\n"},
      {"short leading context", the, U"The quick brown fox jumps.",
       "@@ -1,7 +1,8 @@\n Th\n-e\n+at\n  qui\n"},
      {"ambiguous", the, U"The quick brown fox jumps.  The quick brown fox crashes.",
       "@@ -1,27 +1,28 @@\n Th\n-e\n+at\n  quick brown fox jumps. \n"},
  };
  DiffMatchPatch dmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::UPatch patch = c.patch;
    // The text is passed as two pieces; an empty second piece is the plain case that the splits
    // below are compared with.
    internal::PatchAddContext(dmp, patch, {c.text, {}});
    Patch out{internal::ToUtf8(patch.diffs), patch.start1, patch.start2, patch.length1,
              patch.length2};
    EXPECT_EQ(out.ToString(), c.want);
    // The same text split in two pieces anywhere gives the same context.
    for (size_t cut : {size_t{1}, size_t{19}, size_t{22}, c.text.size() - 1}) {
      // The call changes the patch it is given, so every cut starts again from the untouched one.
      internal::UPatch split = c.patch;
      internal::TextView whole = c.text;
      // The cuts fall near both ends, just before position 20 and inside jump, so context and
      // pattern have to be read across the seam.
      internal::PatchAddContext(dmp, split, {whole.substr(0, cut), whole.substr(cut)});
      EXPECT_EQ(split.diffs, patch.diffs) << "cut " << cut;
      EXPECT_EQ(split.start1, patch.start1) << "cut " << cut;
      EXPECT_EQ(split.length1, patch.length1) << "cut " << cut;
    }
  }
}

// Repeats tells whether the pattern occurs more than once in head and tail taken together,
// including places that lie across the seam and ones that overlap.
TEST(SplitTextTest, RepeatsAcrossTheSeam) {
  struct Case {
    const char* name;
    internal::Text head, tail, pattern;
    bool want;
  };
  // In "head and across" abc is found at 0 in the head and at 3 across the seam, so neither piece
  // alone would show the repeat. An empty pattern counts as repeated, which makes the context of a
  // pure insertion grow.
  const Case cases[] = {
      {"once in head", U"abcd", U"efgh", U"bc", false},
      {"twice in tail", U"xy", U"abab", U"ab", true},
      {"once across", U"xxab", U"cdyy", U"abcd", false},
      {"head and across", U"abcab", U"cd", U"abc", true},
      {"across and tail", U"xa", U"bcabc", U"abc", true},
      {"empty pattern", U"a", U"", U"", true},
      {"long pattern once", U"0123456789", U"abcdefghij", U"789abcdefg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::SplitText text{c.head, c.tail};
    EXPECT_EQ(text.Repeats(c.pattern), c.want);
    // The end of a slice is exclusive and two characters past the seam. In "empty pattern" that is
    // 3 for a text of length 1, so Slice has to stop at the end of the text, as substr does.
    EXPECT_EQ(text.Slice(1, c.head.size() + 2), (c.head + c.tail).substr(1, c.head.size() + 1));
  }
}

TEST(PatchMakeTest, KnownPatchTexts) {
  const std::string text1 = "The quick brown fox jumps over the lazy dog.";
  const std::string text2 = "That quick brown fox jumped over a lazy dog.";
  // The text repeats every six characters, so no amount of context short of nearly the whole text
  // makes a place in it unique.
  const std::string sixes = [] {
    std::string s;
    for (int i = 0; i < 100; ++i)
      s += "abcdef";
    return s;
  }();
  struct Case {
    const char* name;
    std::string a, b, want;
  };
  // Starts in the first range count in the text with the earlier hunks applied. In "forward" jump
  // is at 20 in the first text, but the hunk before it adds one character, so it prints as 22 and
  // not 21. In "backward" that hunk removes one, and the start moves down.
  const Case cases[] = {
      {"equal", "abc", "abc", ""},
      {"empty", "", "", ""},
      {"forward", text1, text2,
       "@@ -1,11 +1,12 @@\n Th\n-e\n+at\n  quick b\n@@ -22,18 +22,17 @@\n jump\n-s\n+ed\n  over "
       "\n-the\n+a\n  laz\n"},
      {"backward", text2, text1,
       "@@ -1,8 +1,7 @@\n Th\n-at\n+e\n  qui\n@@ -21,17 +21,18 @@\n jump\n-ed\n+s\n  over "
       "\n-a\n+the\n"
       "  laz\n"},
      {"encoding", "`1234567890-=[]\\;',./", "~!@#$%^&*()_+{}|:\"<>?",
       "@@ -1,21 +1,21 "
       "@@\n-%601234567890-=%5B%5D%5C;',./\n+~!@#$%25%5E&*()_+%7B%7D%7C:%22%3C%3E?\n"},
      {"context stops at the bit limit", sixes, sixes + "123",
       "@@ -573,28 +573,31 @@\n cdefabcdefabcdefabcdefabcdef\n+123\n"},
      // Positions and lengths count code points, so the emoji is one character.
      {"astral",
       "a\xF0\x9F\x98\x80"
       "b",
       "a\xF0\x9F\x98\x80"
       "c",
       "@@ -1,3 +1,3 @@\n a%F0%9F%98%80\n-b\n+c\n"},
  };
  DiffMatchPatch dmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffMatchPatch::PatchToText(dmp.PatchMake(c.a, c.b)), c.want);
  }
}

TEST(PatchMakeTest, MarginSettings) {
  struct Case {
    const char* name;
    int margin;
    const char* a;
    const char* b;
    const char* want;
  };
  // A pure insertion starts with an empty pattern. With margin 2 one step gives the unique cdef
  // and the final margin makes four characters on each side. With margin 1, ba and abab repeat and
  // bababa does not, so three steps and the final one also give four.
  const Case cases[] = {
      // The context grows by the margin until the hunk's text is unique.
      {"margin 1", 1, "abababab", "ababXabab", "@@ -1,8 +1,9 @@\n abab\n+X\n abab\n"},
      {"margin 2", 2, "abcdefgh", "abcdXefgh", "@@ -1,8 +1,9 @@\n abcd\n+X\n efgh\n"},
      // With no margin the context cannot grow, so a repeated pattern ends the search instead of
      // looping for ever.
      {"margin 0", 0, "abababab", "ababXabab", "@@ -4,0 +5 @@\n+X\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffMatchPatch dmp;
    dmp.PatchMargin = c.margin;
    EXPECT_EQ(DiffMatchPatch::PatchToText(dmp.PatchMake(c.a, c.b)), c.want);
  }
}

TEST(PatchMakeTest, ManyLinesMatchTheReference) {
  // 45,000 distinct lines: past 40,000 the rest of the first text is diffed as one line. Expected
  // texts come from the reference library; without a time-out the line pass leaves an empty
  // deletion behind, which shows as a "-" line of its own.
  std::vector<std::string> lines;
  for (int i = 0; i < 45000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    for (int k = 0; k < i % 3; ++k)
      line += "xyz";
    lines.push_back(line);
  }
  std::vector<std::string> changed = lines;
  changed[10] = "changed";
  changed.erase(changed.begin() + 30000, changed.begin() + 30003);
  changed[44000] += "!";
  auto join = [](const std::vector<std::string>& list) {
    // Line feeds go between the lines only, so the last line ends without one.
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
      out += (i == 0 ? "" : "\n") + list[i];
    return out;
  };
  const std::string common =
      "@@ -104,19 +104,15 @@\n  9 %0A\n-line 10 xyz\n+changed\n %0Alin\n@@ -438883,53 +438883,8 "
      "@@\n "
      "xyz%0A\n-line 30000 %0Aline 30001 xyz%0Aline 30002 xyzxyz%0A\n line\n";
  const std::string last =
      "@@ -648885,32 +648885,33 @@\n ine 44003 xyzxyz\n+!\n %0Aline 44004 %0Alin\n";
  struct Case {
    double timeout;
    std::string want;
  };
  // An hour is long enough not to be reached, so the second case differs from the first only in
  // having a time-out at all. The extra hunk has 24 characters on both sides, since its deletion
  // is empty.
  const Case cases[] = {
      {0, common + "@@ -588962,24 +588962,24 @@\n line 40008 %0A\n-\n line 40009 x\n" + last},
      {3600, common + last},
  };
  const std::string a = join(lines);
  const std::string b = join(changed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    DiffMatchPatch dmp;
    dmp.DiffTimeout = c.timeout;
    EXPECT_EQ(DiffMatchPatch::PatchToText(dmp.PatchMake(a, b)), c.want);
  }
}

// Applies patches exactly where they say, each on the text the previous ones produced.
internal::Text applyExactly(internal::Text text, const std::vector<Patch>& patches) {
  for (const Patch& p : patches) {
    // Equalities and deletions make up the text a hunk expects, equalities and insertions the text
    // it leaves.
    internal::Text before, after;
    for (const Diff& d : p.diffs) {
      internal::Text t = internal::DecodeUtf8(d.text);
      if (d.op != Operation::kInsert)
        before += t;
      if (d.op != Operation::kDelete)
        after += t;
    }
    // Lengths count code points, so the entries are decoded before they are measured.
    EXPECT_EQ(static_cast<int64_t>(before.size()), p.length1);
    EXPECT_EQ(static_cast<int64_t>(after.size()), p.length2);
    EXPECT_EQ(text.substr(static_cast<size_t>(p.start1), before.size()), before);
    // The replacement is done at once because the next patch's start counts in the changed text.
    // Applied to the original text, later hunks would be off by the length changes before them.
    text.replace(static_cast<size_t>(p.start1), before.size(), after);
  }
  return text;
}

TEST(PatchMakeTest, PatchesTurnTheFirstTextIntoTheSecond) {
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {
      "a",    "b",      "c", " ", "\n", "%", "é", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xFF", "line\n", "ab"};
  // The first pieces are ASCII; rounds that use only those run on bytes instead of code points.
  constexpr size_t kAsciiPieces = 6;
  bool asciiOnly = false;
  // The lambda reads asciiOnly by reference, so setting it at the top of a round governs both the
  // starting text and the pieces inserted later in that round.
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s += pieces[rng() % (asciiOnly ? kAsciiPieces : pieces.size())];
    return s;
  };
  DiffMatchPatch dmp;
  // Without a limit the outcome does not depend on how fast the test runs.
  dmp.DiffTimeout = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    asciiOnly = round % 2 == 0;
    std::string a = randomText(rng() % 300);
    std::string b = a;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // Positions count bytes, so an edit can land inside a character of several bytes; an empty
      // text allows only position 0.
      size_t at = b.empty() ? 0 : rng() % b.size();
      // Cut at a byte boundary on purpose: broken sequences must survive as U+FFFD.
      if (rng() % 2) {
        b.insert(at, randomText(1 + rng() % 5));
      } else {
        b.erase(at, rng() % 10);
      }
    }
    std::vector<Patch> patches = dmp.PatchMake(a, b);
    // Both sides are compared after decoding, because a broken byte in b becomes U+FFFD and the
    // patches can only rebuild that form.
    EXPECT_EQ(internal::EncodeUtf8(applyExactly(internal::DecodeUtf8(a), patches)),
              internal::EncodeUtf8(internal::DecodeUtf8(b)));
    // Every hunk changes something.
    for (const Patch& p : patches) {
      // A hunk of nothing but equalities would apply without effect and pass the comparison above,
      // so it is looked for separately.
      EXPECT_TRUE(std::any_of(p.diffs.begin(), p.diffs.end(),
                              [](const Diff& d) { return d.op != Operation::kEqual; }));
    }
  }
}

}  // namespace
}  // namespace kedo::dmp
