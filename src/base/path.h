// Lexical cleaning of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace kedo {

// Returns the shortest path equivalent to `p` by pure lexical processing: repeated slashes
// collapse, "." elements go, ".." removes the element before it (at the root it vanishes; in a
// relative path with nothing before it, it is kept), no trailing slash. "" gives ".".
std::string CleanPath(std::string_view p);

}  // namespace kedo
