// Clean-up passes over a diff: merging, semantic clean-up with boundary shifting, efficiency.
#include <algorithm>

#include "dmp/internal.h"

namespace kedo::dmp::internal {

namespace {

bool isAlphaNumeric(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The white space of the ECMAScript \s class.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Three texts read as one, without joining them.
template <class CharT>
class Joined {
 public:
  using View = BasicView<CharT>;
  Joined(View a, View b, View c) : a_(a), b_(b), c_(c) {}

  size_t size() const { return a_.size() + b_.size() + c_.size(); }
  CharT operator[](size_t i) const {
    if (i < a_.size())
      return a_[i];
    i -= a_.size();
    return i < b_.size() ? b_[i] : c_[i - b_.size()];
  }
  // The characters [from, to).
  BasicText<CharT> Slice(size_t from, size_t to) const {
    BasicText<CharT> out;
    out.reserve(to - from);
    size_t base = 0;
    for (View piece : {a_, b_, c_}) {
      size_t lo = std::max(from, base);
      size_t hi = std::min(to, base + piece.size());
      if (lo < hi)
        out.append(piece.substr(lo - base, hi - lo));
      base += piece.size();
    }
    return out;
  }

 private:
  View a_, b_, c_;
};

// text[from, to) ends with "\n\n" or "\n\r\n".
template <class Chars>
bool endsWithBlankLine(const Chars& text, size_t from, size_t to) {
  size_t n = to - from;
  if (n < 2 || text[to - 1] != U'\n')
    return false;
  if (text[to - 2] == U'\n')
    return true;
  return n >= 3 && text[to - 2] == U'\r' && text[to - 3] == U'\n';
}

// text[from, to) starts with "\r?\n\r?\n".
template <class Chars>
bool startsWithBlankLine(const Chars& text, size_t from, size_t to) {
  size_t i = from;
  for (int k = 0; k < 2; ++k) {
    if (i < to && text[i] == U'\r')
      ++i;
    if (i >= to || text[i] != U'\n')
      return false;
    ++i;
  }
  return true;
}

// How well the boundary between text[from, mid) and text[mid, to) falls on a natural break:
// 6 at an end of the text, 5 at a blank line, 4 at a line break, 3 at the end of a sentence,
// 2 at white space, 1 at other punctuation, 0 inside a word.
template <class Chars>
int semanticScore(const Chars& text, size_t from, size_t mid, size_t to) {
  if (from == mid || mid == to)
    return 6;
  char32_t char1 = text[mid - 1];
  char32_t char2 = text[mid];
  bool nonAlphaNumeric1 = !isAlphaNumeric(char1);
  bool nonAlphaNumeric2 = !isAlphaNumeric(char2);
  bool whitespace1 = nonAlphaNumeric1 && isSpace(char1);
  bool whitespace2 = nonAlphaNumeric2 && isSpace(char2);
  bool lineBreak1 = whitespace1 && (char1 == U'\r' || char1 == U'\n');
  bool lineBreak2 = whitespace2 && (char2 == U'\r' || char2 == U'\n');
  bool blankLine1 = lineBreak1 && endsWithBlankLine(text, from, mid);
  bool blankLine2 = lineBreak2 && startsWithBlankLine(text, mid, to);
  if (blankLine1 || blankLine2)
    return 5;
  if (lineBreak1 || lineBreak2)
    return 4;
  if (nonAlphaNumeric1 && !whitespace1 && whitespace2)
    return 3;
  if (whitespace1 || whitespace2)
    return 2;
  if (nonAlphaNumeric1 || nonAlphaNumeric2)
    return 1;
  return 0;
}

template <class CharT>
bool endsWith(BasicView<CharT> text, BasicView<CharT> suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template <class CharT>
bool startsWith(BasicView<CharT> text, BasicView<CharT> prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The stack of equality indices kept by the clean-up passes. Its depth may drop below zero when an
// equality is folded while only one is stacked; later pushes and reads then use slots below zero
// and the pass restarts from the beginning until the depth is positive again. Keeping this exactly
// makes the passes pick the same equalities as the published algorithm.
class EqualityStack {
 public:
  void Push(size_t index) {
    slot(depth_) = index;
    ++depth_;
  }
  size_t Top() { return slot(depth_ - 1); }
  void Drop() { --depth_; }
  void Clear() { depth_ = 0; }
  // Where the scan resumes after a fold: the equality on top, or -1 to start over.
  ptrdiff_t Resume() { return depth_ > 0 ? static_cast<ptrdiff_t>(Top()) : -1; }

 private:
  size_t& slot(ptrdiff_t i) {
    std::vector<size_t>& side = i >= 0 ? above_ : below_;
    size_t at = static_cast<size_t>(i >= 0 ? i : -i - 1);
    if (side.size() <= at)
      side.resize(at + 1);
    return side[at];
  }

  std::vector<size_t> above_, below_;
  ptrdiff_t depth_ = 0;
};

}  // namespace

template <class CharT>
void DiffCleanupMerge(BasicDiffs<CharT>& diffs) {
  using Str = BasicText<CharT>;
  using DiffT = BasicDiff<CharT>;
  using Diffs = BasicDiffs<CharT>;
  // Join each run of edits into at most one delete and one insert, moving their common prefix and
  // suffix into the neighbouring equalities, and join adjacent equalities.
  Diffs out;
  out.reserve(diffs.size() + 1);
  size_t runStart = 0;
  size_t countDelete = 0, countInsert = 0;
  Str textDelete, textInsert;
  const size_t n = diffs.size();
  for (size_t pointer = 0; pointer <= n; ++pointer) {
    if (pointer < n && diffs[pointer].op != Operation::kEqual) {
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
    // An equality, or the empty one past the end.
    DiffT equal = pointer < n ? std::move(diffs[pointer]) : DiffT{Operation::kEqual, Str()};
    if (countDelete + countInsert > 1) {
      if (countDelete != 0 && countInsert != 0) {
        size_t common = CommonPrefix<CharT>(textInsert, textDelete);
        if (common != 0) {
          if (!out.empty() && out.back().op == Operation::kEqual) {
            out.back().text.append(textInsert, 0, common);
          } else {
            out.insert(out.begin(), DiffT{Operation::kEqual, textInsert.substr(0, common)});
          }
          textInsert.erase(0, common);
          textDelete.erase(0, common);
        }
        common = CommonSuffix<CharT>(textInsert, textDelete);
        if (common != 0) {
          equal.text.insert(0, textInsert, textInsert.size() - common, common);
          textInsert.resize(textInsert.size() - common);
          textDelete.resize(textDelete.size() - common);
        }
      }
      if (!textDelete.empty())
        out.push_back({Operation::kDelete, std::move(textDelete)});
      if (!textInsert.empty())
        out.push_back({Operation::kInsert, std::move(textInsert)});
      out.push_back(std::move(equal));
    } else {
      if (countDelete + countInsert == 1)
        out.push_back(std::move(diffs[runStart]));
      if (countDelete + countInsert == 0 && !out.empty() && out.back().op == Operation::kEqual) {
        out.back().text += equal.text;
      } else {
        out.push_back(std::move(equal));
      }
    }
    countDelete = countInsert = 0;
    textDelete.clear();
    textInsert.clear();
  }
  if (!out.empty() && out.back().text.empty())
    out.pop_back();
  diffs = std::move(out);

  // Slide single edits surrounded by equalities to the left or right when that removes one of the
  // equalities: A<ins>BA</ins>C becomes <ins>AB</ins>AC.
  bool changes = false;
  for (size_t pointer = 1; pointer + 1 < diffs.size(); ++pointer) {
    if (diffs[pointer - 1].op != Operation::kEqual || diffs[pointer + 1].op != Operation::kEqual) {
      continue;
    }
    Str& prev = diffs[pointer - 1].text;
    Str& edit = diffs[pointer].text;
    Str& next = diffs[pointer + 1].text;
    if (endsWith<CharT>(edit, prev)) {
      edit.resize(edit.size() - prev.size());
      edit.insert(0, prev);
      next.insert(0, prev);
      diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer) - 1);
      changes = true;
    } else if (startsWith<CharT>(edit, next)) {
      prev += next;
      edit.erase(0, next.size());
      edit += next;
      diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer) + 1);
      changes = true;
    }
  }
  if (changes)
    DiffCleanupMerge<CharT>(diffs);
}

template <class CharT>
void DiffCleanupSemantic(BasicDiffs<CharT>& diffs) {
  using Str = BasicText<CharT>;
  using DiffT = BasicDiff<CharT>;
  bool changes = false;
  EqualityStack equalities;
  ptrdiff_t lastEquality = -1;  // index of the last equality, -1 when none
  size_t insertions1 = 0, deletions1 = 0, insertions2 = 0, deletions2 = 0;
  for (ptrdiff_t pointer = 0; pointer < static_cast<ptrdiff_t>(diffs.size()); ++pointer) {
    DiffT& d = diffs[static_cast<size_t>(pointer)];
    if (d.op == Operation::kEqual) {
      equalities.Push(static_cast<size_t>(pointer));
      insertions1 = insertions2;
      deletions1 = deletions2;
      insertions2 = deletions2 = 0;
      lastEquality = pointer;
      continue;
    }
    if (d.op == Operation::kInsert) {
      insertions2 += d.text.size();
    } else {
      deletions2 += d.text.size();
    }
    // An equality no longer than the edits on both sides of it is better folded into them.
    if (lastEquality >= 0) {
      size_t len = diffs[static_cast<size_t>(lastEquality)].text.size();
      if (len != 0 && len <= std::max(insertions1, deletions1) &&
          len <= std::max(insertions2, deletions2)) {
        size_t at = equalities.Top();
        Str copy = diffs[at].text;
        diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(at), DiffT{Operation::kDelete, copy});
        diffs[at + 1].op = Operation::kInsert;
        equalities.Drop();
        equalities.Drop();
        pointer = equalities.Resume();
        insertions1 = deletions1 = insertions2 = deletions2 = 0;
        lastEquality = -1;
        changes = true;
      }
    }
  }
  if (changes)
    DiffCleanupMerge<CharT>(diffs);
  DiffCleanupSemanticLossless<CharT>(diffs);

  // Where a deletion and an insertion overlap by at least half of either, keep the overlap as an
  // equality: <del>abcxxx</del><ins>xxxdef</ins> becomes <del>abc</del>xxx<ins>def</ins>.
  for (size_t pointer = 1; pointer < diffs.size(); ++pointer) {
    if (diffs[pointer - 1].op != Operation::kDelete || diffs[pointer].op != Operation::kInsert) {
      continue;
    }
    Str deletion = diffs[pointer - 1].text;
    Str insertion = diffs[pointer].text;
    size_t overlap1 = CommonOverlap<CharT>(deletion, insertion);
    size_t overlap2 = CommonOverlap<CharT>(insertion, deletion);
    if (overlap1 >= overlap2) {
      if (overlap1 * 2 >= deletion.size() || overlap1 * 2 >= insertion.size()) {
        diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(pointer),
                     DiffT{Operation::kEqual, insertion.substr(0, overlap1)});
        diffs[pointer - 1].text = deletion.substr(0, deletion.size() - overlap1);
        diffs[pointer + 1].text = insertion.substr(overlap1);
        ++pointer;
      }
    } else if (overlap2 * 2 >= deletion.size() || overlap2 * 2 >= insertion.size()) {
      diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(pointer),
                   DiffT{Operation::kEqual, deletion.substr(0, overlap2)});
      diffs[pointer - 1] = {Operation::kInsert, insertion.substr(0, insertion.size() - overlap2)};
      diffs[pointer + 1] = {Operation::kDelete, deletion.substr(overlap2)};
      ++pointer;
    }
    ++pointer;
  }
}

template <class CharT>
void DiffCleanupSemanticLossless(BasicDiffs<CharT>& diffs) {
  using Str = BasicText<CharT>;
  // Slide each single edit between two equalities to the position where its edges fall on the
  // most natural boundaries.
  for (size_t pointer = 1; pointer + 1 < diffs.size(); ++pointer) {
    if (diffs[pointer - 1].op != Operation::kEqual || diffs[pointer + 1].op != Operation::kEqual) {
      continue;
    }
    const size_t len1 = diffs[pointer - 1].text.size();
    const size_t lenEdit = diffs[pointer].text.size();
    // Every candidate is a window of the same length over the three texts joined.
    const Joined<CharT> all{diffs[pointer - 1].text, diffs[pointer].text, diffs[pointer + 1].text};
    const size_t total = all.size();

    // First shift the edit left as far as it goes.
    size_t at = len1 - CommonSuffix<CharT>(diffs[pointer - 1].text, diffs[pointer].text);
    size_t best = at;
    int bestScore =
        semanticScore(all, 0, at, at + lenEdit) + semanticScore(all, at, at + lenEdit, total);
    // Then step right, keeping the best (rightmost on a tie) position.
    // An empty edit (which the line pass can leave behind) stays where it is.
    while (lenEdit > 0 && at + lenEdit < total && all[at] == all[at + lenEdit]) {
      ++at;
      int score =
          semanticScore(all, 0, at, at + lenEdit) + semanticScore(all, at, at + lenEdit, total);
      if (score >= bestScore) {
        bestScore = score;
        best = at;
      }
    }
    if (best == len1)
      continue;
    // Take the new texts out before changing any of the three.
    Str edit = all.Slice(best, best + lenEdit);
    Str& equality1 = diffs[pointer - 1].text;
    Str& equality2 = diffs[pointer + 1].text;
    if (best < len1) {
      equality2.insert(0, all.Slice(best + lenEdit, len1 + lenEdit));
      equality1.resize(best);
    } else {
      equality1 += all.Slice(len1, best);
      equality2.erase(0, best - len1);
    }
    diffs[pointer].text = std::move(edit);
    if (equality1.empty()) {
      diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer) - 1);
      --pointer;
    }
    if (diffs[pointer + 1].text.empty()) {
      diffs.erase(diffs.begin() + static_cast<ptrdiff_t>(pointer) + 1);
      --pointer;
    }
  }
}

template <class CharT>
void DiffCleanupEfficiency(BasicDiffs<CharT>& diffs, int editCost) {
  using Str = BasicText<CharT>;
  using DiffT = BasicDiff<CharT>;
  bool changes = false;
  EqualityStack equalities;
  ptrdiff_t lastEquality = -1;
  // Whether there is an insertion or deletion before or after the last equality.
  bool preIns = false, preDel = false, postIns = false, postDel = false;
  const size_t cost = editCost < 0 ? 0 : static_cast<size_t>(editCost);
  for (ptrdiff_t pointer = 0; pointer < static_cast<ptrdiff_t>(diffs.size()); ++pointer) {
    DiffT& d = diffs[static_cast<size_t>(pointer)];
    if (d.op == Operation::kEqual) {
      if (d.text.size() < cost && (postIns || postDel)) {
        equalities.Push(static_cast<size_t>(pointer));
        preIns = postIns;
        preDel = postDel;
        lastEquality = pointer;
      } else {
        equalities.Clear();
        lastEquality = -1;
      }
      postIns = postDel = false;
      continue;
    }
    if (d.op == Operation::kDelete) {
      postDel = true;
    } else {
      postIns = true;
    }
    // Fold a short equality that sits between edits into them when that saves edits:
    // <ins>A</ins><del>B</del>XY<ins>C</ins><del>D</del> and <ins>A</ins>X<ins>C</ins><del>D</del>.
    if (lastEquality < 0)
      continue;
    size_t len = diffs[static_cast<size_t>(lastEquality)].text.size();
    int sides = preIns + preDel + postIns + postDel;
    if (len == 0 || !((preIns && preDel && postIns && postDel) || (len * 2 < cost && sides == 3))) {
      continue;
    }
    size_t at = equalities.Top();
    Str copy = diffs[at].text;
    diffs.insert(diffs.begin() + static_cast<ptrdiff_t>(at), DiffT{Operation::kDelete, copy});
    diffs[at + 1].op = Operation::kInsert;
    equalities.Drop();
    lastEquality = -1;
    if (preIns && preDel) {
      // No change could affect an earlier equality.
      postIns = postDel = true;
      equalities.Clear();
    } else {
      equalities.Drop();
      pointer = equalities.Resume();
      postIns = postDel = false;
    }
    changes = true;
  }
  if (changes)
    DiffCleanupMerge<CharT>(diffs);
}

#define KEDO_DMP_INSTANTIATE(CharT)                                     \
  template void DiffCleanupMerge<CharT>(BasicDiffs<CharT>&);            \
  template void DiffCleanupSemantic<CharT>(BasicDiffs<CharT>&);         \
  template void DiffCleanupSemanticLossless<CharT>(BasicDiffs<CharT>&); \
  template void DiffCleanupEfficiency<CharT>(BasicDiffs<CharT>&, int);
KEDO_DMP_INSTANTIATE(char)
KEDO_DMP_INSTANTIATE(char32_t)
#undef KEDO_DMP_INSTANTIATE

}  // namespace kedo::dmp::internal
