// Platform names of the build.
#include "version/version.h"

namespace kedo::version {

const char* OsName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string Runtime() {
#if defined(__clang__)
  // The compiler's own version text ends with a blank.
  std::string text = std::string("clang") + __clang_version__;
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
#elif defined(__GNUC__)
  return std::string("gcc") + __VERSION__;
#else
  return "c++";
#endif
}

}  // namespace kedo::version
