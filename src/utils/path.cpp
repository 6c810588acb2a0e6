// Joining of slash-separated paths.
#include "utils/path.h"

namespace kedo::utils {

// Puts a slash before each non-empty part except the first, so {"a", "", "b"} is joined as "a/b"
// before cleaning.
std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) {
      continue;
    }
    if (any) {
      joined += '/';
    }
    joined += part;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

}  // namespace kedo::utils
