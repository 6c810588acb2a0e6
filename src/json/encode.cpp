// The compact JSON writer and the web-safe string quoting.
#include "json/encode.h"

#include <charconv>
#include <cmath>

#include "base/hex.h"
#include "json/scanner.h"

namespace kedo::json {

// Builds compact JSON by appending to a single string, with no tree and no second pass. Each value
// method of the writer first calls Separate, which emits a comma if comma_ is set, then appends
// its text and sets comma_ for the next sibling. Key clears the flag after its colon, so the value
// that follows gets no comma. Strings and keys share one quoting routine, which copies unescaped
// runs in bulk and stops just for bytes needing a decision.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' &&
           *p != '>' && *p != '&') {
      ++p;
    }
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end)
      break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:  // other control characters and < > &
          out->append("\\u00");
          AppendHex(*out, c);
          break;
      }
      ++p;
      continue;
    }
    size_t n = detail::Utf8SequenceLength(p, end);
    // Skipping a single byte lets decoding resume at the next one, so a broken sequence can yield
    // several replacements.
    if (n == 0) {
      out->append("\\ufffd");
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out->append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out->push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

std::string FormatNumber(double d) {
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet must print plainly as 0.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exponent) {
    // "e-07" becomes "e-7"; positive and three-digit exponents stay as they are.
    size_t n = s.size();
    // For 1e-7, to_chars gives "1e-07", and dropping the 0 leaves "1e-7"; "1e-10" has a 1 there
    // and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0')
      s.erase(n - 2, 1);
  }
  return s;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(&out_, key);
  out_ += ':';
  comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(&out_, s);
  comma_ = true;
}

void Writer::Int(int64_t i) {
  Separate();
  // The longest int64_t text is 20 characters, sign included, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::Uint(uint64_t u) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    // Only the first failure is kept; later ones still write null.
    if (err_.ok()) {
      err_ = Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                               : d > 0       ? "+Inf"
                                                                             : "-Inf"));
    }
    // Null places its own comma, so this branch must return before Separate runs.
    Null();
    return;
  }
  Separate();
  out_ += FormatNumber(d);
  comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  comma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  comma_ = true;
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  comma_ = true;
}

std::string Writer::Take() {
  std::string s = std::move(out_);
  // A moved-from string has unspecified contents, hence the explicit clear. err_ is kept across
  // the call.
  out_.clear();
  comma_ = false;
  return s;
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  // Strings never set the writer's error, so there is none to check; an empty list gives [].
  Writer w;
  w.BeginArray();
  for (const std::string& s : list)
    w.String(s);
  w.EndArray();
  return w.Take();
}

}  // namespace kedo::json
