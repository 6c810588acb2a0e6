// Replacement of the installed executable by a new one.
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::release {

// The executable file name of `name` on this platform ("kedo"; "kedo.exe" on Windows).
std::string ExecutableName(const std::string& name);

// Finds `name` the way a shell does: the first directory of $PATH holding a regular file of
// that name with an execute bit. Relative and empty entries of $PATH are skipped, so the
// result never depends on the current directory. Fails with
// `executable file "<name>" not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Whether `path` lies below the package manager root `scoop` (non-empty), comparing letters
// without regard to case on Windows.
bool UnderScoop(const std::string& path, const std::string& scoop);

// Where a Replace stopped.
enum class SwapStage {
  kDone,
  kBackup,   // the installed executable could not be moved aside: it is untouched
  kReplace,  // the new executable could not be put in place: the installed one is back
};

struct SwapResult {
  SwapStage stage = SwapStage::kDone;
  Error err;
};

// Puts the executable `from` in place of `to`, keeping the old one as `to` + ".tmp":
//  1. copies `from` (a regular file, not a link) into `to`'s directory under a temporary name,
//     with its permission bits, flushed to disk, so the final rename never crosses file systems;
//  2. renames `to` to `to`.tmp (kBackup on failure; the copy is removed);
//  3. renames the copy to `to`; on failure the backup is renamed back to `to` (kReplace).
// A failure of step 1 is kReplace as well, with `to` untouched. `from` stays as it is.
SwapResult Replace(const std::string& from, const std::string& to);

}  // namespace kedo::release
