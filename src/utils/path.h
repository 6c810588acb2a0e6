// Lexical handling of slash-separated paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace kedo::utils {

using kedo::CleanPath;

// Joins the non-empty `parts` with "/" and cleans the result; all parts empty gives "".
std::string JoinPath(const std::vector<std::string_view>& parts);

}  // namespace kedo::utils
