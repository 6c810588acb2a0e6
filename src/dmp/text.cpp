// UTF-8 conversion and the string searches the diff is built on.
#include <algorithm>
#include <array>
#include <cstring>

#include "dmp/internal.h"

namespace kedo::dmp::internal {

namespace {

// Converts text between UTF-8 bytes and code points and finds matches, common ends and overlaps in
// it. The conversions swap malformed bytes for a replacement character on the way in, so invalid
// input does not survive a round trip byte for byte. The searches are templates that work on bytes
// or on code points, and count lengths and positions in elements of that type. They share no
// state; the overlap search is built on Find.
constexpr char32_t kReplacement = 0xFFFD;
constexpr size_t kChunk = 64;

// Comparing raw bytes is enough because neither character type used here has padding or two forms
// of one value; n counts elements, not bytes.
template <class CharT>
bool sameChunk(const CharT* a, const CharT* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(CharT)) == 0;
}

}  // namespace

Text DecodeUtf8(std::string_view text) {
  // Sized for the worst case (one character per byte) and cut to length at the end.
  Text out(text.size(), U'\0');
  char32_t* o = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      *o++ = c;
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Bytes 80 to C1 and F5 to FF cannot start a valid sequence, so they leave len at 0 and fail
    // the check below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // The length test comes before the loop reads ahead, so a sequence cut off by the end of the
    // text is never read past it.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      *o++ = cp;
      i += len;
    } else {
      *o++ = kReplacement;
      // Only one byte is skipped, so a valid character after a broken sequence is kept: E2 82 41
      // gives two replacements and then "A".
      ++i;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Values are not checked here. U+20AC, for example, takes the three-byte branch and becomes E2 82
// AC.
std::string EncodeUtf8(TextView text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

template <class CharT>
size_t Find(BasicView<CharT> text, BasicView<CharT> pattern, size_t from) {
  using View = BasicView<CharT>;
  size_t n = text.size();
  size_t m = pattern.size();
  // Testing from first keeps n - from from wrapping; past this line m <= n also holds, which n - m
  // below relies on.
  if (from > n || m > n - from)
    return View::npos;
  if (m == 0)
    return from;
  const CharT* t = text.data();
  const CharT* p = pattern.data();
  if (m < 8) {
    const CharT first = p[0];
    const CharT* end = t + (n - m) + 1;
    for (const CharT* at = t + from; at < end; ++at) {
      at = std::find(at, end, first);
      if (at == end)
        break;
      if (sameChunk(at + 1, p + 1, m - 1))
        return static_cast<size_t>(at - t);
    }
    return View::npos;
  }
  // Horspool on the low byte of each code point: characters that share a byte share the smallest
  // shift, which keeps every skip safe.
  std::array<size_t, 256> shift;
  shift.fill(m);
  // The pattern's last character is left out, since its shift would be 0 and the search would
  // stand still. With m = 8, the first character gets 7 and the seventh gets 1.
  for (size_t k = 0; k + 1 < m; ++k)
    shift[p[k] & 0xFF] = m - 1 - k;
  const CharT last = p[m - 1];
  size_t at = from;
  while (at <= n - m) {
    CharT c = t[at + m - 1];
    if (c == last && sameChunk(t + at, p, m - 1))
      return at;
    at += shift[c & 0xFF];
  }
  return View::npos;
}

template <class CharT>
size_t CommonPrefix(BasicView<CharT> text1, BasicView<CharT> text2) {
  size_t n = std::min(text1.size(), text2.size());
  const CharT* a = text1.data();
  const CharT* b = text2.data();
  size_t i = 0;
  while (i + kChunk <= n && sameChunk(a + i, b + i, kChunk))
    i += kChunk;
  // Finds the exact place inside the chunk that differed, or in a tail shorter than a chunk: with
  // a first difference at 70, one chunk and six single steps are taken.
  while (i < n && a[i] == b[i])
    ++i;
  return i;
}

template <class CharT>
size_t CommonSuffix(BasicView<CharT> text1, BasicView<CharT> text2) {
  size_t n = std::min(text1.size(), text2.size());
  const CharT* a = text1.data() + text1.size();
  const CharT* b = text2.data() + text2.size();
  size_t i = 0;
  while (i + kChunk <= n && sameChunk(a - i - kChunk, b - i - kChunk, kChunk))
    i += kChunk;
  // The cast makes the index signed, as it counts backwards from one past the end.
  while (i < n && a[-1 - static_cast<ptrdiff_t>(i)] == b[-1 - static_cast<ptrdiff_t>(i)])
    ++i;
  return i;
}

template <class CharT>
size_t CommonOverlap(BasicView<CharT> text1, BasicView<CharT> text2) {
  using View = BasicView<CharT>;
  size_t len1 = text1.size();
  size_t len2 = text2.size();
  if (len1 == 0 || len2 == 0)
    return 0;
  // An overlap is no longer than the shorter text, so only the end of text1 and the start of text2
  // matter.
  if (len1 > len2) {
    text1 = text1.substr(len1 - len2);
  } else if (len1 < len2) {
    text2 = text2.substr(0, len1);
  }
  size_t length = std::min(len1, len2);
  if (text1 == text2)
    return length;
  // Look for a suffix of text1 that starts text2, growing it past every partial find.
  size_t best = 0;
  size_t len = 1;
  while (len <= length) {
    View pattern = text1.substr(length - len);
    size_t found = Find<CharT>(text2, pattern);
    if (found == View::npos)
      return best;
    // A longer overlap must hold this pattern at found or later, so no length below len + found
    // can match. For "xabc" and "abcd", "c" is found at 2, len becomes 3 and "abc" matches.
    len += found;
    if (found == 0 || text1.substr(length - len) == text2.substr(0, len)) {
      best = len;
      ++len;
    }
  }
  return best;
}

#define KEDO_DMP_INSTANTIATE(CharT)                                        \
  template size_t Find<CharT>(BasicView<CharT>, BasicView<CharT>, size_t); \
  template size_t CommonPrefix<CharT>(BasicView<CharT>, BasicView<CharT>); \
  template size_t CommonSuffix<CharT>(BasicView<CharT>, BasicView<CharT>); \
  template size_t CommonOverlap<CharT>(BasicView<CharT>, BasicView<CharT>);
// The template bodies are in this file, so another character type needs a line here before other
// files can link against it.
KEDO_DMP_INSTANTIATE(char)
KEDO_DMP_INSTANTIATE(char32_t)
#undef KEDO_DMP_INSTANTIATE

}  // namespace kedo::dmp::internal
