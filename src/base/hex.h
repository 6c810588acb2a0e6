// Hexadecimal digits of bytes, for escapes (\x1b, %2F, \u00e9) and digests.
#pragma once

#include <string>
#include <string_view>

namespace kedo {

enum class HexCase { kLower, kUpper };

// Appends the two hexadecimal digits of `byte` to `out` ("1b" or "1B").
inline void AppendHex(std::string& out, unsigned char byte, HexCase hexCase = HexCase::kLower) {
  const char* digits = hexCase == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// `bytes` written as lower-case hexadecimal, two digits a byte.
inline std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes)
    AppendHex(out, static_cast<unsigned char>(b));
  return out;
}

}  // namespace kedo
