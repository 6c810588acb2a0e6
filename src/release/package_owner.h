// Whether an executable belongs to a Debian package, which then is the one to update it.
#pragma once

#include <string>
#include <string_view>

namespace kedo::release {

// The name of the installed Debian package that owns the real path of `path` (symbolic links
// resolved), as `dpkg -S` reports it; empty when none does, when dpkg is not installed or cannot
// be run, or when the path cannot be resolved. dpkg runs with the environment `environment`
// (null: an empty one).
std::string DebianPackageOwning(const std::string& path, char* const* environment);

// The first package that the output of `dpkg -S <path>` names for exactly `path` (architecture
// qualifier dropped), or empty. Diversion lines and lines for other paths are skipped.
std::string ParseDpkgSearch(std::string_view output, std::string_view path);

}  // namespace kedo::release
