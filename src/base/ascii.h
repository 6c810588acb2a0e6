// ASCII-only text comparisons, for protocol names (headers, hosts, digests) that ignore case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kedo {

// Whether `a` and `b` are equal ignoring ASCII letter case; other bytes must match exactly.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// The ASCII white space bytes: space, tab, line feed, carriage return, vertical and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// Whether `c` is one of the kAsciiSpace bytes.
inline bool IsAsciiSpace(char c) {
  return c != '\0' && kAsciiSpace.find(c) != std::string_view::npos;
}

// `s` without the bytes of `cut` at its start.
inline std::string_view TrimLeft(std::string_view s, std::string_view cut = kAsciiSpace) {
  size_t i = s.find_first_not_of(cut);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// `s` without the bytes of `cut` at its end.
inline std::string_view TrimRight(std::string_view s, std::string_view cut = kAsciiSpace) {
  size_t i = s.find_last_not_of(cut);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// `s` without the bytes of `cut` at either end.
inline std::string_view Trim(std::string_view s, std::string_view cut = kAsciiSpace) {
  return TrimRight(TrimLeft(s, cut), cut);
}

// `s` with its ASCII capital letters made small; other bytes stay as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kedo
