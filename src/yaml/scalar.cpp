// Plain-or-quoted encoding of YAML scalars.
#include "yaml/scalar.h"

#include <array>

#include "base/hex.h"

namespace kedo::yaml {
namespace {

// Decides whether a text can stand as a plain YAML scalar and, if not, writes it in double quotes
// with escapes. NeedsQuotes checks the first and last characters, then whole words and number or
// date forms, and finally scans the bytes for sequences that matter anywhere. EncodeScalar asks it
// first, so both agree on which texts stay plain. This list holds the characters that force quotes
// when they come first.
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`<=";

// Words that read as booleans or null in any common YAML version.
constexpr std::array<std::string_view, 27> kReserved = {
    "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
    "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",    "On",
    "ON",    "off",  "Off",  "OFF",  "y",    "Y",    "n",    "N",     "<<",
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An empty rest fails, so a bare "0x" is not taken for a number.
bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// A date such as 2001-12-14, optionally followed by a time.
bool looksLikeDate(std::string_view s) {
  size_t i = 0;
  // Consumes up to max digits, advancing the shared index, and reports whether at least min were
  // found.
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && isDigit(s[i])) {
      ++i, ++n;
    }
    return n >= min;
  };
  // The checks run left to right and each moves the index on, so their order follows the text:
  // "2001-1-4" passes, while "2001-12-145" leaves a "5" behind and fails at the return below.
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-' || !digits(1, 2) || i >= s.size() ||
      s[i++] != '-' || !digits(1, 2)) {
    return false;
  }
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// Matches the texts that some YAML version reads as a number or a date: integers in decimal,
// octal, hex, binary and base 60, floats with fractions, exponents, .inf and .nan, and
// dates.
bool looksNumeric(std::string_view s) {
  if (looksLikeDate(s)) {
    return true;
  }
  // Dates are tried before this, so a signed date does not match.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == special) {
      return true;
    }
  }
  const std::string_view prefix = s.substr(0, 2);
  if (prefix == "0b") {
    return allOf(s.substr(2), "01_");
  }
  if (prefix == "0o") {
    return allOf(s.substr(2), "01234567_");
  }
  if (prefix == "0x") {
    return allOf(s.substr(2), "0123456789abcdefABCDEF_");
  }
  size_t i = 0;
  // True when the number starts with a digit. Underscores and base 60 groups are accepted only
  // then, so "1_000" matches and "_1" does not.
  const bool whole = i < s.size() && isDigit(s[i]);
  while (i < s.size() && (isDigit(s[i]) || (whole && s[i] == '_'))) {
    ++i;
  }
  // Base 60 groups: ":" and one digit, or two digits of which the first is 0 to 5.
  while (whole && i < s.size() && s[i] == ':') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) {
      return false;
    }
    // In "12:30:45" each group takes two digits and the text matches. In "1:75" the 7 is taken
    // alone, the 5 is left over and the final check fails.
    if (s[i] <= '5' && i + 1 < s.size() && isDigit(s[i + 1])) {
      ++i;
    }
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Without an integer part a digit must follow the point: ".5" is a number and "." is not,
    // while "1." is accepted.
    if (!whole && (i >= s.size() || !isDigit(s[i]))) {
      return false;
    }
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) {
      ++i;
    }
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    // An exponent needs a digit, so "1e5" matches but "1e" stays ordinary text.
    if (i >= s.size() || !isDigit(s[i])) {
      return false;
    }
    while (i < s.size() && isDigit(s[i])) {
      ++i;
    }
  }
  return i == s.size();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  AppendHex(out, c, HexCase::kUpper);
}

}  // namespace

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    return true;
  }
  // Reading both ends relies on the empty text having returned above.
  if (isBlank(s.front()) || isBlank(s.back()) || s.back() == ':') {
    return true;
  }
  // Three dots at the start of a line can end a YAML document; the matching "---" is already
  // caught by its first character.
  if (s.substr(0, 3) == "...") {
    return true;
  }
  for (std::string_view word : kReserved) {
    if (s == word) {
      return true;
    }
  }
  if (looksNumeric(s)) {
    return true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    // The pair decides, not the single character: "a: b" and "a #b" need quotes, "a:b" and "a#b"
    // do not.
    if ((c == ':' || isBlank(static_cast<char>(c))) && i + 1 < s.size()) {
      const char next = s[i + 1];
      if ((c == ':' && isBlank(next)) || (c != ':' && next == '#')) {
        return true;
      }
    }
    // NEL, the Unicode line and paragraph separators and the byte order mark break lines or
    // vanish in some readers.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      return true;
    }
    // The two bounds are adjacent three-byte sequences, so the range holds just those two; a text
    // cut short after two bytes sorts below the lower one.
    if (c == 0xE2 && s.substr(i, 3) >= "\xE2\x80\xA8" && s.substr(i, 3) <= "\xE2\x80\xA9") {
      return true;
    }
    if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") {
      return true;
    }
  }
  return false;
}

std::string EncodeScalar(std::string_view s) {
  if (!NeedsQuotes(s)) {
    return std::string(s);
  }
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Goes on to the next byte of the text, skipping the checks below the switch, whereas the
        // break in the default case leads into them.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      // Control bytes without a short escape become two hex digits, for example \x1B for byte 27.
      appendHex(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\u0085";
      // Skips the second byte of the sequence; the loop's own increment passes the first. The
      // three-byte cases below skip two for the same reason.
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\L";
      i += 2;
    } else if (s.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\P";
      i += 2;
    } else if (s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\uFEFF";
      i += 2;
    } else {
      // Other bytes, including those of ordinary UTF-8 characters, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kedo::yaml
