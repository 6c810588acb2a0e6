// PrettyJson: encoded JSON laid out the way documents are stored, for verbose read commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::utils {

// Lays `encoded` (JSON text from the encoder) out in the stored document layout.
Result<std::string> PrettyJson(std::string_view encoded);

// The JSON encoding of a list of strings.
std::string EncodeStringList(const std::vector<std::string>& list);

}  // namespace kedo::utils
