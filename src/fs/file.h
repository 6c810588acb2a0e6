// File operations that report failures as "<op> <path>: <reason>" errors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::fs {

// Builds the error "<op> <path>: <reason>" for the errno value `err`, the reason in lower case
// ("open /x: no such file or directory"), of the kind the errno value tells (ENOENT: kNotFound,
// EEXIST: kExists, EACCES and EPERM: kPermission, else kOther).
Error OsError(std::string_view op, std::string_view path, int err);

// The error "<op> <path>: not a regular file", for FIFOs, devices and sockets where a file is
// expected.
Error NotRegularError(std::string_view op, std::string_view path);

// True when `err` reports a missing file or directory (its kind is kNotFound).
bool IsNotExist(const Error& err);

// Writes all of `data` to the descriptor `fd`, going on after short writes and interruptions.
// Fails with "write <path>: <reason>", `path` naming the file in the message only.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Flushes the entries of the directory `dir` to disk, so that a file made, renamed or removed in
// it survives a crash. Failures are ignored: the data itself is already safe, and only what a
// power cut would keep is weakened.
void SyncDir(const std::string& dir);

// Creates `dir` and every missing parent with `mode` (less the umask). An existing directory is
// no error; an existing non-directory is.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

// Returns the whole content of the file at `path`. Symbolic links are followed; anything but a
// regular file in the end (a FIFO, a device, a socket) fails with NotRegularError without
// blocking, a directory with "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);

// ReadFile of the file `name` in the directory open as `dirFd`; `path` names it in errors.
Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& path);

// A file's first line and everything after it.
struct FirstLineAndRest {
  std::string line;         // without its "\n"
  std::string rest;         // the bytes after the "\n"; empty without one
  bool hasLineEnd = false;  // whether the file has a "\n" at all
};

// Reads the file at `path` (with ReadFile's checks) split after its first "\n". The rest, which
// may be a whole document, is read into its own buffer in one pass and never copied.
Result<FirstLineAndRest> ReadFileSplitFirstLine(const std::string& path);

// Reads only the first line of the file at `path` (with ReadFile's checks), in blocks of 8 KiB;
// the rest of the file is not read and `rest` stays empty.
Result<FirstLineAndRest> ReadFileFirstLine(const std::string& path);

// Like ReadFile, but a missing file gives an empty optional instead of an error.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file at `path` with `data` so that a reader or a crash sees either the old or
// the new content, never a mix or a truncated file: the data goes to a temporary file in the
// same directory, which is flushed to disk and then renamed over `path`. An existing file keeps
// its permission bits; a new one gets `newFileMode` less the umask. A symbolic link at `path`
// (or a chain of them) stays and its final target, existing or not, is replaced. An existing
// file that the caller may not open for writing is refused with "open <path>: permission
// denied", and one that is not a regular file with NotRegularError. On failure the temporary
// file is removed and `path` is untouched. Stale temporary files of earlier writes in the same
// directory are removed first (see RemoveStaleTempFiles).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode = 0644);

// The final target of the symbolic links at `path`: `path` itself when it is no link or does not
// exist, else the path the last link names (relative links resolved against their directory),
// whether that exists or not. Fails after 40 links.
Result<std::string> ResolveSymlinks(const std::string& path);

// A temporary file is stale once this old, whatever its writer.
inline constexpr std::time_t kStaleTempSeconds = 15 * 60;

// The mkstemp pattern of a temporary file for `name` in `dir`: "<dir>/.<name>.tmp-<pid>-XXXXXX".
// The writer's process id in the name lets a later write tell an abandoned file from a live one.
std::string TempFilePattern(const std::string& dir, std::string_view name);

// Whether a file named `name` that was last modified at `modified` is a temporary file of
// TempFilePattern's form that no writer will finish: its writer process no longer exists (and
// the file is at least a second old), or it is kStaleTempSeconds old.
bool IsStaleTempFile(std::string_view name, std::time_t modified, std::time_t now);

// Removes the stale temporary files (IsStaleTempFile) in `dir` that are regular files owned by
// the caller. Failures are ignored: the files are only clutter.
void RemoveStaleTempFiles(const std::string& dir);

// What RemoveAll(path) removes: every entry that is not a directory counts as a file, and the
// bytes are the sizes of those entries (a symbolic link's own size, its target not followed).
struct DiskUsage {
  bool exists = false;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Removes `path` and, for a directory, everything below it; symbolic links are removed, not
// followed. A missing path is no error.
Error RemoveAll(const std::string& path);
// The same, adding to `*removed` what it removed, counted from the status it reads anyway to
// remove each entry; `exists` tells whether `path` was there. After a failure, what was removed
// before it.
Error RemoveAll(const std::string& path, DiskUsage* removed);

// What RemoveAll(path) would remove.
Result<DiskUsage> Usage(const std::string& path);

// A name of `n` (at most 16) random letters and digits, for files and folders that nobody else
// may have prepared; callers still make them create-if-absent.
std::string RandomName(size_t n);

}  // namespace kedo::fs
