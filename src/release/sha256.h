// SHA-256 digests of files (libcrypto, loaded on first use).
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::release {

// Returns the SHA-256 digest of the file at `path` as 64 lower-case hexadecimal digits. Fails
// when the file cannot be read ("open <path>: <reason>") or libcrypto cannot be loaded.
Result<std::string> FileSha256(const std::string& path);

}  // namespace kedo::release
