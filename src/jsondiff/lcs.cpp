// Longest common subsequences: bit-parallel rows (one bit per cell difference) with checkpoints.
#include "jsondiff/lcs.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace kedo::jsondiff {

namespace {

// The smallest r with r * r >= n, in integers: the block length of the checkpointed trace-back.
size_t ceilSqrt(size_t n) {
  if (n == 0)
    return 0;
  // n < 2^w with w = bit_width(n), so the root is below 2^ceil(w/2): no square overflows.
  size_t r = 0;
  for (size_t bit = size_t{1} << ((std::bit_width(n) + 1) / 2 - 1); bit != 0; bit >>= 1) {
    if ((r + bit) * (r + bit) <= n)
      r += bit;
  }
  return r * r == n ? r : r + 1;
}

// Computes rows of the LCS table for one fixed `bits` list, 64 cells per word. A row is stored as
// a vector V where bit j is 0 exactly when T[i][j+1] = T[i][j] + 1, so T[i][j] is the number of
// zero bits below j. Stepping a row over one item x of the other list is
// V' = (V + (V & M[x])) | (V & ~M[x]), with M[x] the positions of x in `bits`.
//
// Why: the classic table takes one step per cell, n * m for lists of n and m items, which for
// arrays of tens of thousands of elements is billions of steps. Here one 64-bit addition advances
// 64 cells of a row: the carry of `V + (V & M[x])` runs along a stretch of ones exactly where a
// match extends the subsequence, so a row costs m / 64 word operations and no branch per cell.
class RowStepper {
 public:
  RowStepper(std::span<const uint32_t> bits, uint32_t idCount)
      : words_((bits.size() + 63) / 64), offsets_(size_t{idCount} + 1, 0) {
    for (uint32_t id : bits)
      ++offsets_[id];
    size_t sum = 0;
    for (auto& o : offsets_) {
      size_t c = o;
      o = sum;
      sum += c;
    }
    positions_.resize(bits.size());
    std::vector<size_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (size_t j = 0; j < bits.size(); ++j)
      positions_[fill[bits[j]]++] = static_cast<uint32_t>(j);
    mask_.assign(words_, 0);
  }

  size_t words() const { return words_; }

  void initial(uint64_t* v) const { std::fill(v, v + words_, ~uint64_t{0}); }

  // Advances row `v` (in place) over one item with id `x`; ids without positions change nothing.
  void step(uint64_t* v, uint32_t x) {
    if (x + size_t{1} >= offsets_.size())
      return;
    size_t begin = offsets_[x], end = offsets_[x + 1];
    if (begin == end)
      return;
    for (size_t p = begin; p < end; ++p)
      mask_[positions_[p] >> 6] |= uint64_t{1} << (positions_[p] & 63);
    // Words below the first match see neither a match nor a carry and stay as they are.
    uint64_t carry = 0;
    for (size_t w = positions_[begin] >> 6; w < words_; ++w) {
      uint64_t value = v[w], match = mask_[w];
      uint64_t u = value & match;
      uint64_t sum = value + u;
      uint64_t c1 = sum < value;
      sum += carry;
      uint64_t c2 = sum < carry;
      carry = c1 | c2;
      v[w] = sum | (value & ~match);
    }
    for (size_t p = begin; p < end; ++p)
      mask_[positions_[p] >> 6] = 0;
  }

  // T[i][j] for the row `v`: the number of zero bits below position j (j <= m).
  size_t count(const uint64_t* v, size_t j) const {
    size_t ones = 0;
    size_t full = j >> 6;
    for (size_t w = 0; w < full; ++w)
      ones += static_cast<size_t>(std::popcount(v[w]));
    if (j & 63)
      ones += static_cast<size_t>(std::popcount(v[full] & ((uint64_t{1} << (j & 63)) - 1)));
    return j - ones;
  }

 private:
  size_t words_;
  std::vector<size_t> offsets_;
  std::vector<uint32_t> positions_;
  std::vector<uint64_t> mask_;
};

// Classic row-by-row table for short lists.
size_t smallLcsLength(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  std::vector<uint32_t> row(b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t diag = 0;
    for (size_t j = 1; j <= b.size(); ++j) {
      uint32_t up = row[j];
      row[j] = a[i] == b[j - 1] ? diag + 1 : std::max(up, row[j - 1]);
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<uint32_t> codePointList(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t width = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
      cp = (uint32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
      // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF).
      bool valid = !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 > 0x9F);
      if (valid) {
        cp = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{b1} & 0x3F) << 6 |
             (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        width = 3;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
      // Reject overlong forms (F0 80..8F) and code points past U+10FFFF (F4 90..BF).
      bool valid = !(b0 == 0xF0 && b1 < 0x90) && !(b0 == 0xF4 && b1 > 0x8F);
      if (valid) {
        cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{b1} & 0x3F) << 12 |
             (static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6 |
             (static_cast<unsigned char>(s[i + 3]) & 0x3F);
        width = 4;
      }
    }
    out.push_back(cp);
    for (size_t k = 1; k < width; ++k)
      out.push_back(kContinuationMarker);
    i += width;
  }
  return out;
}

size_t lcsLength(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  // A common prefix and suffix belong to some longest common subsequence, so they only add to
  // the length.
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
    ++prefix;
  a = a.subspan(prefix);
  b = b.subspan(prefix);
  size_t suffix = 0;
  while (suffix < a.size() && suffix < b.size() &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  a = a.first(a.size() - suffix);
  b = b.first(b.size() - suffix);
  size_t same = prefix + suffix;
  if (a.empty() || b.empty())
    return same;
  if (a.size() * b.size() <= 4096)
    return same + smallLcsLength(a, b);

  // Give the elements of `b` dense ids; elements of `a` missing from `b` get an id without
  // positions.
  std::unordered_map<uint32_t, uint32_t> ids;
  std::vector<uint32_t> bIds(b.size());
  for (size_t j = 0; j < b.size(); ++j) {
    auto it = ids.try_emplace(b[j], static_cast<uint32_t>(ids.size())).first;
    bIds[j] = it->second;
  }
  uint32_t absent = static_cast<uint32_t>(ids.size());
  RowStepper stepper(bIds, absent + 1);
  std::vector<uint64_t> v(stepper.words());
  stepper.initial(v.data());
  for (uint32_t x : a) {
    auto it = ids.find(x);
    stepper.step(v.data(), it == ids.end() ? absent : it->second);
  }
  return same + stepper.count(v.data(), b.size());
}

std::vector<std::pair<size_t, size_t>> lcsPairs(std::span<const uint32_t> oldIds,
                                                std::span<const uint32_t> newIds,
                                                uint32_t idCount) {
  std::vector<std::pair<size_t, size_t>> pairs;
  const size_t n = oldIds.size(), m = newIds.size();
  if (n == 0 || m == 0)
    return pairs;

  RowStepper stepper(newIds, idCount);
  const size_t words = stepper.words();
  // Checkpoint every `block` rows; the trace-back recomputes one block of rows at a time, walking
  // the blocks from the last to the first, so every row is computed at most twice.
  const size_t block = std::max<size_t>(1, ceilSqrt(n));
  std::vector<uint64_t> checkpoints((n / block + 1) * words);
  std::vector<uint64_t> row(words);
  stepper.initial(row.data());
  for (size_t i = 0; i <= n; ++i) {
    if (i % block == 0)
      std::copy(row.begin(), row.end(), checkpoints.begin() + (i / block) * words);
    if (i < n)
      stepper.step(row.data(), oldIds[i]);
  }

  std::vector<uint64_t> rows((block + 1) * words);
  size_t blockStart = SIZE_MAX;
  auto loadBlock = [&](size_t k) {
    blockStart = k * block;
    std::copy_n(checkpoints.begin() + k * words, words, rows.begin());
    for (size_t t = 1; t <= block && blockStart + t <= n; ++t) {
      std::copy_n(rows.begin() + (t - 1) * words, words, rows.begin() + t * words);
      stepper.step(rows.data() + t * words, oldIds[blockStart + t - 1]);
    }
  };
  auto rowAt = [&](size_t i) { return rows.data() + (i - blockStart) * words; };

  size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (oldIds[i - 1] == newIds[j - 1]) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
      continue;
    }
    size_t k = (i - 1) / block;
    if (blockStart != k * block)
      loadBlock(k);
    size_t up = stepper.count(rowAt(i - 1), j);    // T[i-1][j]
    size_t left = stepper.count(rowAt(i), j - 1);  // T[i][j-1]
    if (up < left) {
      --j;
    } else {
      --i;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace kedo::jsondiff
