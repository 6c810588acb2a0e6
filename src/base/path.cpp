// Lexical path cleaning and joining.
#include "base/path.h"

#include <vector>

namespace kedo {
namespace {

// Whether cleaning leaves `p` as it is: no empty, "." or ".." element, and no "/" at the end
// but that of "/" itself. Most paths are clean, and the check costs no allocation.
bool isClean(std::string_view p) {
  if (p.empty())
    return false;
  if (p == "/")
    return true;
  size_t i = p.front() == '/' ? 1 : 0;
  while (true) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos)
      end = p.size();
    const std::string_view elem = p.substr(i, end - i);
    if (elem.empty() || elem == "." || elem == "..")
      return false;
    if (end == p.size())
      return true;
    i = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (isClean(p))
    return std::string(p);
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) {
      end = p.size();
    }
    const std::string_view elem = p.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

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

}  // namespace kedo
