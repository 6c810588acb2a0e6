// Environment variables: any variable by name, and the program settings read from KEDO_*
// variables.
#pragma once

#include <string>
#include <string_view>

namespace kedo::utils {

// The value of the environment variable `name`; empty when unset.
std::string EnvOrEmpty(const char* name);

// Returns the value of the variable "KEDO_" + upper-cased `name` ("preview" reads
// KEDO_PREVIEW); empty when unset.
std::string GetStrEnv(std::string_view name);

// Reads the same variable as GetStrEnv: unset or empty gives false, a value that lower-cased
// equals "false" gives false, anything else ("0", "no", "off" included) gives true.
bool GetBoolEnv(std::string_view name);

}  // namespace kedo::utils
