// Patch making: hunks with unique context, and their textual form.
#include <algorithm>

#include "dmp/internal.h"

namespace kedo::dmp {

namespace {

// The characters encodeURI leaves alone, plus the space, which the patch text keeps as it is.
bool keptAsIs(unsigned char c) {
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

void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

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
  internal::Deadline deadline = internal::DeadlineFor(*this);
  internal::Text t1 = internal::DecodeUtf8(text1);
  internal::Text t2 = internal::DecodeUtf8(text2);
  return internal::ToUtf8(internal::DiffMain(*this, t1, t2, checklines, deadline));
}

std::vector<Patch> DiffMatchPatch::PatchMake(std::string_view text1, std::string_view text2) const {
  internal::Deadline deadline = internal::DeadlineFor(*this);
  internal::Text t1 = internal::DecodeUtf8(text1);
  internal::Text t2 = internal::DecodeUtf8(text2);
  internal::UDiffs diffs = internal::DiffMain(*this, t1, t2, true, deadline);
  if (diffs.size() > 2) {
    internal::DiffCleanupSemantic(diffs);
    internal::DiffCleanupEfficiency(diffs, DiffEditCost);
  }
  std::vector<Patch> out;
  for (const internal::UPatch& p : internal::PatchMake(*this, t1, t2, diffs)) {
    out.push_back({internal::ToUtf8(p.diffs), p.start1, p.start2, p.length1, p.length2});
  }
  return out;
}

namespace internal {

Text SplitText::Slice(size_t from, size_t to) const {
  to = std::min(to, size());
  Text out;
  if (from >= to)
    return out;
  out.reserve(to - from);
  if (from < head.size())
    out.append(head.substr(from, std::min(to, head.size()) - from));
  if (to > head.size()) {
    size_t tailFrom = from > head.size() ? from - head.size() : 0;
    out.append(tail.substr(tailFrom, to - head.size() - tailFrom));
  }
  return out;
}

bool SplitText::Repeats(TextView pattern) const {
  const size_t m = pattern.size();
  if (m == 0)
    return size() >= 1;
  int found = 0;
  // Occurrences inside the head, inside the tail, and across the seam.
  for (TextView piece : {head, tail}) {
    for (size_t at = Find(piece, pattern); at != TextView::npos;
         at = Find(piece, pattern, at + 1)) {
      if (++found >= 2)
        return true;
    }
  }
  if (m >= 2 && !head.empty() && !tail.empty()) {
    size_t from = head.size() > m - 1 ? head.size() - (m - 1) : 0;
    Text seam = Slice(from, head.size() + m - 1);
    // Only matches that start in the head part and end in the tail part are new here.
    size_t lastStart = head.size() - from;  // exclusive
    for (size_t at = Find(seam, pattern); at != TextView::npos && at < lastStart;
         at = Find(seam, pattern, at + 1)) {
      if (at + m > lastStart && ++found >= 2)
        return true;
    }
  }
  return false;
}

void PatchAddContext(const DiffMatchPatch& dmp, UPatch& patch, const SplitText& text) {
  if (text.size() == 0)
    return;
  const int64_t margin = dmp.PatchMargin;
  const auto clamp = [&](int64_t i) {
    return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(text.size())));
  };
  Text pattern = text.Slice(clamp(patch.start2), clamp(patch.start2 + patch.length1));
  int64_t padding = 0;
  // Grow the context until the pattern is unique, but not past what a match could use.
  while (text.Repeats(pattern) &&
         static_cast<int64_t>(pattern.size()) < dmp.MatchMaxBits - margin - margin) {
    padding += margin;
    pattern =
        text.Slice(clamp(patch.start2 - padding), clamp(patch.start2 + patch.length1 + padding));
  }
  padding += margin;
  Text prefix = text.Slice(clamp(patch.start2 - padding), clamp(patch.start2));
  Text suffix = text.Slice(clamp(patch.start2 + patch.length1),
                           clamp(patch.start2 + patch.length1 + padding));
  const auto prefixLength = static_cast<int64_t>(prefix.size());
  const auto suffixLength = static_cast<int64_t>(suffix.size());
  if (!prefix.empty())
    patch.diffs.insert(patch.diffs.begin(), {Operation::kEqual, std::move(prefix)});
  if (!suffix.empty())
    patch.diffs.push_back({Operation::kEqual, std::move(suffix)});
  patch.start1 -= prefixLength;
  patch.start2 -= prefixLength;
  patch.length1 += prefixLength + suffixLength;
  patch.length2 += prefixLength + suffixLength;
}

std::vector<UPatch> PatchMake(const DiffMatchPatch& dmp, TextView text1, TextView text2,
                              const UDiffs& diffs) {
  std::vector<UPatch> patches;
  if (diffs.empty())
    return patches;
  // The text a hunk's context is taken from is text2 up to the end of the previous hunk followed
  // by the rest of text1.
  SplitText prepatch{text1, {}};
  const auto margin = static_cast<size_t>(std::max(dmp.PatchMargin, 0));
  UPatch patch;
  int64_t count1 = 0, count2 = 0;  // positions in the pre- and post-patch texts
  size_t consumed1 = 0;            // characters of text1 passed so far
  for (size_t x = 0; x < diffs.size(); ++x) {
    const UDiff& d = diffs[x];
    const auto length = static_cast<int64_t>(d.text.size());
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
        if (d.text.size() <= 2 * margin && !patch.diffs.empty() && x + 1 != diffs.size()) {
          // A small equality inside a hunk.
          patch.diffs.push_back(d);
          patch.length1 += length;
          patch.length2 += length;
        } else if (d.text.size() >= 2 * margin && !patch.diffs.empty()) {
          // A large equality ends the hunk.
          PatchAddContext(dmp, patch, prepatch);
          patches.push_back(std::move(patch));
          patch = UPatch();
          prepatch =
              SplitText{text2.substr(0, static_cast<size_t>(count2)), text1.substr(consumed1)};
          count1 = count2;
        }
        break;
    }
    if (d.op != Operation::kInsert) {
      count1 += length;
      consumed1 += d.text.size();
    }
    if (d.op != Operation::kDelete)
      count2 += length;
  }
  if (!patch.diffs.empty()) {
    PatchAddContext(dmp, patch, prepatch);
    patches.push_back(std::move(patch));
  }
  return patches;
}

}  // namespace internal

}  // namespace kedo::dmp
