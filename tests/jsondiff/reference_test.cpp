// The comparison against a literal, unoptimised rendition of the same rules (full tables, linear
// scans, deep equality everywhere) on random documents.
#include <gtest/gtest.h>

#include "jsondiff/compare.h"
#include "jsondiff/notation.h"
#include "jsondiff/random_docs.h"

namespace kedo::jsondiff {
namespace {

// Recomputes the differences between two JSON documents with plain, full-table algorithms and
// requires the rendered deltas of Differ to match exactly on seeded random input. compareMaps is
// the entry point. compareValues recurses through it and compareArrays for containers, and
// compareArrays hands unmatched items to maximize, which calls compareValues again. The class
// keeps no state between calls, and a null delta or an empty list means no difference. Because the
// results are compared as text, the order in which deltas are appended matters as much as their
// content.
class Reference {
 public:
  DeltaList compareMaps(const json::Value& left, const json::Value& right) {
    DeltaList out;
    for (const auto& [key, value] : left.AsObject()) {
      const json::Value* other = right.Find(key);
      if (other == nullptr) {
        out.push_back(std::make_unique<Deleted>(Position::Name(key), value));
      } else if (auto d = compareValues(Position::Name(key), value, *other)) {
        out.push_back(std::move(d));
      }
    }
    // Additions come after everything found from the left side, in the order of the right object's
    // members.
    for (const auto& [key, value] : right.AsObject()) {
      if (left.Find(key) == nullptr) {
        out.push_back(std::make_unique<Added>(Position::Name(key), value));
      }
    }
    return out;
  }

  std::unique_ptr<Delta> compareValues(Position p, const json::Value& l, const json::Value& r) {
    if (l.kind() != r.kind())
      return std::make_unique<Modified>(p, l, r);
    if (l.IsObject()) {
      DeltaList list = compareMaps(l, r);
      if (list.empty())
        return nullptr;
      return std::make_unique<Object>(p, std::move(list));
    }
    if (l.IsArray()) {
      DeltaList list = compareArrays(l, r);
      if (list.empty())
        return nullptr;
      return std::make_unique<Array>(p, std::move(list));
    }
    if (json::DeepEqual(l, r))
      return nullptr;
    // Only the left string's length decides, and 30 has to agree with the argument the tests give
    // Differ. The patch list stays empty, as no text diff is computed here.
    if (l.IsString() && l.AsString().size() >= 30) {
      return std::make_unique<TextDiff>(p, l, r, std::vector<dmp::Patch>{});
    }
    return std::make_unique<Modified>(p, l, r);
  }

  struct Maybe {
    size_t index, lcsIndex;
    const json::Value* item;
  };

  DeltaList compareArrays(const json::Value& lv, const json::Value& rv) {
    const auto& l = lv.AsArray();
    const auto& r = rv.AsArray();
    const size_t n = l.size(), m = r.size();
    // t[i][j] is the length of the longest common subsequence of the first i left and first j
    // right items; row and column 0 stand for an empty prefix.
    std::vector<std::vector<size_t>> t(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = 1; i <= n; ++i) {
      for (size_t j = 1; j <= m; ++j) {
        size_t best = t[i - 1][j - 1] + (json::DeepEqual(l[i - 1], r[j - 1]) ? 1 : 0);
        t[i][j] = std::max({best, t[i - 1][j], t[i][j - 1]});
      }
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = n, j = m; i > 0 && j > 0;) {
      // The walk goes from the end, and a tie drops the left item. For [1,2] against [2,1] both
      // neighbours of the last cell hold 1, so the 2 on the left is dropped and 1 is paired as
      // (0,1); the 2 then becomes a move from index 1 to 0.
      if (json::DeepEqual(l[i - 1], r[j - 1])) {
        pairs.insert(pairs.begin(), {i - 1, j - 1});
        --i;
        --j;
      } else if (t[i - 1][j] < t[i][j - 1]) {
        --j;
      } else {
        --i;
      }
    }
    std::vector<Maybe> olds, news;
    for (size_t i = 0, k = 0; i < n; ++i) {
      if (k < pairs.size() && pairs[k].first == i) {
        ++k;
      } else {
        // k counts the matched pairs before this item, so it names the gap the item lies in. The
        // pointer refers into the caller's array, which outlives these lists.
        olds.push_back({i, k, &l[i]});
      }
    }
    for (size_t j = 0, k = 0; j < m; ++j) {
      if (k < pairs.size() && pairs[k].second == j) {
        ++k;
      } else {
        news.push_back({j, k, &r[j]});
      }
    }
    DeltaList out;
    for (size_t a = 0; a < olds.size();) {
      bool moved = false;
      for (size_t b = 0; b < news.size(); ++b) {
        // Each old item takes the first equal new one, and both leave their lists, so duplicates
        // are used up one for one. After an erase the next item slides into slot a, which is why a
        // advances only when nothing matched.
        if (json::DeepEqual(*olds[a].item, *news[b].item)) {
          out.push_back(std::make_unique<Moved>(Position::Index(int64_t(olds[a].index)),
                                                Position::Index(int64_t(news[b].index)),
                                                *olds[a].item));
          olds.erase(olds.begin() + a);
          news.erase(news.begin() + b);
          moved = true;
          break;
        }
      }
      if (!moved)
        ++a;
    }
    // There is one more gap than there are pairs: the last holds the items after the final match.
    for (size_t g = 0; g <= pairs.size(); ++g) {
      std::vector<Maybe> d, a;
      for (const auto& c : olds) {
        if (c.lcsIndex == g)
          d.push_back(c);
      }
      for (const auto& c : news) {
        if (c.lcsIndex == g)
          a.push_back(c);
      }
      // maximize shrinks d and a to the items it left unpaired, so the loops below report only
      // those as deleted or added.
      if (!d.empty() && !a.empty())
        maximize(d, a, out);
      for (const auto& c : d) {
        out.push_back(std::make_unique<Deleted>(Position::Index(int64_t(c.index)), *c.item));
      }
      for (const auto& c : a) {
        out.push_back(std::make_unique<Added>(Position::Index(int64_t(c.index)), *c.item));
      }
    }
    return out;
  }

  // Pairs old and new items of one gap in order, aiming for the greatest total similarity, and
  // appends a delta for each pair. No equal pair can be left here, since the move step took them
  // all, so every cell holds a delta to ask for its similarity.
  void maximize(std::vector<Maybe>& d, std::vector<Maybe>& a, DeltaList& out) {
    const size_t L = d.size(), R = a.size();
    std::vector<std::vector<std::unique_ptr<Delta>>> cells(L);
    for (size_t i = 0; i < L; ++i) {
      for (size_t j = 0; j < R; ++j) {
        cells[i].push_back(
            compareValues(Position::Index(int64_t(a[j].index)), *d[i].item, *a[j].item));
      }
    }
    std::vector<std::vector<double>> v(L + 1, std::vector<double>(R + 1, 0.0));
    // v[i][j] is the best total for the items from i and j onward. Filling from the end lets the
    // walk below go forward.
    for (size_t i = L; i-- > 0;) {
      for (size_t j = R; j-- > 0;) {
        double best = v[i + 1][j];
        if (v[i][j + 1] > best)
          best = v[i][j + 1];
        double s = cells[i][j]->Similarity() + v[i + 1][j + 1];
        if (s > best)
          best = s;
        v[i][j] = best;
      }
    }
    const long mn = long(std::min(L, R));
    std::vector<Maybe> freeD, freeA;
    long i = 0, j = 0;
    while (i < long(L) && j < long(R)) {
      // An item may be skipped only while its side's lead is below its surplus, so lists of equal
      // length are paired straight down the diagonal, even at similarity 0. With two old items
      // scoring 0.2 and 0.7 against one new item, v[0][0] equals v[1][0] at 0.7, so the first is
      // skipped and the second paired. Comparing doubles exactly works because a skipped cell's
      // value was copied, and the signed type keeps i - j from wrapping.
      if (i - j < long(L) - mn && v[i][j] == v[i + 1][j]) {
        freeD.push_back(d[i++]);
      } else if (j - i < long(R) - mn && v[i][j] == v[i][j + 1]) {
        freeA.push_back(a[j++]);
      } else {
        out.push_back(std::move(cells[i][j]));
        ++i;
        ++j;
      }
    }
    for (; i < long(L); ++i)
      freeD.push_back(d[i]);
    for (; j < long(R); ++j)
      freeA.push_back(a[j]);
    d = freeD;
    a = freeA;
  }
};

// Documents built around arrays, where all the array rules meet.
json::Value arrayDocument(testing::RandomDocs& gen) {
  json::Value::Array items;
  int n = gen.pick(12);
  for (int i = 0; i < n; ++i)
    items.push_back(gen.pick(3) == 0 ? gen.value(2) : gen.scalar());
  json::Value::Object members;
  members.emplace_back("x", json::Value::MakeArray(std::move(items)));
  return json::Value::MakeObject(std::move(members));
}

TEST(ReferenceTest, SameDeltasAsTheLiteralRules) {
  testing::RandomDocs gen(4242);
  int arrays = 0;
  for (int round = 0; round < 1500; ++round) {
    json::Value a = round % 2 ? arrayDocument(gen) : gen.object(3);
    json::Value b;
    if (round % 2) {
      // Change the array itself most of the time.
      json::Value::Object members;
      members.emplace_back("x", gen.mutate(*a.Find("x"), 2));
      b = json::Value::MakeObject(std::move(members));
    } else {
      // A mutation can replace the root with another kind, while compareMaps needs an object on
      // both sides.
      do {
        b = gen.mutate(a, 3);
      } while (!b.IsObject());
    }
    SCOPED_TRACE(testing::render(a) + " vs " + testing::render(b));
    std::string expected = testing::render(Reference().compareMaps(a, b));
    Result<Diff> diff = Differ(30).CompareDocuments(a, b);
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(testing::render(diff.value().Deltas()), expected);
    // Counts the rounds whose expected text contains an array delta, so that the test cannot pass
    // on documents that hardly touch the array rules.
    arrays += expected.find("arr ") != std::string::npos;
  }
  EXPECT_GT(arrays, 300);  // array deltas are well represented
}

// Long arrays with few changes go through the word-parallel table and the suffix stripping.
TEST(ReferenceTest, LongArraysWithFewChanges) {
  testing::RandomDocs gen(777);
  for (int round = 0; round < 40; ++round) {
    json::Value::Array items;
    int n = 60 + gen.pick(200);
    // So few distinct values give many equal items, so the choice between equally long
    // subsequences matters.
    for (int i = 0; i < n; ++i)
      items.push_back(json::Value::Number(gen.pick(6)));
    json::Value::Array changed = items;
    // The bound is drawn anew before each pass, which gives at least one edit and at most six; the
    // array therefore never runs empty.
    for (int k = 0; k < 1 + gen.pick(6); ++k) {
      int at = gen.pick(int(changed.size()));
      switch (gen.pick(3)) {
        case 0:
          changed.erase(changed.begin() + at);
          break;
        case 1:
          changed.insert(changed.begin() + at, json::Value::Number(gen.pick(9)));
          break;
        default:
          changed[size_t(at)] = json::Value::String("s");
      }
    }
    json::Value::Object la, lb;
    la.emplace_back("x", json::Value::MakeArray(items));
    lb.emplace_back("x", json::Value::MakeArray(changed));
    json::Value a = json::Value::MakeObject(la), b = json::Value::MakeObject(lb);
    SCOPED_TRACE(testing::render(a) + " vs " + testing::render(b));
    std::string expected = testing::render(Reference().compareMaps(a, b));
    ASSERT_EQ(testing::render(Differ(30).CompareDocuments(a, b).value().Deltas()), expected);
  }
}

}  // namespace
}  // namespace kedo::jsondiff
