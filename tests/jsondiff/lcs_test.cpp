// Tests of the longest-common-subsequence routines against the plain table.
#include "jsondiff/lcs.h"

#include <gtest/gtest.h>

#include <random>

namespace kedo::jsondiff {
namespace {

using Pairs = std::vector<std::pair<size_t, size_t>>;

// The full (n+1) x (m+1) table traced back from the ends; ties step over the old item.
Pairs referencePairs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> t(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      size_t best = t[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 1 : 0);
      best = std::max({best, t[i - 1][j], t[i][j - 1]});
      t[i][j] = best;
    }
  }
  Pairs pairs;
  size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (t[i - 1][j] < t[i][j - 1]) {
      --j;
    } else {
      --i;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<uint32_t> randomList(std::mt19937& rng, size_t n, uint32_t alphabet) {
  std::vector<uint32_t> out(n);
  for (auto& x : out)
    x = std::uniform_int_distribution<uint32_t>(0, alphabet - 1)(rng);
  return out;
}

TEST(LcsPairsTest, WorkedTies) {
  // [A, X, B] against [B, X, A]: every tie steps over the old item, so only A is kept.
  EXPECT_EQ(lcsPairs(std::vector<uint32_t>{0, 1, 2}, std::vector<uint32_t>{2, 1, 0}, 3),
            (Pairs{{0, 2}}));
  // [A, B] against [B, A]: A is paired.
  EXPECT_EQ(lcsPairs(std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{1, 0}, 2), (Pairs{{0, 1}}));
  // [A, A] against [A]: the later old A is paired.
  EXPECT_EQ(lcsPairs(std::vector<uint32_t>{0, 0}, std::vector<uint32_t>{0}, 1), (Pairs{{1, 0}}));
  EXPECT_EQ(lcsPairs(std::vector<uint32_t>{}, std::vector<uint32_t>{0}, 1), Pairs{});
}

TEST(LcsPairsTest, MatchesTheTableOnRandomLists) {
  std::mt19937 rng(7);
  // Sizes around the 64-bit word and checkpoint block boundaries, alphabets from tiny (many ties)
  // to large (few matches).
  for (int round = 0; round < 600; ++round) {
    size_t n = std::uniform_int_distribution<size_t>(0, round < 500 ? 70 : 260)(rng);
    size_t m = std::uniform_int_distribution<size_t>(0, round < 500 ? 70 : 260)(rng);
    uint32_t alphabet = std::uniform_int_distribution<uint32_t>(1, round % 3 == 0 ? 3 : 40)(rng);
    auto a = randomList(rng, n, alphabet);
    auto b = randomList(rng, m, alphabet);
    SCOPED_TRACE(::testing::Message() << "round " << round << " n=" << n << " m=" << m);
    ASSERT_EQ(lcsPairs(a, b, alphabet), referencePairs(a, b));
  }
}

TEST(LcsLengthTest, MatchesTheTableOnRandomLists) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    size_t n = std::uniform_int_distribution<size_t>(0, round < 200 ? 40 : 400)(rng);
    size_t m = std::uniform_int_distribution<size_t>(0, round < 200 ? 40 : 400)(rng);
    uint32_t alphabet = std::uniform_int_distribution<uint32_t>(1, 30)(rng);
    auto a = randomList(rng, n, alphabet);
    auto b = randomList(rng, m, alphabet);
    // Large values as code points and markers appear in real lists.
    for (auto& x : a)
      x = x == 0 ? kContinuationMarker : x + 0x10000;
    for (auto& x : b)
      x = x == 0 ? kContinuationMarker : x + 0x10000;
    SCOPED_TRACE(::testing::Message() << "round " << round << " n=" << n << " m=" << m);
    ASSERT_EQ(lcsLength(a, b), referencePairs(a, b).size());
  }
}

TEST(CodePointListTest, OneElementPerByte) {
  const uint32_t M = kContinuationMarker;
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"ascii", "ab", {'a', 'b'}},
      {"two bytes", "\xC3\xA9", {0xE9, M}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC, M, M}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600, M, M, M}},
      {"stray continuation",
       "\x80"
       "a",
       {0xFFFD, 'a'}},
      {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"past the last code point", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated", "\xE2\x82", {0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codePointList(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kedo::jsondiff
