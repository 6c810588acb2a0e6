// Parsing of boolean words shared by the command line and the environment settings of Consul.
#pragma once

#include <string_view>

#include "base/error.h"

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

}  // namespace kedo
