// Scanner: the one validating pass over JSON text that the reader, the layout and the path
// setter share. Internal to the json module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::json {

// Containers nested deeper than this are rejected with "exceeded max depth".
inline constexpr size_t kMaxDepth = 10000;

namespace detail {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p != end && IsSpace(*p))
    ++p;
  return p;
}

// The character as error messages show it: 'x', '\n', '\x01'.
std::string QuoteChar(char c);

inline Error UnexpectedEnd() {
  return Error("unexpected end of JSON input");
}
inline Error MaxDepth() {
  return Error("exceeded max depth");
}
Error InvalidChar(char c, std::string_view context);

// The length of the valid UTF-8 sequence at `p` (1 for ASCII), or 0 when the bytes there are not
// valid UTF-8 (bad lead byte, bad continuation, overlong form, surrogate, above U+10FFFF, cut off).
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// Scans the string token that starts at `p` (on its opening quote). Returns the position after
// the closing quote, or nullptr with `*err` set. `*plain` tells whether the token holds only
// printable ASCII without escapes, so its bytes are its text.
const char* ScanString(const char* p, const char* end, bool* plain, Error* err);

// Scans the number token at `p`; returns the position after it, or nullptr with `*err` set.
const char* ScanNumber(const char* p, const char* end, Error* err);

// Scans `true`, `false` or `null` at `p`; returns the position after it, or nullptr with `*err`.
const char* ScanLiteral(const char* p, const char* end, Error* err);

// Appends the text of a string token already checked by ScanString (`begin`/`end` include the
// quotes) to `out`: escapes decoded, invalid UTF-8 bytes and unpaired surrogates as U+FFFD.
void DecodeString(const char* begin, const char* end, std::string* out);

// The end of the value starting at `p` in text already known to be valid JSON.
const char* SkipValue(const char* p, const char* end);

// The end of the string token starting at `p` (on its quote) in text known to be valid.
inline const char* SkipString(const char* p, const char* end) {
  ++p;
  for (;;) {
    const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (!q)
      return end;
    const char* quote = static_cast<const char*>(q);
    // The quote is escaped when an odd number of backslashes precede it.
    const char* b = quote;
    while (b != p && b[-1] == '\\')
      --b;
    if ((quote - b) % 2 == 0)
      return quote + 1;
    p = quote + 1;
  }
}

// Walks `text` once, checking that it is one JSON value with optional whitespace around it, and
// reports its tokens to `h` in document order:
//   BeginObject(const char* at) / EndObject(const char* after)
//   BeginArray(const char* at)  / EndArray(const char* after)
//   Key(const char* begin, const char* end, bool plain)     (the token with its quotes)
//   String(const char* begin, const char* end, bool plain)
//   Number(const char* begin, const char* end)
//   Literal(const char* begin, const char* end)
// Each returns true to go on; false stops the scan, and Scan then returns h.Failure().
// Iterative: depth is bounded by kMaxDepth, never by the C++ stack.
template <class Handler>
Error Scan(std::string_view text, Handler& h) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::vector<char> open;  // '{' or '[' for each open container
  Error err;
  p = SkipSpace(p, end);
  enum class State { kValue, kAfterValue, kKey };
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        if (p == end)
          return UnexpectedEnd();
        char c = *p;
        if (c == '{' || c == '[') {
          if (open.size() >= kMaxDepth)
            return MaxDepth();
          bool object = c == '{';
          if (!(object ? h.BeginObject(p) : h.BeginArray(p)))
            return h.Failure();
          p = SkipSpace(p + 1, end);
          if (p == end)
            return UnexpectedEnd();
          if (*p == (object ? '}' : ']')) {
            ++p;
            if (!(object ? h.EndObject(p) : h.EndArray(p)))
              return h.Failure();
            state = State::kAfterValue;
          } else {
            open.push_back(c);
            state = object ? State::kKey : State::kValue;
          }
          continue;
        }
        const char* b = p;
        bool ok;
        if (c == '"') {
          bool plain;
          p = ScanString(p, end, &plain, &err);
          if (!p)
            return err;
          ok = h.String(b, p, plain);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          p = ScanNumber(p, end, &err);
          if (!p)
            return err;
          ok = h.Number(b, p);
        } else if (c == 't' || c == 'f' || c == 'n') {
          p = ScanLiteral(p, end, &err);
          if (!p)
            return err;
          ok = h.Literal(b, p);
        } else {
          return InvalidChar(c, "looking for beginning of value");
        }
        if (!ok)
          return h.Failure();
        state = State::kAfterValue;
        continue;
      }
      case State::kAfterValue: {
        p = SkipSpace(p, end);
        if (open.empty()) {
          if (p != end)
            return InvalidChar(*p, "after top-level value");
          return Error();
        }
        if (p == end)
          return UnexpectedEnd();
        char c = *p;
        if (open.back() == '[') {
          if (c == ',') {
            p = SkipSpace(p + 1, end);
            state = State::kValue;
          } else if (c == ']') {
            ++p;
            open.pop_back();
            if (!h.EndArray(p))
              return h.Failure();
          } else {
            return InvalidChar(c, "after array element");
          }
        } else {
          if (c == ',') {
            p = SkipSpace(p + 1, end);
            state = State::kKey;
          } else if (c == '}') {
            ++p;
            open.pop_back();
            if (!h.EndObject(p))
              return h.Failure();
          } else {
            return InvalidChar(c, "after object key:value pair");
          }
        }
        continue;
      }
      case State::kKey: {
        if (p == end)
          return UnexpectedEnd();
        if (*p != '"')
          return InvalidChar(*p, "looking for beginning of object key string");
        const char* b = p;
        bool plain;
        p = ScanString(p, end, &plain, &err);
        if (!p)
          return err;
        if (!h.Key(b, p, plain))
          return h.Failure();
        p = SkipSpace(p, end);
        if (p == end)
          return UnexpectedEnd();
        if (*p != ':')
          return InvalidChar(*p, "after object key");
        p = SkipSpace(p + 1, end);
        state = State::kValue;
        continue;
      }
    }
  }
}

// A handler that only validates.
struct NullHandler {
  bool BeginObject(const char*) { return true; }
  bool EndObject(const char*) { return true; }
  bool BeginArray(const char*) { return true; }
  bool EndArray(const char*) { return true; }
  bool Key(const char*, const char*, bool) { return true; }
  bool String(const char*, const char*, bool) { return true; }
  bool Number(const char*, const char*) { return true; }
  bool Literal(const char*, const char*) { return true; }
  Error Failure() { return Error(); }
};

// Checks that `text` is one valid JSON value.
inline Error Validate(std::string_view text) {
  NullHandler h;
  return Scan(text, h);
}

}  // namespace detail
}  // namespace kedo::json
