// Lexical handling of slash-separated paths: cleaning and joining.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kedo {

// Returns the shortest path equivalent to `p` by pure lexical processing: repeated slashes
// collapse, "." elements go, ".." removes the element before it (at the root it vanishes; in a
// relative path with nothing before it, it is kept), no trailing slash. "" gives ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty `parts` with "/" and cleans the result; all parts empty gives "".
std::string JoinPath(const std::vector<std::string_view>& parts);

}  // namespace kedo
