// HTTP tokens, header values and canonical header names.
#include "http/header.h"

#include <cstring>

namespace kedo::http {
namespace {

// Checks bytes and strings against the HTTP token rules and rewrites header names into canonical
// case, working on ASCII alone and independent of the locale.
bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
  return isAlnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c))
      return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c))
      return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace kedo::http
