// The diff itself: prefix and suffix trimming, containment, half match, line mode and bisection.
#include <algorithm>
#include <unordered_map>

#include "dmp/internal.h"

namespace kedo::dmp::internal {

namespace {

// Finds the edits between two texts by splitting them recursively. DiffMain strips the common ends
// and hands the middle to compute, which tries the cheaper cases first: an empty side,
// containment, a half match, then line mode, and bisection last. The splitting steps call DiffMain
// again on smaller pieces, so each piece is trimmed anew and its result goes through the merge
// clean-up. Texts travel as views that the caller must keep alive, while the resulting diffs own
// their strings. One Deadline is shared by all levels of the recursion, and bisection polls it and
// falls back to one delete and one insert.
bool passed(Deadline deadline) {
  // With no limit the first test fails and the clock is not read.
  return deadline != Deadline::max() && Clock::now() > deadline;
}

// The strings are moved out of from, so its elements must not be read afterwards.
template <class CharT>
void append(BasicDiffs<CharT>& to, BasicDiffs<CharT>&& from) {
  for (BasicDiff<CharT>& d : from)
    to.push_back(std::move(d));
}

// Values on the diagonals -radius..radius, -1 where nothing was stored yet.
class Band {
 public:
  // Starts with 129 slots, enough for every d up to 63 before Reserve has to grow anything.
  Band() : values_(2 * kStart + 1, -1), radius_(kStart) {}

  // Tolerates diagonals outside the band, because the overlap tests in DiffBisect ask for delta -
  // k, which can lie far outside when the lengths differ a lot.
  int Get(int k) const { return k < -radius_ || k > radius_ ? -1 : values_[index(k)]; }
  // Unlike Get it checks no range, so Reserve(d) must have run before diagonals up to d are
  // stored.
  void Set(int k, int value) { values_[index(k)] = value; }
  // Makes room for the diagonals -d-1..d+1.
  void Reserve(int d) {
    if (d + 1 <= radius_)
      return;
    // Doubling keeps the copying cheap as d climbs: at d = 64 the radius goes from 64 to 128 and
    // the array from 129 to 257 slots.
    int radius = std::max(radius_ * 2, d + 1);
    std::vector<int> grown(2 * static_cast<size_t>(radius) + 1, -1);
    // The old values move up by the growth in radius, so that every diagonal k still finds its own
    // value under the new index.
    std::copy(values_.begin(), values_.end(), grown.begin() + (radius - radius_));
    values_ = std::move(grown);
    radius_ = radius;
  }

 private:
  static constexpr int kStart = 64;
  size_t index(int k) const {
    int i = k + radius_;  // never negative: |k| <= radius_
    return static_cast<size_t>(i);
  }

  std::vector<int> values_;
  int radius_;
};

// Diffs the parts before and after the meeting point (x, y) separately and joins the results. In
// compute, bisection is reached only when line mode was off or a text was too short for it, and
// the halves are no longer than the whole, so checklines can be false.
template <class CharT>
BasicDiffs<CharT> bisectSplit(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                              BasicView<CharT> text2, size_t x, size_t y, Deadline deadline) {
  using Diffs = BasicDiffs<CharT>;
  Diffs diffs = DiffMain<CharT>(dmp, text1.substr(0, x), text2.substr(0, y), false, deadline);
  append(diffs, DiffMain<CharT>(dmp, text1.substr(x), text2.substr(y), false, deadline));
  return diffs;
}

// Looks for a common substring of at least half of longtext seeded by the quarter of longtext
// that starts at i.
template <class CharT>
bool halfMatchAt(BasicView<CharT> longtext, BasicView<CharT> shorttext, size_t i,
                 BasicView<CharT> out[5]) {
  using View = BasicView<CharT>;
  // For the longtext "1234567890" and the shorttext "a345678z" with i = 3, the seed is "45".
  View seed = longtext.substr(i, longtext.size() / 4);
  size_t bestCommon = 0;
  size_t bestI = 0, bestJ = 0, bestPrefix = 0, bestSuffix = 0;
  size_t j = View::npos;
  // The first search starts at 0, because npos + 1 wraps around to 0. Later ones start one past
  // the last hit, so overlapping occurrences are tried too.
  while ((j = Find<CharT>(shorttext, seed, j + 1)) != View::npos) {
    // The prefix is measured from the seed's start and so includes the seed; the suffix grows to
    // the left of it. In the example j = 2, prefix = 5 ("45678") and suffix = 1 ("3"), 6
    // characters in common.
    size_t prefix = CommonPrefix<CharT>(longtext.substr(i), shorttext.substr(j));
    size_t suffix = CommonSuffix<CharT>(longtext.substr(0, i), shorttext.substr(0, j));
    if (bestCommon < suffix + prefix) {
      bestCommon = suffix + prefix;
      bestJ = j;
      bestPrefix = prefix;
      bestSuffix = suffix;
      bestI = i;
    }
  }
  // Also covers a seed that was never found, since bestCommon is then 0. In the example 6 * 2 >=
  // 10, so the match is accepted.
  if (bestCommon * 2 < longtext.size())
    return false;
  // The example yields "12", "90", "a", "z" and the common "345678". The order is longer text
  // first, which DiffHalfMatch swaps when text2 is the longer one.
  out[0] = longtext.substr(0, bestI - bestSuffix);
  out[1] = longtext.substr(bestI + bestPrefix);
  out[2] = shorttext.substr(0, bestJ - bestSuffix);
  out[3] = shorttext.substr(bestJ + bestPrefix);
  out[4] = shorttext.substr(bestJ - bestSuffix, bestCommon);
  return true;
}

// Turns each line into one character so the texts can be diffed line by line.
template <class CharT>
class LineEncoder {
 public:
  // The empty entry takes index 0, so real lines are numbered from 1.
  LineEncoder() { lines_.emplace_back(); }

  // Call it on both texts with the same encoder: a line seen in the first text gets the same code
  // in the second, which is what makes the codes comparable. The table keeps views, so both texts
  // must outlive the encoder.
  std::u32string Encode(BasicView<CharT> text, size_t maxLines) {
    std::u32string chars;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
      // A line includes its newline, so "a\nb" gives "a\n" and "b", and the decoded lines join up
      // to the exact text again.
      size_t lineEnd = text.find(static_cast<CharT>('\n'), lineStart);
      if (lineEnd == BasicView<CharT>::npos)
        lineEnd = text.size() - 1;
      BasicView<CharT> line = text.substr(lineStart, lineEnd + 1 - lineStart);
      auto it = hash_.find(line);
      if (it != hash_.end()) {
        chars.push_back(it->second);
      } else {
        // Only new lines use up codes; known ones are still encoded one by one until the first new
        // line after the limit. With maxLines 40000, 39999 distinct lines get their own code and
        // the rest shares code 40000.
        if (lines_.size() == maxLines) {
          // Out of characters: the rest of the text becomes one line.
          line = text.substr(lineStart);
          // Puts lineStart past the end below, which ends the loop.
          lineEnd = text.size();
        }
        char32_t code = static_cast<char32_t>(lines_.size());
        chars.push_back(code);
        hash_.emplace(line, code);
        lines_.push_back(line);
      }
      lineStart = lineEnd + 1;
    }
    return chars;
  }

  // Each code is an index into lines_, so a diff of codes turns back into text by joining the
  // lines it names.
  BasicDiffs<CharT> Decode(const BasicDiffs<char32_t>& diffs) const {
    BasicDiffs<CharT> out;
    out.reserve(diffs.size());
    for (const BasicDiff<char32_t>& d : diffs) {
      size_t length = 0;
      for (char32_t c : d.text)
        length += lines_[c].size();
      BasicText<CharT> text;
      text.reserve(length);
      for (char32_t c : d.text)
        text.append(lines_[c]);
      out.push_back({d.op, std::move(text)});
    }
    return out;
  }

 private:
  std::vector<BasicView<CharT>> lines_;
  std::unordered_map<BasicView<CharT>, char32_t> hash_;
};

template <class CharT>
BasicDiffs<CharT> lineMode(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                           BasicView<CharT> text2, Deadline deadline) {
  using Str = BasicText<CharT>;
  using View = BasicView<CharT>;
  using Diffs = BasicDiffs<CharT>;
  LineEncoder<CharT> encoder;
  // The first text gets the lower limit, so that it cannot use up the codes and leave none for new
  // lines of the second.
  std::u32string chars1 = encoder.Encode(text1, 40000);
  std::u32string chars2 = encoder.Encode(text2, 65535);
  // The codes are diffed by the same engine, with checklines false so that it does not enter line
  // mode again.
  BasicDiffs<char32_t> lineDiffs = DiffMain<char32_t>(dmp, chars1, chars2, false, deadline);
  if (lineDiffs.size() == 2 && lineDiffs[0].op == Operation::kDelete &&
      lineDiffs[1].op == Operation::kInsert) {
    // No line in common: the clean-up below could only turn an overlap of the two texts into an
    // equality, and without one the texts are simply diffed again by character.
    size_t overlap =
        std::max(CommonOverlap<CharT>(text1, text2), CommonOverlap<CharT>(text2, text1));
    // From half of either text upwards the overlap may matter to the clean-up, so the normal path
    // is kept.
    if (overlap * 2 < text1.size() && overlap * 2 < text2.size()) {
      return DiffMain<CharT>(dmp, text1, text2, false, deadline);
    }
  }
  Diffs diffs = encoder.Decode(lineDiffs);
  DiffCleanupSemantic<CharT>(diffs);

  // Diff again, character by character, every run of replaced lines.
  Diffs out;
  out.reserve(diffs.size());
  size_t runStart = 0;
  size_t countDelete = 0, countInsert = 0;
  Str textDelete, textInsert;
  // Runs one step past the last diff, so that a run of edits at the very end is handled as well.
  for (size_t pointer = 0; pointer <= diffs.size(); ++pointer) {
    if (pointer < diffs.size() && diffs[pointer].op != Operation::kEqual) {
      if (countDelete + countInsert == 0)
        runStart = pointer;
      if (diffs[pointer].op == Operation::kInsert) {
        ++countInsert;
        textInsert += diffs[pointer].text;
      } else {
        ++countDelete;
        textDelete += diffs[pointer].text;
      }
      continue;
    }
    if (countDelete == 1 && countInsert == 1) {
      // The usual case after the clean-up: diff the two texts where they are.
      const BasicDiff<CharT>& first = diffs[runStart];
      const BasicDiff<CharT>& second = diffs[runStart + 1];
      View deleted = first.op == Operation::kDelete ? first.text : second.text;
      View inserted = first.op == Operation::kDelete ? second.text : first.text;
      append(out, DiffMain<CharT>(dmp, deleted, inserted, false, deadline));
    } else if (countDelete >= 1 && countInsert >= 1) {
      // Several edits of one kind are joined first, so that the replaced stretch is compared as a
      // whole.
      append(out, DiffMain<CharT>(dmp, textDelete, textInsert, false, deadline));
    } else {
      // A run of only deletes or only inserts has nothing to compare and is moved over unchanged;
      // an empty run does nothing here.
      for (size_t k = runStart; k < runStart + countDelete + countInsert; ++k) {
        out.push_back(std::move(diffs[k]));
      }
    }
    // The equality goes out after the run that precedes it, which keeps the diffs in text order.
    if (pointer < diffs.size())
      out.push_back(std::move(diffs[pointer]));
    countDelete = countInsert = 0;
    textDelete.clear();
    textInsert.clear();
  }
  return out;
}

// Expects texts that differ and have no common prefix or suffix left, as DiffMain provides. The
// order of the cases matters, as the later ones rely on the earlier ones having failed.
template <class CharT>
BasicDiffs<CharT> compute(const DiffMatchPatch& dmp, BasicView<CharT> text1, BasicView<CharT> text2,
                          bool checklines, Deadline deadline) {
  using Str = BasicText<CharT>;
  using View = BasicView<CharT>;
  using Diffs = BasicDiffs<CharT>;
  if (text1.empty())
    return {{Operation::kInsert, Str(text2)}};
  if (text2.empty())
    return {{Operation::kDelete, Str(text1)}};

  bool firstLonger = text1.size() > text2.size();
  View longtext = firstLonger ? text1 : text2;
  View shorttext = firstLonger ? text2 : text1;
  size_t i = Find<CharT>(longtext, shorttext);
  if (i != View::npos) {
    // The shorter text lies inside the longer one.
    Operation op = firstLonger ? Operation::kDelete : Operation::kInsert;
    // For "abcd" and "bc" this gives delete "a", equal "bc", delete "d". Both outer parts are
    // non-empty, because the common ends were trimmed before.
    return {{op, Str(longtext.substr(0, i))},
            {Operation::kEqual, Str(shorttext)},
            {op, Str(longtext.substr(i + shorttext.size()))}};
  }
  // The single character is not in the longer text, so nothing can be kept.
  if (shorttext.size() == 1) {
    return {{Operation::kDelete, Str(text1)}, {Operation::kInsert, Str(text2)}};
  }

  View hm[5];
  if (DiffHalfMatch<CharT>(dmp, text1, text2, hm)) {
    // The parts before the common middle are hm[0] and hm[2], those after it hm[1] and hm[3]. They
    // keep checklines, as they may still be long enough for line mode.
    Diffs diffs = DiffMain<CharT>(dmp, hm[0], hm[2], checklines, deadline);
    diffs.push_back({Operation::kEqual, Str(hm[4])});
    append(diffs, DiffMain<CharT>(dmp, hm[1], hm[3], checklines, deadline));
    return diffs;
  }
  if (checklines && text1.size() > 100 && text2.size() > 100) {
    return lineMode<CharT>(dmp, text1, text2, deadline);
  }
  return DiffBisect<CharT>(dmp, text1, text2, deadline);
}

}  // namespace

Deadline DeadlineFor(const DiffMatchPatch& dmp) {
  // Written as a negation so that NaN counts as no limit too.
  if (!(dmp.DiffTimeout > 0))
    return Deadline::max();
  auto span = std::chrono::duration<double>(dmp.DiffTimeout);
  // More than a year is treated as unlimited, which keeps the conversion to clock ticks below from
  // overflowing.
  if (span > std::chrono::hours(24 * 365))
    return Deadline::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

template <class CharT>
BasicDiffs<CharT> DiffMain(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                           BasicView<CharT> text2, bool checklines, Deadline deadline) {
  using Str = BasicText<CharT>;
  using View = BasicView<CharT>;
  using Diffs = BasicDiffs<CharT>;
  if (text1 == text2) {
    if (text1.empty())
      return {};
    return {{Operation::kEqual, Str(text1)}};
  }
  // The prefix must be removed before the suffix is measured, or the two could claim the same
  // characters. For "aa" and "aaa" the prefix takes 2, the suffix is then 0, and the result is
  // equal "aa", insert "a".
  size_t prefix = CommonPrefix<CharT>(text1, text2);
  View commonPrefix = text1.substr(0, prefix);
  text1.remove_prefix(prefix);
  text2.remove_prefix(prefix);
  size_t suffix = CommonSuffix<CharT>(text1, text2);
  View commonSuffix = text1.substr(text1.size() - suffix);
  text1.remove_suffix(suffix);
  text2.remove_suffix(suffix);

  Diffs middle = compute<CharT>(dmp, text1, text2, checklines, deadline);
  Diffs diffs;
  diffs.reserve(middle.size() + 2);
  if (!commonPrefix.empty())
    diffs.push_back({Operation::kEqual, Str(commonPrefix)});
  append(diffs, std::move(middle));
  if (!commonSuffix.empty())
    diffs.push_back({Operation::kEqual, Str(commonSuffix)});
  // Joining separately computed pieces can leave edits of the same kind side by side, so the list
  // is merged before it is returned.
  DiffCleanupMerge<CharT>(diffs);
  return diffs;
}

// Runs Myers' search from both ends at once and splits where the paths meet. For "ab" and "ba",
// delta is 0; at d = 1 the forward path reaches x = 2, y = 1 and the reverse path on k2 = -1
// overlaps it. The split gives "ab" against "b" and nothing against "a": delete "a", equal "b",
// insert "a".
template <class CharT>
BasicDiffs<CharT> DiffBisect(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                             BasicView<CharT> text2, Deadline deadline) {
  using Str = BasicText<CharT>;
  const int len1 = static_cast<int>(text1.size());
  const int len2 = static_cast<int>(text2.size());
  // Each side needs at most half of all the edits, rounded up: lengths 3 and 4 give 4.
  const int maxD = (len1 + len2 + 1) / 2;
  // The furthest x reached on each diagonal k, forward (v1) and backward (v2); only diagonals up
  // to d are ever touched, so the bands grow with d instead of being sized for the worst case.
  Band v1, v2;
  // A seed for the first round: at d = 0 the search on diagonal 0 reads diagonal 1 and so starts
  // at x = 0.
  v1.Set(1, 0);
  v2.Set(1, 0);
  const int delta = len1 - len2;
  // With an odd delta the forward path meets the reverse one; with an even one, the reverse.
  const bool front = delta % 2 != 0;
  // These trim diagonals that have run off the right or bottom edge. They move in steps of 2, as
  // each round visits only every second diagonal.
  int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  const CharT* t1 = text1.data();
  const CharT* t2 = text2.data();
  for (int d = 0; d < maxD; ++d) {
    if (passed(deadline))
      break;
    v1.Reserve(d);
    v2.Reserve(d);
    for (int k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      int x1;
      // Steps down from diagonal k1 + 1 (an insert, x unchanged) or right from k1 - 1 (a delete, x
      // + 1), whichever got further. At the two outermost diagonals only one neighbour exists.
      if (k1 == -d || (k1 != d && v1.Get(k1 - 1) < v1.Get(k1 + 1))) {
        x1 = v1.Get(k1 + 1);
      } else {
        x1 = v1.Get(k1 - 1) + 1;
      }
      int y1 = x1 - k1;
      while (x1 < len1 && y1 < len2 && t1[x1] == t2[y1]) {
        ++x1;
        ++y1;
      }
      v1.Set(k1, x1);
      if (x1 > len1) {
        k1end += 2;
      } else if (y1 > len2) {
        k1start += 2;
      } else if (front) {
        // The same diagonal as the reverse search counts it. Its x is measured from the end of
        // text1, hence the subtraction below.
        const int k2 = delta - k1;
        if (k2 >= -maxD && k2 < maxD && v2.Get(k2) != -1) {
          const int x2 = len1 - v2.Get(k2);
          if (x1 >= x2)
            return bisectSplit<CharT>(dmp, text1, text2, x1, y1, deadline);
        }
      }
    }
    for (int k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      int x2;
      if (k2 == -d || (k2 != d && v2.Get(k2 - 1) < v2.Get(k2 + 1))) {
        x2 = v2.Get(k2 + 1);
      } else {
        x2 = v2.Get(k2 - 1) + 1;
      }
      int y2 = x2 - k2;
      while (x2 < len1 && y2 < len2 && t1[len1 - x2 - 1] == t2[len2 - y2 - 1]) {
        ++x2;
        ++y2;
      }
      v2.Set(k2, x2);
      if (x2 > len1) {
        k2end += 2;
      } else if (y2 > len2) {
        k2start += 2;
      } else if (!front) {
        const int k1 = delta - k2;
        if (k1 >= -maxD && k1 < maxD && v1.Get(k1) != -1) {
          const int x1 = v1.Get(k1);
          const int y1 = x1 - k1;
          if (x1 >= len1 - x2)
            return bisectSplit<CharT>(dmp, text1, text2, x1, y1, deadline);
        }
      }
    }
  }
  // Out of time, or no common character at all.
  return {{Operation::kDelete, Str(text1)}, {Operation::kInsert, Str(text2)}};
}

template <class CharT>
bool DiffHalfMatch(const DiffMatchPatch& dmp, BasicView<CharT> text1, BasicView<CharT> text2,
                   BasicView<CharT> parts[5]) {
  using View = BasicView<CharT>;
  // Without a time limit the slower, minimal diff is wanted.
  if (!(dmp.DiffTimeout > 0))
    return false;
  bool firstLonger = text1.size() > text2.size();
  View longtext = firstLonger ? text1 : text2;
  View shorttext = firstLonger ? text2 : text1;
  // A shorter text under half the length of the longer one cannot contain half of it.
  if (longtext.size() < 4 || shorttext.size() * 2 < longtext.size())
    return false;

  View hm1[5], hm2[5];
  // A common part of at least half the longer text must cover one of two seeds, the second or the
  // third quarter. With 10 characters the seeds are 2 long and start at 3 and 5.
  bool has1 = halfMatchAt<CharT>(longtext, shorttext, (longtext.size() + 3) / 4, hm1);
  bool has2 = halfMatchAt<CharT>(longtext, shorttext, (longtext.size() + 1) / 2, hm2);
  if (!has1 && !has2)
    return false;
  const View* hm = hm1;
  if (!has1) {
    hm = hm2;
  } else if (has2) {
    // The longer common part wins, and a tie goes to the second seed.
    hm = hm1[4].size() > hm2[4].size() ? hm1 : hm2;
  }
  if (firstLonger) {
    parts[0] = hm[0], parts[1] = hm[1], parts[2] = hm[2], parts[3] = hm[3];
  } else {
    parts[0] = hm[2], parts[1] = hm[3], parts[2] = hm[0], parts[3] = hm[1];
  }
  parts[4] = hm[4];
  return true;
}

std::vector<Diff> ToUtf8(const BasicDiffs<char32_t>& diffs) {
  std::vector<Diff> out;
  out.reserve(diffs.size());
  for (const BasicDiff<char32_t>& d : diffs)
    out.push_back({d.op, EncodeUtf8(d.text)});
  return out;
}

// The bytes are ASCII, hence valid UTF-8 already, and are copied as they are.
std::vector<Diff> ToUtf8(const BasicDiffs<char>& diffs) {
  std::vector<Diff> out;
  out.reserve(diffs.size());
  for (const BasicDiff<char>& d : diffs)
    out.push_back({d.op, d.text});
  return out;
}

// The templates are defined here and not in the header, so each character type other files use has
// to be instantiated explicitly.
#define KEDO_DMP_INSTANTIATE(CharT)                                                             \
  template BasicDiffs<CharT> DiffMain<CharT>(const DiffMatchPatch&, BasicView<CharT>,           \
                                             BasicView<CharT>, bool, Deadline);                 \
  template BasicDiffs<CharT> DiffBisect<CharT>(const DiffMatchPatch&, BasicView<CharT>,         \
                                               BasicView<CharT>, Deadline);                     \
  template bool DiffHalfMatch<CharT>(const DiffMatchPatch&, BasicView<CharT>, BasicView<CharT>, \
                                     BasicView<CharT>[5]);
KEDO_DMP_INSTANTIATE(char)
KEDO_DMP_INSTANTIATE(char32_t)
#undef KEDO_DMP_INSTANTIATE

}  // namespace kedo::dmp::internal
