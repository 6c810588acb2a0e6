// Parsing of boolean words shared by the command line and the environment settings of Consul,
// and of the port of an address.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/sprintf.h"

namespace kedo {

// Parses a boolean spelled 1 t T TRUE true True or 0 f F FALSE false False; anything else fails
// with "not a boolean". (KEDO_* switches use the looser cmd::SwitchValue instead.)
inline Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t)
      return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f)
      return false;
  }
  return Error("not a boolean");
}

inline constexpr int64_t kMaxPort = 65535;

// Parses a decimal port (an optional "-" and at least one digit) from 1 to `maxPort`. Fails with
// "empty port", "port is not a decimal number" or "port <text> out of range 1-<maxPort>".
inline Result<int64_t> ParsePort(std::string_view text, int64_t maxPort = kMaxPort) {
  if (text.empty())
    return Error("empty port");
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error("port is not a decimal number");
  int64_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Too large for any integer is out of range as well.
  if (ec != std::errc() || ptr != text.data() + text.size() || port < 1 || port > maxPort)
    return Error(Sprintf("port %s out of range 1-%d", text, maxPort));
  return port;
}

}  // namespace kedo
