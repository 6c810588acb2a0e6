// Replacement of the installed executable by a new one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/semver.h"

namespace kedo::release {

// The executable file name of `name` on this platform ("kedo"; "kedo.exe" on Windows).
std::string ExecutableName(const std::string& name);

// Finds `name` the way a shell does: the first directory of `searchPath` (a $PATH value)
// holding a regular file of that name with an execute bit. Relative and empty entries are
// skipped, so the result never depends on the current directory. Fails with
// `executable file "<name>" not found in $PATH`.
Result<std::string> LookPath(const std::string& name, std::string_view searchPath);

// Whether `path` lies below the package manager root `scoop` (non-empty), comparing letters
// without regard to case on Windows.
bool UnderScoop(const std::string& path, const std::string& scoop);

// Checks the unpacked executable at `path` before anything is installed: it must exist, be a
// regular file (not a link), hold at least one byte and have an execute bit. The error says
// what is wrong with it, e.g. "kedo is not executable (mode 0644)".
Error CheckNewExecutable(const std::string& path);

// Runs `path --version` with no standard input and waits at most `limit`; the first line of
// its standard output must begin with "kedo version ". The error says why it is not taken: it
// cannot be started, it did not answer in time, or what it printed. It runs with the
// environment `environment` (null: an empty one).
Error CheckRunsAsKedo(const std::string& path, std::chrono::milliseconds limit,
                      char* const* environment);

// Runs `path --version` as CheckRunsAsKedo does and returns the version that its first line
// names ("kedo version <version> ..."). Fails as CheckRunsAsKedo does, or with "kedo --version
// named no semantic version: ..." when the word after "kedo version " is none.
Result<SemVer> KedoVersion(const std::string& path, std::chrono::milliseconds limit,
                           char* const* environment);

// Removes staged files (".kedo.update-XXXXXX") left in `dir` by an update that was killed.
// A staged file in use by a running update is locked by it and stays.
void RemoveStaleStaged(const std::string& dir);

// Whether Replace could stage a copy beside `to`, without writing anything: the error is the
// one that creating the staged copy would give when the directory cannot be written.
Error CheckCanStage(const std::string& to);

// Where a Replace stopped.
enum class SwapStage {
  kDone,
  kBackup,   // the old executable could not be kept as the backup: the installed one is untouched
  kReplace,  // the new executable could not be put in place: the installed one is untouched
  kRefused,  // the staged copy failed the check: the installed one is untouched
};

struct SwapResult {
  SwapStage stage = SwapStage::kDone;
  Error err;
};

struct ReplaceOptions {
  // Runs on the staged copy (at its final directory and mode) before anything else changes;
  // an error refuses it (kRefused).
  std::function<Error(const std::string& staged)> check;
  // Called after each step with its name: "staged", "checked", "backup", "swapped".
  std::function<void(std::string_view step)> onStep;
};

// Puts the executable `from` in place of `to` so that `to` names a whole, runnable executable
// at every instant, and keeps the old one as `to` + ".tmp":
//  1. copies `from` (a regular file, not a link) into `to`'s directory under a staged name
//     (".kedo.update-XXXXXX"), with the mode of the old `to` (0755 when there is none), flushed
//     to disk, so the final rename never crosses file systems; kReplace on failure;
//  2. runs options.check on the staged copy (kRefused);
//  3. copies the old `to` the same way and renames that copy over `to`.tmp (kBackup);
//  4. renames the staged copy over `to`, one atomic step (kReplace).
// On every failure the staged copies are removed and `to` is untouched. `from` stays as it is.
SwapResult Replace(const std::string& from, const std::string& to,
                   const ReplaceOptions& options = {});

}  // namespace kedo::release
