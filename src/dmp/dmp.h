// Text diff and patch making on Unicode code points (Myers bisection with semantic clean-up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::dmp {

enum class Operation { kDelete, kInsert, kEqual };

// One edit of a diff; text is UTF-8.
struct Diff {
  Operation op;
  std::string text;

  bool operator==(const Diff&) const = default;
};

// One hunk of a patch list: the edits with their surrounding context.
struct Patch {
  std::vector<Diff> diffs;
  int64_t start1 = 0, start2 = 0, length1 = 0, length2 = 0;  // in characters (code points)

  // The "@@ -a,b +c,d @@" header followed by one line per diff ('+', '-' or ' ' and the text with
  // every byte outside the URI-safe set %-encoded, spaces kept as they are).
  std::string ToString() const;
};

// Settings and entry points. All methods are const and keep no state, so one object serves any
// number of threads. Inputs are UTF-8; bytes that are not valid UTF-8 are read as U+FFFD. Indices
// and lengths count code points.
class DiffMatchPatch {
 public:
  double DiffTimeout = 1.0;  // seconds; 0 = no limit
  int DiffEditCost = 4;
  double MatchThreshold = 0.5;
  int MatchDistance = 1000;
  double PatchDeleteThreshold = 0.5;
  int PatchMargin = 4;
  int MatchMaxBits = 32;

  // The edits that turn text1 into text2. With checklines, long texts are first compared line by
  // line, which is faster and may be less minimal. When DiffTimeout runs out the diff is still
  // valid but coarser.
  std::vector<Diff> DiffMain(std::string_view text1, std::string_view text2,
                             bool checklines = true) const;

  // The patch list that turns text1 into text2: DiffMain, then semantic and efficiency clean-up
  // when there are more than two edits, then hunks with PatchMargin characters of context (grown
  // until the hunk's text is unique, up to MatchMaxBits). Empty when the texts are equal.
  std::vector<Patch> PatchMake(std::string_view text1, std::string_view text2) const;

  // The textual form of a patch list: the concatenation of Patch::ToString.
  static std::string PatchToText(const std::vector<Patch>& patches);
};

}  // namespace kedo::dmp
