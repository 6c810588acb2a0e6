// The per-user configuration and cache base directories.
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::config {

// The variables the base directories come from; empty: unset. The command layer fills them from
// the run's environment and hands them to every reader and writer of the configuration and the
// cache.
struct UserDirSettings {
  std::string config{};         // KEDO_CONFIG
  std::string cache{};          // KEDO_CACHE
  std::string xdgConfigHome{};  // XDG_CONFIG_HOME
  std::string xdgCacheHome{};   // XDG_CACHE_HOME
  std::string home{};           // HOME
};

// Returns `s.config` when non-empty, else `s.xdgConfigHome` when non-empty (it must be an
// absolute path), else `s.home` + "/.config". Fails when none of them can be used.
Result<std::string> UserConfigDir(const UserDirSettings& s);

// Returns `s.cache` when non-empty, else `s.xdgCacheHome` when non-empty (it must be an
// absolute path), else `s.home` + "/.cache". Fails when none of them can be used.
Result<std::string> UserCacheDir(const UserDirSettings& s);

}  // namespace kedo::config
