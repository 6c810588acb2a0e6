// Base directories of the user, with the program's overrides.
#include "config/user.h"

#include <string_view>

#include "utils/env.h"

namespace kedo::config {
namespace {

Result<std::string> baseDir(std::string_view setting, const char* xdgVar, const char* homeSub) {
  std::string dir = utils::GetStrEnv(setting);
  if (!dir.empty()) {
    return dir;
  }
  dir = utils::EnvOrEmpty(xdgVar);
  if (!dir.empty()) {
    if (dir.front() != '/') {
      return Error(std::string("path in $") + xdgVar + " is relative");
    }
    return dir;
  }
  const std::string home = utils::EnvOrEmpty("HOME");
  if (home.empty()) {
    return Error(std::string("neither $") + xdgVar + " nor $HOME are defined");
  }
  return home + "/" + homeSub;
}

}  // namespace

Result<std::string> UserConfigDir() {
  return baseDir("config", "XDG_CONFIG_HOME", ".config");
}

Result<std::string> UserCacheDir() {
  return baseDir("cache", "XDG_CACHE_HOME", ".cache");
}

}  // namespace kedo::config
