// Environment settings of the program.
#include "utils/env.h"

#include <cstdlib>

namespace kedo::utils {

// Looks the variable up afresh on each call and makes unset and empty look the same to callers.
// GetBoolEnv reads through GetStrEnv, which builds the prefixed, upper-cased name and ends here.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string GetStrEnv(std::string_view name) {
  std::string var = "KEDO_";
  for (char c : name) {
    var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return EnvOrEmpty(var.c_str());
}

bool GetBoolEnv(std::string_view name) {
  std::string value = GetStrEnv(name);
  if (value.empty()) {
    return false;
  }
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return value != "false";
}

}  // namespace kedo::utils
