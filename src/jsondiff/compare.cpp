// The structural comparison: objects key by key, arrays by longest common subsequence, moves and
// similarity-maximising pairing of the remaining items.
#include "jsondiff/compare.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "json/parse.h"
#include "jsondiff/deep_stack.h"
#include "jsondiff/lcs.h"
#include "jsondiff/textdiff.h"

namespace kedo::jsondiff {

namespace {

// An array item that the common subsequence did not match.
struct Maybe {
  size_t index;     // index in its own array
  size_t lcsIndex;  // matched pairs before it in its own array: the gap it lies in
  const json::Value* item;
};

// The members of an object in ascending byte order of their keys. The reader and MakeObject keep
// members sorted that way, so this is the member list itself.
const json::Value::Object& sortedKeys(const json::Value& object) {
  return object.AsObject();
}

uint64_t mix(uint64_t h, uint64_t v) {
  // splitmix64 finaliser over the running hash and the next word.
  uint64_t x = h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint64_t hashBytes(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// A hash that agrees with json::DeepEqual: deep-equal values hash alike.
uint64_t hashValue(const json::Value& v) {
  uint64_t h = static_cast<uint64_t>(v.kind()) + 1;
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return mix(h, 0);
    case json::Value::Kind::kBool:
      return mix(h, v.AsBool() ? 1 : 2);
    case json::Value::Kind::kNumber: {
      double d = v.AsDouble();
      if (d == 0)
        d = 0;  // -0 equals 0
      return mix(h, std::bit_cast<uint64_t>(d));
    }
    case json::Value::Kind::kString:
      return mix(h, hashBytes(v.AsString()));
    case json::Value::Kind::kArray:
      h = mix(h, v.AsArray().size());
      for (const auto& item : v.AsArray())
        h = mix(h, hashValue(item));
      return h;
    case json::Value::Kind::kObject:
      h = mix(h, v.AsObject().size());
      for (const auto& [key, value] : v.AsObject()) {
        h = mix(h, hashBytes(key));
        h = mix(h, hashValue(value));
      }
      return h;
  }
  return h;
}

// Gives deep-equal values the same small integer id, so that equality is one integer compare.
class IdTable {
 public:
  uint32_t idOf(const json::Value& v) {
    auto& bucket = buckets_[hashValue(v)];
    for (uint32_t id : bucket) {
      if (json::DeepEqual(*reps_[id], v))
        return id;
    }
    uint32_t id = static_cast<uint32_t>(reps_.size());
    reps_.push_back(&v);
    bucket.push_back(id);
    return id;
  }
  uint32_t size() const { return static_cast<uint32_t>(reps_.size()); }

 private:
  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets_;
  std::vector<const json::Value*> reps_;
};

class Comparison {
 public:
  explicit Comparison(int textDiffMinimumLength) : textDiffMinimumLength_(textDiffMinimumLength) {}

  DeltaList compareMaps(const json::Value& left, const json::Value& right);
  // Returns nullptr when the values are the same.
  std::unique_ptr<Delta> compareValues(Position position, const json::Value& left,
                                       const json::Value& right);
  DeltaList compareArrays(const json::Value& left, const json::Value& right);

  struct Pairing {
    DeltaList deltas;
    std::vector<Maybe> freeOld;
    std::vector<Maybe> freeNew;
  };
  Pairing maximizeSimilarities(const std::vector<Maybe>& olds, const std::vector<Maybe>& news);

 private:
  int textDiffMinimumLength_;
  // While only similarities are needed (scoring the pairing table), text diffs are built without
  // their patch list; the pairs finally chosen are compared again in full.
  bool scoring_ = false;
};

DeltaList Comparison::compareMaps(const json::Value& left, const json::Value& right) {
  DeltaList deltas;
  DeltaList added;
  const auto& l = sortedKeys(left);
  const auto& r = sortedKeys(right);
  size_t i = 0, j = 0;
  while (i < l.size() || j < r.size()) {
    if (j == r.size() || (i < l.size() && l[i].first < r[j].first)) {
      deltas.push_back(std::make_unique<Deleted>(Position::Name(l[i].first), l[i].second));
      ++i;
    } else if (i == l.size() || r[j].first < l[i].first) {
      added.push_back(std::make_unique<Added>(Position::Name(r[j].first), r[j].second));
      ++j;
    } else {
      auto d = compareValues(Position::Name(l[i].first), l[i].second, r[j].second);
      if (d)
        deltas.push_back(std::move(d));
      ++i;
      ++j;
    }
  }
  for (auto& a : added)
    deltas.push_back(std::move(a));
  return deltas;
}

std::unique_ptr<Delta> Comparison::compareValues(Position position, const json::Value& left,
                                                 const json::Value& right) {
  if (left.kind() != right.kind()) {
    return std::make_unique<Modified>(std::move(position), left, right);
  }
  if (left.IsObject()) {
    DeltaList list = compareMaps(left, right);
    if (list.empty())
      return nullptr;
    return std::make_unique<Object>(std::move(position), std::move(list));
  }
  if (left.IsArray()) {
    DeltaList list = compareArrays(left, right);
    if (list.empty())
      return nullptr;
    return std::make_unique<Array>(std::move(position), std::move(list));
  }
  if (json::DeepEqual(left, right))
    return nullptr;
  if (left.IsString() &&
      static_cast<int64_t>(left.AsString().size()) >= int64_t{textDiffMinimumLength_}) {
    std::vector<dmp::Patch> patches;
    if (!scoring_)
      patches = textPatches(left.AsString(), right.AsString());
    return std::make_unique<TextDiff>(std::move(position), left, right, std::move(patches));
  }
  return std::make_unique<Modified>(std::move(position), left, right);
}

DeltaList Comparison::compareArrays(const json::Value& leftValue, const json::Value& rightValue) {
  const json::Value::Array& left = leftValue.AsArray();
  const json::Value::Array& right = rightValue.AsArray();

  // One item on each side: equal items are matched, different ones are the only pair of the only
  // gap. Comparing them directly spares a deep-equality walk per level of nested arrays.
  if (left.size() == 1 && right.size() == 1) {
    DeltaList deltas;
    auto d = compareValues(Position::Index(0), left[0], right[0]);
    if (d)
      deltas.push_back(std::move(d));
    return deltas;
  }

  // The trace-back pairs a common suffix first whatever comes before it, so the suffix is matched
  // directly and only the rest goes through the table. (A common prefix cannot be stripped the
  // same way: it can change which of two equal items is paired.)
  size_t suffix = 0;
  while (suffix < left.size() && suffix < right.size() &&
         json::DeepEqual(left[left.size() - 1 - suffix], right[right.size() - 1 - suffix])) {
    ++suffix;
  }
  const size_t n = left.size() - suffix, m = right.size() - suffix;

  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<uint32_t> oldIds, newIds;
  IdTable ids;
  // With one item on each side the suffix check already found them different.
  if (n > 0 && m > 0 && !(n == 1 && m == 1)) {
    oldIds.reserve(n);
    newIds.reserve(m);
    for (size_t i = 0; i < n; ++i)
      oldIds.push_back(ids.idOf(left[i]));
    for (size_t j = 0; j < m; ++j)
      newIds.push_back(ids.idOf(right[j]));
    pairs = lcsPairs(oldIds, newIds, ids.size());
  }
  for (size_t t = 0; t < suffix; ++t)
    pairs.emplace_back(n + t, m + t);

  // Candidates: the items outside the subsequence, with the gap they lie in.
  std::vector<Maybe> olds, news;
  for (size_t i = 0, k = 0; i < left.size(); ++i) {
    if (k < pairs.size() && pairs[k].first == i) {
      ++k;
      continue;
    }
    olds.push_back({i, k, &left[i]});
  }
  for (size_t j = 0, k = 0; j < right.size(); ++j) {
    if (k < pairs.size() && pairs[k].second == j) {
      ++k;
      continue;
    }
    news.push_back({j, k, &right[j]});
  }

  DeltaList deltas;
  // Moves: each old candidate takes the first remaining deep-equal new candidate. Candidates lie
  // before the suffix, so they all have ids when there can be a match at all.
  std::vector<bool> oldUsed(olds.size(), false), newUsed(news.size(), false);
  if (!oldIds.empty() && !olds.empty() && !news.empty()) {
    // New candidates grouped by id, in index order; next[id] is the first one still free.
    std::vector<uint32_t> start(size_t{ids.size()} + 1, 0);
    for (const Maybe& c : news)
      ++start[newIds[c.index] + 1];
    for (size_t x = 1; x < start.size(); ++x)
      start[x] += start[x - 1];
    std::vector<uint32_t> order(news.size());
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t c = 0; c < news.size(); ++c) {
      order[next[newIds[news[c].index]]++] = static_cast<uint32_t>(c);
    }
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (size_t c = 0; c < olds.size(); ++c) {
      uint32_t id = oldIds[olds[c].index];
      if (next[id] == start[id + 1])
        continue;
      uint32_t match = order[next[id]++];
      oldUsed[c] = true;
      newUsed[match] = true;
      deltas.push_back(std::make_unique<Moved>(Position::Index(int64_t(olds[c].index)),
                                               Position::Index(int64_t(news[match].index)),
                                               *olds[c].item));
    }
  }

  // Gap by gap: pair what is alike, then delete and add the rest.
  size_t oi = 0, ni = 0;
  while (oi < olds.size() || ni < news.size()) {
    size_t gap = SIZE_MAX;
    if (oi < olds.size())
      gap = olds[oi].lcsIndex;
    if (ni < news.size())
      gap = std::min(gap, news[ni].lcsIndex);
    std::vector<Maybe> del, add;
    for (; oi < olds.size() && olds[oi].lcsIndex == gap; ++oi) {
      if (!oldUsed[oi])
        del.push_back(olds[oi]);
    }
    for (; ni < news.size() && news[ni].lcsIndex == gap; ++ni) {
      if (!newUsed[ni])
        add.push_back(news[ni]);
    }
    if (!del.empty() && !add.empty()) {
      Pairing p = maximizeSimilarities(del, add);
      for (auto& d : p.deltas)
        deltas.push_back(std::move(d));
      del = std::move(p.freeOld);
      add = std::move(p.freeNew);
    }
    for (const Maybe& c : del) {
      deltas.push_back(std::make_unique<Deleted>(Position::Index(int64_t(c.index)), *c.item));
    }
    for (const Maybe& c : add) {
      deltas.push_back(std::make_unique<Added>(Position::Index(int64_t(c.index)), *c.item));
    }
  }
  return deltas;
}

Comparison::Pairing Comparison::maximizeSimilarities(const std::vector<Maybe>& olds,
                                                     const std::vector<Maybe>& news) {
  Pairing result;
  const size_t L = olds.size(), R = news.size();
  auto pair = [&](size_t i, size_t j) {
    auto d = compareValues(Position::Index(int64_t(news[j].index)), *olds[i].item, *news[j].item);
    // After the moves no old candidate is deep-equal to a new one, so there is always a delta.
    if (d)
      result.deltas.push_back(std::move(d));
  };
  if (L == R) {
    // With equal counts the walk never skips a candidate: pairs go in order, whatever they score.
    for (size_t i = 0; i < L; ++i)
      pair(i, i);
    return result;
  }

  // Score table V from the bottom-right corner. Only two rows of V are kept; for the walk each
  // cell remembers whether V[i][j] equals V[i+1][j] (bit 0) and V[i][j+1] (bit 1).
  std::vector<uint8_t> bits((L * R + 3) / 4, 0);
  auto setBits = [&](size_t i, size_t j, unsigned b) {
    size_t c = i * R + j;
    bits[c >> 2] |= static_cast<uint8_t>(b << ((c & 3) * 2));
  };
  auto getBits = [&](size_t i, size_t j) {
    size_t c = i * R + j;
    return (bits[c >> 2] >> ((c & 3) * 2)) & 3u;
  };
  std::vector<double> below(R + 1, 0.0), row(R + 1, 0.0);
  bool saved = scoring_;
  scoring_ = true;
  for (size_t i = L; i-- > 0;) {
    row[R] = 0;
    for (size_t j = R; j-- > 0;) {
      const json::Value& o = *olds[i].item;
      const json::Value& nv = *news[j].item;
      double s;
      if (o.kind() != nv.kind() || !(o.IsObject() || o.IsArray())) {
        // The cell is a Modified or TextDiff: score it without building it.
        s = modifiedSimilarity(o, nv);
      } else {
        auto d = compareValues(Position::Index(int64_t(news[j].index)), o, nv);
        s = d ? d->Similarity() : 1.0;
      }
      double best = below[j];
      if (row[j + 1] > best)
        best = row[j + 1];
      if (s + below[j + 1] > best)
        best = s + below[j + 1];
      row[j] = best;
      setBits(i, j, (best == below[j] ? 1u : 0u) | (best == row[j + 1] ? 2u : 0u));
    }
    std::swap(below, row);
  }
  scoring_ = saved;

  const size_t mn = std::min(L, R);
  const int64_t oldSlack = int64_t(L - mn), newSlack = int64_t(R - mn);
  size_t i = 0, j = 0;
  while (i < L && j < R) {
    unsigned b = getBits(i, j);
    int64_t di = int64_t(i) - int64_t(j);
    if (di < oldSlack && (b & 1u)) {
      result.freeOld.push_back(olds[i]);
      ++i;
    } else if (-di < newSlack && (b & 2u)) {
      result.freeNew.push_back(news[j]);
      ++j;
    } else {
      pair(i, j);
      ++i;
      ++j;
    }
  }
  for (; i < L; ++i)
    result.freeOld.push_back(olds[i]);
  for (; j < R; ++j)
    result.freeNew.push_back(news[j]);
  return result;
}

}  // namespace

Result<Diff> Differ::Compare(std::string_view left, std::string_view right) const {
  Result<json::Value> l = json::ParseObject(left);
  if (!l.ok())
    return l.error();
  Result<json::Value> r = json::ParseObject(right);
  if (!r.ok())
    return r.error();
  return CompareDocuments(std::move(l).value(), std::move(r).value());
}

Result<Diff> Differ::CompareDocuments(json::Value left, json::Value right) const {
  if (!left.IsObject())
    return Error("the old document is not a JSON object");
  if (!right.IsObject())
    return Error("the new document is not a JSON object");
  auto l = std::make_unique<json::Value>(std::move(left));
  auto r = std::make_unique<json::Value>(std::move(right));
  DeltaList deltas;
  size_t depth = std::max(nestingDepth(*l), nestingDepth(*r));
  runWithStackFor(depth, [&] {
    Comparison comparison(textDiffMinimumLength_);
    deltas = comparison.compareMaps(*l, *r);
  });
  return Diff(std::move(l), std::move(r), std::move(deltas), depth);
}

}  // namespace kedo::jsondiff
