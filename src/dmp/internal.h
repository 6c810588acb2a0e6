// Building blocks of the text diff on decoded code points; used by this module and its tests only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dmp/dmp.h"

namespace kedo::dmp::internal {

using Text = std::u32string;
using TextView = std::u32string_view;

struct UDiff {
  Operation op;
  Text text;

  bool operator==(const UDiff&) const = default;
};
using UDiffs = std::vector<UDiff>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max() means no limit

// Decodes UTF-8; every byte that does not start a well-formed sequence becomes U+FFFD.
Text DecodeUtf8(std::string_view text);
std::string EncodeUtf8(TextView text);

// Position of the first occurrence of pattern in text at or after from; npos when absent.
// An empty pattern is found at from when from <= text.size().
size_t Find(TextView text, TextView pattern, size_t from = 0);

size_t CommonPrefix(TextView text1, TextView text2);
size_t CommonSuffix(TextView text1, TextView text2);
// Length of the longest suffix of text1 that is a prefix of text2.
size_t CommonOverlap(TextView text1, TextView text2);

Deadline DeadlineFor(const DiffMatchPatch& dmp);

UDiffs DiffMain(const DiffMatchPatch& dmp, TextView text1, TextView text2, bool checklines,
                Deadline deadline);
// The middle snake split of the two texts, or one delete and one insert when the deadline passes.
UDiffs DiffBisect(const DiffMatchPatch& dmp, TextView text1, TextView text2, Deadline deadline);

// The five parts (text1 before, text1 after, text2 before, text2 after, common middle) when the
// texts share a substring at least half as long as the longer text; false otherwise or when
// DiffTimeout is 0.
bool DiffHalfMatch(const DiffMatchPatch& dmp, TextView text1, TextView text2, TextView parts[5]);

void DiffCleanupMerge(UDiffs& diffs);
void DiffCleanupSemantic(UDiffs& diffs);
void DiffCleanupSemanticLossless(UDiffs& diffs);
void DiffCleanupEfficiency(UDiffs& diffs, int editCost);

struct UPatch {
  UDiffs diffs;
  int64_t start1 = 0, start2 = 0, length1 = 0, length2 = 0;
};

// A text held as two pieces, head followed by tail, so that a text being patched need not be
// copied after every hunk.
struct SplitText {
  TextView head, tail;

  size_t size() const { return head.size() + tail.size(); }
  // The characters [from, to), both clamped to the text.
  Text Slice(size_t from, size_t to) const;
  // Whether pattern occurs at two or more positions (an empty pattern occurs at every position).
  bool Repeats(TextView pattern) const;
};

// The patches for diffs, which turn text1 into text2.
std::vector<UPatch> PatchMake(const DiffMatchPatch& dmp, TextView text1, TextView text2,
                              const UDiffs& diffs);
// Adds PatchMargin characters of context around patch, more while the hunk's text is not unique
// in text (up to MatchMaxBits characters in all).
void PatchAddContext(const DiffMatchPatch& dmp, UPatch& patch, const SplitText& text);

std::vector<Diff> ToUtf8(const UDiffs& diffs);

}  // namespace kedo::dmp::internal
