// Semantic versions: parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::release {

// A version MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
struct SemVer {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;  // dot-separated pre-release identifiers
  std::string Build;             // build metadata, ignored by Compare

  // Canonical text without a leading "v": "1.2.3", "1.2.3-rc.1+build.5".
  std::string String() const;
};

// Parses `text`; one leading "v" is dropped. Numeric parts and numeric pre-release identifiers
// have no leading zeros; identifiers are non-empty runs of [0-9A-Za-z-]. Fails with
// "invalid semantic version <quoted text>".
Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b. A pre-release sorts below
// its release; build metadata is ignored.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace kedo::release
