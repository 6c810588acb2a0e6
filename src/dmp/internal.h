// Building blocks of the text diff; used by this module and its tests only. The engine runs on
// code points (char32_t), or directly on the bytes when both texts are ASCII (char).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dmp/dmp.h"

namespace kedo::dmp::internal {

template <class CharT>
using BasicText = std::basic_string<CharT>;
template <class CharT>
using BasicView = std::basic_string_view<CharT>;

template <class CharT>
struct BasicDiff {
  Operation op;
  BasicText<CharT> text;

  bool operator==(const BasicDiff&) const = default;
};
template <class CharT>
using BasicDiffs = std::vector<BasicDiff<CharT>>;

using Text = std::u32string;
using TextView = std::u32string_view;
using UDiff = BasicDiff<char32_t>;
using UDiffs = BasicDiffs<char32_t>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max() means no limit

// Decodes UTF-8; every byte that does not start a well-formed sequence becomes U+FFFD.
Text DecodeUtf8(std::string_view text);
std::string EncodeUtf8(TextView text);
bool IsAscii(std::string_view text);

// Position of the first occurrence of pattern in text at or after from; npos when absent.
// An empty pattern is found at from when from <= text.size().
template <class CharT>
size_t Find(BasicView<CharT> text, BasicView<CharT> pattern, size_t from = 0);

template <class CharT>
size_t CommonPrefix(BasicView<CharT> text1, BasicView<CharT> text2);
template <class CharT>
size_t CommonSuffix(BasicView<CharT> text1, BasicView<CharT> text2);
// Length of the longest suffix of text1 that is a prefix of text2.
template <class CharT>
size_t CommonOverlap(BasicView<CharT> text1, BasicView<CharT> text2);

Deadline DeadlineFor(const DiffMatchPatch& dmp);

template <class CharT>
BasicDiffs<CharT> DiffMain(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                           BasicView<CharT> text2, bool checklines, Deadline deadline);
// The middle snake split of the two texts, or one delete and one insert when the deadline passes.
template <class CharT>
BasicDiffs<CharT> DiffBisect(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                             BasicView<CharT> text2, Deadline deadline);

// The five parts (text1 before, text1 after, text2 before, text2 after, common middle) when the
// texts share a substring at least half as long as the longer text; false otherwise or when
// DiffTimeout is 0.
template <class CharT>
bool DiffHalfMatch(const DiffMatchPatch& dmp, BasicView<CharT> text1, BasicView<CharT> text2,
                   BasicView<CharT> parts[5]);

template <class CharT>
void DiffCleanupMerge(BasicDiffs<CharT>& diffs);
template <class CharT>
void DiffCleanupSemantic(BasicDiffs<CharT>& diffs);
template <class CharT>
void DiffCleanupSemanticLossless(BasicDiffs<CharT>& diffs);
template <class CharT>
void DiffCleanupEfficiency(BasicDiffs<CharT>& diffs, int editCost);

template <class CharT>
struct BasicPatch {
  BasicDiffs<CharT> diffs;
  int64_t start1 = 0, start2 = 0, length1 = 0, length2 = 0;
};
using UPatch = BasicPatch<char32_t>;

// A text held as two pieces, head followed by tail, so that a text being patched need not be
// copied after every hunk.
template <class CharT>
struct BasicSplitText {
  BasicView<CharT> head, tail;

  size_t size() const { return head.size() + tail.size(); }
  // The characters [from, to), both clamped to the text.
  BasicText<CharT> Slice(size_t from, size_t to) const;
  // Whether pattern occurs at two or more positions (an empty pattern occurs at every position).
  bool Repeats(BasicView<CharT> pattern) const;
};
using SplitText = BasicSplitText<char32_t>;

// The patches for diffs, which turn text1 into text2.
template <class CharT>
std::vector<BasicPatch<CharT>> PatchMake(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                                         BasicView<CharT> text2, const BasicDiffs<CharT>& diffs);
// Adds PatchMargin characters of context around patch, more while the hunk's text is not unique
// in text (up to MatchMaxBits characters in all).
template <class CharT>
void PatchAddContext(const DiffMatchPatch& dmp, BasicPatch<CharT>& patch,
                     const BasicSplitText<CharT>& text);

std::vector<Diff> ToUtf8(const BasicDiffs<char32_t>& diffs);
std::vector<Diff> ToUtf8(const BasicDiffs<char>& diffs);

// Code point forms of the above for callers holding strings.
inline size_t Find(TextView text, TextView pattern, size_t from = 0) {
  return Find<char32_t>(text, pattern, from);
}
inline size_t CommonPrefix(TextView text1, TextView text2) {
  return CommonPrefix<char32_t>(text1, text2);
}
inline size_t CommonSuffix(TextView text1, TextView text2) {
  return CommonSuffix<char32_t>(text1, text2);
}
inline size_t CommonOverlap(TextView text1, TextView text2) {
  return CommonOverlap<char32_t>(text1, text2);
}
inline UDiffs DiffMain(const DiffMatchPatch& dmp, TextView text1, TextView text2, bool checklines,
                       Deadline deadline) {
  return DiffMain<char32_t>(dmp, text1, text2, checklines, deadline);
}
inline UDiffs DiffBisect(const DiffMatchPatch& dmp, TextView text1, TextView text2,
                         Deadline deadline) {
  return DiffBisect<char32_t>(dmp, text1, text2, deadline);
}
inline bool DiffHalfMatch(const DiffMatchPatch& dmp, TextView text1, TextView text2,
                          TextView parts[5]) {
  return DiffHalfMatch<char32_t>(dmp, text1, text2, parts);
}

}  // namespace kedo::dmp::internal
