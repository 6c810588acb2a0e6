// Sprintf and the small text helpers behind its verbs.
#include "base/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/hex.h"

namespace kedo {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80)
    return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only code
  // points past U+10FFFF, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside `s`.
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms and surrogates, which have the right bit pattern but are not valid
  // UTF-8: E0 80 80 decodes to 0, below 0x800. Two-byte forms need no check because their lead
  // byte starts at 0xC2.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendInt(std::string& out, long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, unsigned long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string FormatDouble(double d) {
  if (std::isnan(d))
    return "NaN";
  if (std::isinf(d))
    return d > 0 ? "+Inf" : "-Inf";
  if (d == 0)
    return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then choose the notation by the exponent.
  char buf[64];
  // For 123.45 this writes "1.2345e+02", which is taken apart into the digits "12345" and the
  // exponent 2.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mantissa = sci.substr(0, e);
  bool negative = mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.')
      digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // Exponents -4 to 5 are written in plain notation: 100000 stays "100000", while 1000000 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05".
    if (a < 10)
      out += '0';
    appendInt(out, a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00015 the exponent is -4, so three zeros go between the point and the digits "15".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  // The digits carry no trailing zeros, so whole numbers are padded: 1200 has digits "12" and
  // exponent 3, needs four integer digits and gets two zeros.
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out += digits.substr(0, intDigits);
    out += '.';
    out += digits.substr(intDigits);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8SequenceLength(s, i);
    // Only one byte is escaped before decoding starts again, so valid text right after a broken
    // sequence is kept.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// `kind_` selects which union member may be read. Strings, errors and lists are held by view or
// pointer, so their sources must still be alive here.
void FormatArg::AppendTo(std::string& out, char verb) const {
  auto bad = [&](const std::string& text) {
    out += "%!";
    out += verb;
    out += '(';
    out += text;
    out += ')';
  };
  std::string plain;
  switch (kind_) {
    case Kind::kString:
    case Kind::kError:
      if (verb == 's' || verb == 'v' || verb == 'w') {
        out.append(str_);
      } else if (verb == 'q') {
        out += Quote(str_);
      } else {
        bad(std::string(str_));
      }
      return;
    case Kind::kInt:
      if (verb == 'd' || verb == 'v') {
        appendInt(out, int_);
      } else {
        appendInt(plain, int_);
        bad(plain);
      }
      return;
    case Kind::kUint:
      if (verb == 'd' || verb == 'v') {
        appendUint(out, uint_);
      } else {
        appendUint(plain, uint_);
        bad(plain);
      }
      return;
    case Kind::kDouble:
      if (verb == 'v') {
        out += FormatDouble(double_);
      } else {
        bad(FormatDouble(double_));
      }
      return;
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        out += bool_ ? "true" : "false";
      } else {
        bad(bool_ ? "true" : "false");
      }
      return;
    case Kind::kList:
      plain = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i)
          plain += ' ';
        // With 'q' each element is quoted on its own, so the list a, b gives ["a" "b"]; the
        // brackets and spaces stay outside the quotes.
        plain += (verb == 'q') ? Quote((*list_)[i]) : (*list_)[i];
      }
      plain += ']';
      if (verb == 'v' || verb == 's' || verb == 'q') {
        out += plain;
      } else {
        bad(plain);
      }
      return;
  }
}

std::string Sprintfv(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  // The 16 bytes per argument are only a guess to spare reallocations; longer output still grows
  // the string.
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character has no verb to read, so it is reported here before `++i` below
    // could step past the end.
    if (c != '%' || i + 1 == format.size()) {
      if (c == '%') {
        out += "%!(NOVERB)";
      } else {
        out += c;
      }
      continue;
    }
    // The verb is exactly one character, with no flags or widths: "%5d" with 7 takes '5' as the
    // verb and gives "%!5(7)d".
    char verb = format[++i];
    // "%%" is handled before the argument check, so it uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].AppendTo(out, verb);
  }
  // Leftover arguments are shown rather than dropped: the format "a" with 1 and 2 gives "a%!(EXTRA
  // 1, 2)".
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next)
        out += ", ";
      args[k].AppendTo(out, 'v');
    }
    out += ')';
  }
  return out;
}

}  // namespace kedo
