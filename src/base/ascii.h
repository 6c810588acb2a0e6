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
