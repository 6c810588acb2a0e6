// Base directories of the user, with the program's overrides.
#include "config/user.h"

namespace kedo::config {
namespace {

// Resolves the user's base directories from strings already gathered, so nothing here reads the
// environment or touches the disk; both public functions share one fallback chain.
Result<std::string> baseDir(const std::string& setting, const std::string& xdg, const char* xdgVar,
                            const std::string& home, const char* homeSub) {
  if (!setting.empty()) {
    return setting;
  }
  if (!xdg.empty()) {
    // A relative path is an error even when home is set; only an empty value falls through.
    if (xdg.front() != '/') {
      return Error(std::string("path in $") + xdgVar + " is relative");
    }
    return xdg;
  }
  if (home.empty()) {
    return Error(std::string("neither $") + xdgVar + " nor $HOME are defined");
  }
  return home + "/" + homeSub;
}

}  // namespace

Result<std::string> UserConfigDir(const UserDirSettings& s) {
  return baseDir(s.config, s.xdgConfigHome, "XDG_CONFIG_HOME", s.home, ".config");
}

// With only home set to "/root", this gives "/root/.cache".
Result<std::string> UserCacheDir(const UserDirSettings& s) {
  return baseDir(s.cache, s.xdgCacheHome, "XDG_CACHE_HOME", s.home, ".cache");
}

}  // namespace kedo::config
