// Tests for UTF-8 decoding and the string searches under the diff.
#include <gtest/gtest.h>

#include "dmp/internal.h"

namespace kedo::dmp::internal {
namespace {

// Pins down the code point layer that the diffs work on: UTF-8 decoding and encoding, substring
// search, common affixes and overlaps. The tests share no state; apart from the round trip, they
// walk a table of rows and name the current row through SCOPED_TRACE. They use EXPECT, so one bad
// row does not hide the ones after it. Expected offsets and lengths count code points, not bytes.
TEST(DecodeUtf8Test, CodePointsAndReplacements) {
  struct Case {
    const char* name;
    std::string in;
    Text want;
  };
  // Malformed input gives one U+FFFD per rejected byte, not one per sequence: E2 82 at the end of
  // the text gives two. After a bad lead byte decoding resumes at the very next byte, so the "("
  // in E2 ( A1 survives. The NUL row passes lengths because a plain literal would end at the NUL.
  const Case cases[] = {
      {"ascii", "ab c", U"ab c"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"nul kept", std::string("a\0b", 3), Text(U"a\0b", 3)},
      {"stray continuation", "a\x80z", U"a\uFFFDz"},
      {"overlong", "\xC0\x80", U"\uFFFD\uFFFD"},
      {"overlong three", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "x\xE2\x82", U"x\uFFFD\uFFFD"},
      {"bad second byte", "\xE2(\xA1", U"\uFFFD(\uFFFD"},
      {"0xFF", "\xFF", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUtf8(c.in), c.want);
  }
}

TEST(EncodeUtf8Test, RoundTripsEveryLength) {
  const Text text = U"a\u00FF\u0800\uFFFD\U00010000\U0010FFFF";
  std::string bytes = EncodeUtf8(text);
  // Fixed bytes check the encoder by itself; the round trip below would also pass if encoder and
  // decoder shared the same mistake.
  EXPECT_EQ(bytes, "a\xC3\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(DecodeUtf8(bytes), text);
}

TEST(FindTest, ShortAndLongPatterns) {
  // Long enough to take the skip-table path; repeats near misses that a wrong shift would pass.
  const Text text = U"abcabdabcabcabdXabcabcabdabcabcabdY\u4E00\u4E01";
  struct Case {
    const char* name;
    Text pattern;
    size_t from;
    size_t want;
  };
  // The text has 37 code points, with X at 15 and Y at 34. The pattern of "long from offset" also
  // matches at 0, so starting from 1 the search must go on to 19. An empty pattern matches at the
  // offset itself, up to and including the text's size.
  const Case cases[] = {
      {"empty at start", U"", 0, 0},
      {"empty at end", U"", text.size(), text.size()},
      {"empty past end", U"", text.size() + 1, Text::npos},
      {"one char", U"X", 0, 15},
      {"short from offset", U"abd", 4, 12},
      {"short absent", U"abe", 0, Text::npos},
      {"long", U"abcabcabdabcabcabdY", 0, 16},
      {"long from offset", U"abcabdabc", 1, 19},
      {"long absent", U"abcabdabcabcabdZ", 0, Text::npos},
      {"wide chars", U"\u4E00\u4E01", 0, text.size() - 2},
      {"at very end", U"abcabdY\u4E00\u4E01", 0, text.size() - 9},
      {"longer than text", text + U"!", 0, Text::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(text, c.pattern, c.from), c.want);
    if (c.want != Text::npos) {
      // The string class's own find confirms the expected offset, which catches a wrong number in
      // the table.
      EXPECT_EQ(text.find(c.pattern, c.from), c.want);
    }
  }
}

TEST(CommonAffixTest, CountsCodePoints) {
  struct Case {
    const char* name;
    Text a, b;
    size_t prefix, suffix;
  };
  // Longer than one comparison chunk so both the chunked and the single steps are exercised.
  const Text longText(150, U'x');
  // In the astral row the middle characters share their first three UTF-8 bytes, so a byte count
  // would give a prefix of 7 instead of 1.
  const Case cases[] = {
      {"none", U"abc", U"xyz", 0, 0},
      {"some", U"1234abcdef", U"1234xyz", 4, 0},
      {"whole", U"1234", U"1234xyz", 4, 0},
      {"suffix", U"abcdef1234", U"xyz1234", 0, 4},
      {"suffix whole", U"1234", U"xyz1234", 0, 4},
      {"empty", U"", U"abc", 0, 0},
      {"astral", U"\U0001F600\U0001F601a", U"\U0001F600\U0001F602a", 1, 1},
      {"long", longText + U"a" + longText, longText + U"b" + longText, 150, 150},
      {"long whole", longText, longText + U"y", 150, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommonPrefix(c.a, c.b), c.prefix);
    EXPECT_EQ(CommonSuffix(c.a, c.b), c.suffix);
  }
}

TEST(CommonOverlapTest, SuffixOfFirstStartingSecond) {
  struct Case {
    const char* name;
    Text a, b;
    size_t want;
  };
  // The longest overlap wins: "xabab" and "ababy" also share "ab", but the answer is 4.
  const Case cases[] = {
      {"empty", U"", U"abcd", 0},
      {"whole first", U"abc", U"abcd", 3},
      {"none", U"123456", U"abcd", 0},
      {"some", U"123456xxx", U"xxxabcd", 3},
      // A ligature is not its letters.
      {"ligature", U"fi", U"\uFB01i", 0},
      {"equal", U"abab", U"abab", 4},
      {"partial repeats", U"xabab", U"ababy", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommonOverlap(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace kedo::dmp::internal
