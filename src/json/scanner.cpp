// Token scanning and string decoding shared by the reader, the layout and the path setter.
#include "json/scanner.h"

#include <cstring>

#include "base/hex.h"

namespace kedo::json::detail {

std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Printable ASCII, 0x20 to 0x7e, is shown as it is, including the double quote and the
  // backslash. Other bytes are shown in hex, so a message never carries a raw control byte or half
  // a UTF-8 sequence.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f)
    return std::string("'") + c + "'";
  std::string s = "'\\x";
  AppendHex(s, u);
  s += '\'';
  return s;
}

Error InvalidChar(char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  return Error(std::move(msg));
}

namespace {

// The four hex digits at `p` as a code unit, or -1.
int hex4(const char* p, const char* end) {
  // The length test comes first so that a short tail is never read past end.
  if (end - p < 4)
    return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(p[i]);
    if (h < 0)
      return -1;
    v = v * 16 + h;
  }
  return v;
}

// Callers pass a code point of at most U+10FFFF with surrogates already replaced. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80)
    return 1;
  size_t n;
  // Only the second byte's range depends on the lead byte. E0 9F, for instance, is refused because
  // it would encode a value that fits in two bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0)
      lo = 0xA0;  // overlong
    if (c == 0xED)
      hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0)
      lo = 0x90;  // overlong
    if (c == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and above
    // cannot begin a sequence.
    return 0;
  }
  // This must precede the read of p[1], since the sequence may be cut off at end.
  if (static_cast<size_t>(end - p) < n)
    return 0;
  if (p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF)
      return 0;
  }
  return n;
}

const char* ScanString(const char* p, const char* end, bool* plain, Error* err) {
  ++p;  // opening quote
  bool simple = true;
  for (;;) {
    // Fast run over ordinary bytes, eight at a time.
    while (end - p >= 8) {
      uint64_t x;
      // memcpy makes the load valid at any alignment.
      std::memcpy(&x, p, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      constexpr uint64_t kHigh = 0x8080808080808080ull;
      uint64_t q = x ^ (kOnes * '"');
      uint64_t b = x ^ (kOnes * '\\');
      // A byte's high bit ends up set when it is a quote or backslash (the XOR made it zero, and
      // subtracting 1 borrows), below 0x20, or at least 0x80. A borrow may also flag the byte
      // above a real hit, but the lowest hit is never missed, so the test as a whole is exact
      // enough to decide whether to leave the fast run.
      uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (x - kOnes * 0x20) | x;
      if (special & kHigh)
        break;
      p += 8;
    }
    // Finds the exact stopping byte within the flagged word, and handles the last bytes when fewer
    // than eight remain.
    while (p != end) {
      unsigned char u = static_cast<unsigned char>(*p);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80)
        break;
      ++p;
    }
    if (p == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    unsigned char u = static_cast<unsigned char>(*p);
    if (u == '"') {
      *plain = simple;
      return p + 1;
    }
    // From here on the token's bytes may differ from its text, so callers must go through
    // DecodeString.
    simple = false;
    // UTF-8 is not checked here: malformed sequences are accepted and become U+FFFD on decoding.
    if (u >= 0x80) {
      ++p;
      continue;
    }
    if (u < 0x20) {
      *err = InvalidChar(*p, "in string literal");
      return nullptr;
    }
    // Backslash.
    ++p;
    if (p == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        // Just the four digits are checked. Whether surrogates pair up is left to DecodeString, so
        // a lone one is no error.
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == end) {
            *err = UnexpectedEnd();
            return nullptr;
          }
          if (HexValue(*p) < 0) {
            *err = InvalidChar(*p, "in \\u hexadecimal character escape");
            return nullptr;
          }
        }
        break;
      default:
        *err = InvalidChar(*p, "in string escape code");
        return nullptr;
    }
  }
}

// The caller guarantees that *p is '-' or a digit. The scan stops at the first byte that cannot
// continue the number and leaves judging that byte to the caller.
const char* ScanNumber(const char* p, const char* end, Error* err) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (*p == '-') {
    ++p;
    if (p == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    if (!digit(*p)) {
      *err = InvalidChar(*p, "in numeric literal");
      return nullptr;
    }
  }
  // Nothing may follow a leading zero except a fraction or exponent. For "012" the token is "0",
  // and Scan then rejects the '1' as a character after the value.
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && digit(*p))
      ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    if (!digit(*p)) {
      *err = InvalidChar(*p, "after decimal point in numeric literal");
      return nullptr;
    }
    while (p != end && digit(*p))
      ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-'))
      ++p;
    if (p == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    if (!digit(*p)) {
      *err = InvalidChar(*p, "in exponent of numeric literal");
      return nullptr;
    }
    while (p != end && digit(*p))
      ++p;
  }
  return p;
}

const char* ScanLiteral(const char* p, const char* end, Error* err) {
  // The caller has already matched the first letter to t, f or n, so it selects the word and
  // comparison starts at index 1.
  const char* word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
  size_t n = std::strlen(word);
  for (size_t i = 1; i < n; ++i) {
    // Testing byte by byte separates truncation from a typo: "tru" reports an unexpected end,
    // while "trux" reports 'x' with 'e' expected.
    if (p + i == end) {
      *err = UnexpectedEnd();
      return nullptr;
    }
    if (p[i] != word[i]) {
      std::string ctx = "in literal ";
      ctx += word;
      ctx += " (expecting ";
      ctx += QuoteChar(word[i]);
      ctx += ')';
      *err = InvalidChar(p[i], ctx);
      return nullptr;
    }
  }
  return p + n;
}

void DecodeString(const char* begin, const char* end, std::string* out) {
  const char* p = begin + 1;
  const char* stop = end - 1;  // closing quote
  while (p < stop) {
    const char* run = p;
    // Ordinary ASCII is copied in whole runs rather than one byte at a time.
    while (p < stop && *p != '\\' && static_cast<unsigned char>(*p) < 0x80)
      ++p;
    out->append(run, p);
    if (p >= stop)
      break;
    if (*p != '\\') {
      auto* u = reinterpret_cast<const unsigned char*>(p);
      // The limit is the closing quote, so a sequence cut short by it counts as invalid.
      size_t n = Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(stop));
      if (n == 0) {
        out->append(kReplacement);
        // Moving on by one byte gives each undecodable byte its own U+FFFD: a truncated E2 82
        // yields two.
        ++p;
      } else {
        out->append(p, n);
        p += n;
      }
      continue;
    }
    ++p;  // backslash; the scanner made sure an escape follows
    char c = *p++;
    switch (c) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        // ScanString has verified the four digits, so hex4 cannot return -1 for them.
        uint32_t r = static_cast<uint32_t>(hex4(p, stop));
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate pairs with an immediately following low one; anything else is
          // unpaired and reads as U+FFFD.
          if (r < 0xDC00 && stop - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            int lo = hex4(p + 2, stop);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              p += 6;
              appendUtf8(out, r);
              break;
            }
          }
          r = 0xFFFD;
        }
        appendUtf8(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out->push_back(c);
        break;
    }
  }
}

const char* SkipValue(const char* p, const char* end) {
  char c = *p;
  if (c == '"')
    return SkipString(p, end);
  if (c != '{' && c != '[') {
    // A scalar has no closing mark of its own, so it runs to the next whitespace, separator,
    // closing bracket or the end of the text.
    while (p != end && !IsSpace(*p) && *p != ',' && *p != ']' && *p != '}')
      ++p;
    return p;
  }
  // One counter serves both bracket kinds, which is enough because valid text always pairs them
  // correctly.
  size_t depth = 0;
  while (p != end) {
    c = *p;
    if (c == '"') {
      // Strings are passed over whole, so brackets inside them do not disturb the depth.
      p = SkipString(p, end);
      continue;
    }
    ++p;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0)
        return p;
    }
  }
  return p;
}

}  // namespace kedo::json::detail
