// Writer and QuoteString: compact JSON output for the program's records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::json {

// Quotes `s` as a JSON string the way the standard web-safe encoder does: `"` and `\` escaped;
// \n, \r, \t as such; other control characters as \u00XX (lower-case hex); "<", ">", "&" as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; each invalid UTF-8 byte as
// \ufffd; everything else as it is.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string* out, std::string_view s);

// The standard encoding of a finite double: shortest round-trip digits, plain when
// 1e-6 <= |d| < 1e21 (integers without ".0"), else exponent form such as 1e+21 or 1e-7.
std::string FormatNumber(double d);

// A streaming writer of compact JSON. Commas and colons are placed by the writer; the caller
// keeps the calls balanced and writes map keys in the order it wants them (see WriteMap).
class Writer {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // A non-finite value cannot be encoded: it writes null and sets error().
  void Double(double d);
  void Bool(bool b);
  void Null();
  // Pre-encoded JSON text, written as it is.
  void Raw(std::string_view json);

  // The first encoding failure (a NaN or infinite double), or no error.
  const Error& error() const { return err_; }
  // The text so far; the writer starts over empty.
  std::string Take();

 private:
  void Separate() {
    if (comma_)
      out_ += ',';
  }
  void Open(char c) {
    Separate();
    out_ += c;
    comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    comma_ = true;
  }

  std::string out_;
  bool comma_ = false;  // a value was written at this level: the next one needs a comma
  Error err_;
};

// Writes `m` as an object with its keys in byte order, each value by `write(w, value)`.
template <class T, class F>
void WriteMap(Writer& w, const std::map<std::string, T>& m, F write) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    write(w, v);
  }
  w.EndObject();
}

// The JSON encoding of a list of strings.
std::string EncodeStringList(const std::vector<std::string>& list);

}  // namespace kedo::json
