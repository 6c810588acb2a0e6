// File operations that report failures as "<op> <path>: <reason>" errors.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::utils {

// Builds the error "<op> <path>: <reason>" for the errno value `err`, the reason in lower case
// ("open /x: no such file or directory").
Error OsError(std::string_view op, std::string_view path, int err);

// True when `err` reports a missing file or directory.
bool IsNotExist(const Error& err);

// Creates `dir` and every missing parent with `mode` (less the umask). An existing directory is
// no error; an existing non-directory is.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

// Returns the whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Like ReadFile, but a missing file gives an empty optional instead of an error.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file at `path` with `data` so that a reader or a crash sees either the old or
// the new content, never a mix or a truncated file: the data goes to a temporary file in the
// same directory, which is flushed to disk and then renamed over `path`. An existing file keeps
// its permission bits; a new one gets `newFileMode` less the umask. A symbolic link at `path`
// is followed and its target replaced. On failure the temporary file is removed and `path` is
// untouched.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode = 0644);

// Removes `path` and, for a directory, everything below it; symbolic links are removed, not
// followed. A missing path is no error.
Error RemoveAll(const std::string& path);

}  // namespace kedo::utils
