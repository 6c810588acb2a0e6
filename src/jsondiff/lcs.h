// Longest common subsequences over integer id lists, for array pairing and string similarity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kedo::jsondiff {

// The element that marks a continuation byte of a multi-byte character in a code-point list: it
// equals every other marker and no code point.
inline constexpr uint32_t kContinuationMarker = 0xFFFFFFFF;

// One element per byte of `s`: the code point where a character starts (U+FFFD for a byte that
// does not start a valid UTF-8 sequence) and kContinuationMarker at each continuation byte.
std::vector<uint32_t> codePointList(std::string_view s);

// The length of a longest common subsequence of `a` and `b`.
size_t lcsLength(std::span<const uint32_t> a, std::span<const uint32_t> b);

// The matched pairs (old index, new index), strictly ascending on both sides, of the longest
// common subsequence that the standard table gives when traced back from the ends: equal items
// are paired; otherwise the trace steps over the new item when T[i-1][j] < T[i][j-1] and over the
// old item in every other case. Ids must be below `idCount`; equal ids mean equal items.
// Uses bit-parallel rows with checkpoints: O(n*m/64) time, O(sqrt(n)*m/8) bytes.
std::vector<std::pair<size_t, size_t>> lcsPairs(std::span<const uint32_t> oldIds,
                                                std::span<const uint32_t> newIds, uint32_t idCount);

}  // namespace kedo::jsondiff
