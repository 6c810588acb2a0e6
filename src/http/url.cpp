// URL escaping, canonical header names and the host check.
#include "http/url.h"

#include <cstring>

#include "base/hex.h"
#include "http/client.h"

namespace kedo::http {
namespace {

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  AppendHex(out, c, HexCase::kUpper);
}

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `c` is one of the (non-NUL) bytes of `set`.
bool isOneOf(unsigned char c, const char* set) {
  return c != 0 && std::strchr(set, c) != nullptr;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isAlnum(c) || isOneOf(c, "-_.~$&+,/:;=@")) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isAlnum(c) || isOneOf(c, "-_.~")) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeTarget(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || isOneOf(c, "\"<>\\^`{|}")) {
      appendPercent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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

bool ValidURLHost(std::string_view host) {
  if (host.empty())
    return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || isOneOf(c, "/?#@\\%\"<>^`{|}"))
      return false;
  }
  return true;
}

}  // namespace kedo::http
