// The per-user configuration and cache base directories.
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::config {

// Returns KEDO_CONFIG when non-empty, else $XDG_CONFIG_HOME when non-empty (it must be an
// absolute path), else $HOME/.config. Fails when none of them can be used.
Result<std::string> UserConfigDir();

// Returns KEDO_CACHE when non-empty, else $XDG_CACHE_HOME when non-empty (it must be an
// absolute path), else $HOME/.cache. Fails when none of them can be used.
Result<std::string> UserCacheDir();

}  // namespace kedo::config
