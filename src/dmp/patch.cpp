// Patch making: hunks with unique context, and their textual form.
#include <algorithm>

#include "base/hex.h"
#include "dmp/internal.h"

namespace kedo::dmp {

namespace {

// The characters encodeURI leaves alone, plus the space, which the patch text keeps as it is.
bool keptAsIs(unsigned char c) {
  // Builds patches from two texts and prints them. The public methods fix the deadline first, then
  // run on the raw bytes when both texts are ASCII and on decoded code points otherwise. The inner
  // PatchMake walks the diffs once, gathers nearby edits into a hunk, and closes it at a long
  // equality or at the end. PatchAddContext then pads each hunk from a text in which the earlier
  // hunks are already applied. ToString turns the zero-based positions into the printed header and
  // encodes the text byte by byte.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case ' ':
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
    case ';':
    case '/':
    case '?':
    case ':':
    case '@':
    case '&':
    case '=':
    case '+':
    case '$':
    case ',':
    case '#':
      return true;
    default:
      return false;
  }
}

// Works on UTF-8 bytes, so "é" becomes %C3%A9. A newline becomes %0A, which keeps each diff on one
// line, and the percent sign itself becomes %25, so an escape cannot be confused with text.
void appendEncoded(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative.
    auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHex(out, c, HexCase::kUpper);
    }
  }
}

// Positions are zero-based inside and printed from 1, except for an empty range, which keeps the
// plain value. Start 5 prints as "5,0" for length 0, "6" for length 1 and "6,3" for length 3.
void appendCoords(std::string& out, int64_t start, int64_t length) {
  if (length == 0) {
    out += std::to_string(start);
    out += ",0";
  } else if (length == 1) {
    out += std::to_string(start + 1);
  } else {
    out += std::to_string(start + 1);
    out += ',';
    out += std::to_string(length);
  }
}

}  // namespace

std::string Patch::ToString() const {
  std::string out = "@@ -";
  appendCoords(out, start1, length1);
  out += " +";
  appendCoords(out, start2, length2);
  out += " @@\n";
  for (const Diff& d : diffs) {
    switch (d.op) {
      case Operation::kInsert:
        out.push_back('+');
        break;
      case Operation::kDelete:
        out.push_back('-');
        break;
      case Operation::kEqual:
        out.push_back(' ');
        break;
    }
    appendEncoded(out, d.text);
    out.push_back('\n');
  }
  return out;
}

std::string DiffMatchPatch::PatchToText(const std::vector<Patch>& patches) {
  std::string out;
  for (const Patch& p : patches)
    out += p.ToString();
  return out;
}

std::vector<Diff> DiffMatchPatch::DiffMain(std::string_view text1, std::string_view text2,
                                           bool checklines) const {
  // Taken before decoding, so the time spent on that counts against the limit.
  internal::Deadline deadline = internal::DeadlineFor(*this);
  // Both texts must qualify, since the engine compares two texts of one character type.
  if (internal::IsAscii(text1) && internal::IsAscii(text2)) {
    // Every byte is a character: diff the bytes where they are.
    return internal::ToUtf8(internal::DiffMain<char>(*this, text1, text2, checklines, deadline));
  }
  // The engine works on views, so these strings have to live until the result is converted.
  internal::Text t1 = internal::DecodeUtf8(text1);
  internal::Text t2 = internal::DecodeUtf8(text2);
  return internal::ToUtf8(internal::DiffMain(*this, t1, t2, checklines, deadline));
}

namespace {

template <class CharT>
std::vector<Patch> patchMake(const DiffMatchPatch& dmp, internal::BasicView<CharT> text1,
                             internal::BasicView<CharT> text2, internal::Deadline deadline) {
  internal::BasicDiffs<CharT> diffs = internal::DiffMain<CharT>(dmp, text1, text2, true, deadline);
  // With two edits or fewer the clean-up passes are skipped.
  if (diffs.size() > 2) {
    internal::DiffCleanupSemantic(diffs);
    internal::DiffCleanupEfficiency(diffs, dmp.DiffEditCost);
  }
  std::vector<Patch> out;
  // The engine's patches are converted one by one: the texts become UTF-8, while positions and
  // lengths stay in characters.
  for (const internal::BasicPatch<CharT>& p :
       internal::PatchMake<CharT>(dmp, text1, text2, diffs)) {
    out.push_back({internal::ToUtf8(p.diffs), p.start1, p.start2, p.length1, p.length2});
  }
  return out;
}

}  // namespace

std::vector<Patch> DiffMatchPatch::PatchMake(std::string_view text1, std::string_view text2) const {
  internal::Deadline deadline = internal::DeadlineFor(*this);
  if (internal::IsAscii(text1) && internal::IsAscii(text2)) {
    return patchMake<char>(*this, text1, text2, deadline);
  }
  internal::Text t1 = internal::DecodeUtf8(text1);
  internal::Text t2 = internal::DecodeUtf8(text2);
  return patchMake<char32_t>(*this, t1, t2, deadline);
}

namespace internal {

template <class CharT>
BasicText<CharT> BasicSplitText<CharT>::Slice(size_t from, size_t to) const {
  using Str = BasicText<CharT>;
  // Only the upper end needs clamping; a from past the end is caught by the next test.
  to = std::min(to, size());
  Str out;
  if (from >= to)
    return out;
  out.reserve(to - from);
  if (from < head.size())
    out.append(head.substr(from, std::min(to, head.size()) - from));
  if (to > head.size()) {
    // With head "abc" and tail "de", Slice(2, 5) takes "c" and then 2 characters from tail offset
    // 0. Slice(4, 5) skips the head and takes "e" from offset 1.
    size_t tailFrom = from > head.size() ? from - head.size() : 0;
    out.append(tail.substr(tailFrom, to - head.size() - tailFrom));
  }
  return out;
}

// One count runs through all three searches, so one hit in the head and one across the seam
// already make a repeat.
template <class CharT>
bool BasicSplitText<CharT>::Repeats(BasicView<CharT> pattern) const {
  using Str = BasicText<CharT>;
  using View = BasicView<CharT>;
  const size_t m = pattern.size();
  // An empty pattern fits at size() + 1 positions, so one character is enough for two.
  if (m == 0)
    return size() >= 1;
  int found = 0;
  // Occurrences inside the head, inside the tail, and across the seam.
  for (View piece : {head, tail}) {
    // Continuing at at + 1 counts overlapping hits, so "aa" occurs twice in "aaa".
    for (size_t at = Find<CharT>(piece, pattern); at != View::npos;
         at = Find<CharT>(piece, pattern, at + 1)) {
      if (++found >= 2)
        return true;
    }
  }
  // A single character cannot lie across the seam, and neither can anything when one piece is
  // empty.
  if (m >= 2 && !head.empty() && !tail.empty()) {
    // Takes at most m - 1 characters from each side, too few for a match to lie wholly in one of
    // them. With head "xab", tail "cy" and pattern "abc", the seam is "abcy", lastStart is 2, and
    // the hit at 0 counts.
    size_t from = head.size() > m - 1 ? head.size() - (m - 1) : 0;
    Str seam = Slice(from, head.size() + m - 1);
    // Only matches that start in the head part and end in the tail part are new here.
    size_t lastStart = head.size() - from;  // exclusive
    for (size_t at = Find<CharT>(seam, pattern); at != View::npos && at < lastStart;
         at = Find<CharT>(seam, pattern, at + 1)) {
      if (at + m > lastStart && ++found >= 2)
        return true;
    }
  }
  return false;
}

template <class CharT>
void PatchAddContext(const DiffMatchPatch& dmp, BasicPatch<CharT>& patch,
                     const BasicSplitText<CharT>& text) {
  using Str = BasicText<CharT>;
  if (text.size() == 0)
    return;
  const int64_t margin = dmp.PatchMargin;
  // Positions near either end can fall outside the text once padding is added, even below 0, so
  // each one is clamped before it becomes unsigned.
  const auto clamp = [&](int64_t i) {
    return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(text.size())));
  };
  // The earlier hunks are already applied to this text, so the hunk sits at start2, but its own
  // edits are not, so it still spans length1 characters.
  Str pattern = text.Slice(clamp(patch.start2), clamp(patch.start2 + patch.length1));
  int64_t padding = 0;
  // Grow the context until the pattern is unique, but not past what a match could use. A margin
  // that is not positive would never grow it, so it stops there.
  while (margin > 0 && static_cast<int64_t>(pattern.size()) < dmp.MatchMaxBits - margin - margin &&
         text.Repeats(pattern)) {
    // Grows by one margin on both sides per round. With a margin of 4 and MatchMaxBits 32, it goes
    // on only while the pattern is shorter than 24 characters.
    padding += margin;
    pattern =
        text.Slice(clamp(patch.start2 - padding), clamp(patch.start2 + patch.length1 + padding));
  }
  // One more margin is added in every case, so a hunk that was unique at once gets context too.
  padding += margin;
  Str prefix = text.Slice(clamp(patch.start2 - padding), clamp(patch.start2));
  Str suffix = text.Slice(clamp(patch.start2 + patch.length1),
                          clamp(patch.start2 + patch.length1 + padding));
  // Measured here because the strings are moved into the patch next.
  const auto prefixLength = static_cast<int64_t>(prefix.size());
  const auto suffixLength = static_cast<int64_t>(suffix.size());
  if (!prefix.empty())
    patch.diffs.insert(patch.diffs.begin(), {Operation::kEqual, std::move(prefix)});
  if (!suffix.empty())
    patch.diffs.push_back({Operation::kEqual, std::move(suffix)});
  // Only the prefix moves the starts back. Both sides add to both lengths, because context is text
  // the two versions share.
  patch.start1 -= prefixLength;
  patch.start2 -= prefixLength;
  patch.length1 += prefixLength + suffixLength;
  patch.length2 += prefixLength + suffixLength;
}

template <class CharT>
std::vector<BasicPatch<CharT>> PatchMake(const DiffMatchPatch& dmp, BasicView<CharT> text1,
                                         BasicView<CharT> text2, const BasicDiffs<CharT>& diffs) {
  using PatchT = BasicPatch<CharT>;
  using Split = BasicSplitText<CharT>;
  std::vector<PatchT> patches;
  if (diffs.empty())
    return patches;
  // The text a hunk's context is taken from is text2 up to the end of the previous hunk followed
  // by the rest of text1.
  Split prepatch{text1, {}};
  // A negative margin counts as 0, which keeps the conversion to an unsigned size from wrapping.
  const auto margin = static_cast<size_t>(std::max(dmp.PatchMargin, 0));
  PatchT patch;
  int64_t count1 = 0, count2 = 0;  // positions in the pre- and post-patch texts
  size_t consumed1 = 0;            // characters of text1 passed so far
  for (size_t x = 0; x < diffs.size(); ++x) {
    const BasicDiff<CharT>& d = diffs[x];
    const auto length = static_cast<int64_t>(d.text.size());
    // The counters have not yet moved past this diff, so they give the position where it begins.
    if (patch.diffs.empty() && d.op != Operation::kEqual) {
      // A new hunk starts here.
      patch.start1 = count1;
      patch.start2 = count2;
    }
    switch (d.op) {
      case Operation::kInsert:
        patch.diffs.push_back(d);
        patch.length2 += length;
        break;
      case Operation::kDelete:
        patch.length1 += length;
        patch.diffs.push_back(d);
        break;
      case Operation::kEqual:
        // With a margin of 4, an equality of up to 8 characters stays inside the hunk and one of 9
        // ends it. The last diff is not taken in, because PatchAddContext supplies the trailing
        // context.
        if (d.text.size() <= 2 * margin && !patch.diffs.empty() && x + 1 != diffs.size()) {
          // A small equality inside a hunk.
          patch.diffs.push_back(d);
          patch.length1 += length;
          patch.length2 += length;
        } else if (d.text.size() >= 2 * margin && !patch.diffs.empty()) {
          // A large equality ends the hunk.
          PatchAddContext<CharT>(dmp, patch, prepatch);
          patches.push_back(std::move(patch));
          // A moved-from patch has no dependable content; the next hunk needs an empty list and
          // zero lengths.
          patch = PatchT();
          // Uses the counters before this equality is added: text2 up to the end of the hunk, then
          // text1 from the equality on.
          prepatch = Split{text2.substr(0, static_cast<size_t>(count2)), text1.substr(consumed1)};
          // Later hunks are placed in the text with the earlier ones applied, so start1 counts
          // from there too. consumed1 is kept apart, as it must stay a true index into text1.
          count1 = count2;
        }
        break;
    }
    // Deletes and equalities use up text1, inserts and equalities text2. This comes after the
    // switch, which needs the positions in front of the diff.
    if (d.op != Operation::kInsert) {
      count1 += length;
      consumed1 += d.text.size();
    }
    if (d.op != Operation::kDelete)
      count2 += length;
  }
  // Closes a hunk still open at the end, such as one followed by an equality too short to end it.
  if (!patch.diffs.empty()) {
    PatchAddContext<CharT>(dmp, patch, prepatch);
    patches.push_back(std::move(patch));
  }
  return patches;
}

// CharT names a type, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KEDO_DMP_INSTANTIATE(CharT)                                               \
  template struct BasicSplitText<CharT>;                                          \
  template void PatchAddContext<CharT>(const DiffMatchPatch&, BasicPatch<CharT>&, \
                                       const BasicSplitText<CharT>&);             \
  template std::vector<BasicPatch<CharT>> PatchMake<CharT>(                       \
      const DiffMatchPatch&, BasicView<CharT>, BasicView<CharT>, const BasicDiffs<CharT>&);
// The two character types the public methods choose between.
KEDO_DMP_INSTANTIATE(char)
KEDO_DMP_INSTANTIATE(char32_t)
#undef KEDO_DMP_INSTANTIATE
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace internal

}  // namespace kedo::dmp
