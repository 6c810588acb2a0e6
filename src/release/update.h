// Update: the whole self-update, from the checksum list to the swap of the installed
// executable, as one call that prints nothing and says where it stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/proxy.h"
#include "http/tls.h"
#include "progress/bar.h"
#include "release/package_owner.h"
#include "release/semver.h"

namespace kedo::release {

// Where an update stopped. Every stage but kDone comes with the error that stopped it (for
// kBusy and kPackaged and kScoop the error is empty: the stage says it all).
enum class UpdateStage {
  kDone,
  kLock,        // the download directory could not be created or locked
  kBusy,        // another update held the download directory for too long
  kListFile,    // the local file for the checksum list could not be created
  kListFetch,   // the checksum list could not be fetched
  kList,        // the checksum list could not be read or understood
  kVersion,     // the list's version is no semantic version
  kPackaged,    // a Debian package owns the executable: its package manager updates it
  kDownload,    // the release archive could not be fetched
  kDigest,      // the archive's digest could not be computed
  kMismatch,    // the archive's digest is not the one of the list
  kUnpackOpen,  // the unpack directory or the archive could not be opened
  kUnpack,      // the archive was refused or could not be unpacked
  kVerify,      // the unpacked executable is missing, empty or not executable
  kLocate,      // no installed executable on the search path
  kScoop,       // the installed executable lies under the Windows package manager's root
  kRuns,        // the staged new executable does not run as kedo
  kBackup,      // the old executable could not be kept as the backup
  kReplace,     // the new executable could not be put in place
};

// What a finished update did.
enum class UpdateOutcome {
  kChecked,    // check-only: the newest version was read, nothing was downloaded
  kPreviewed,  // preview: what an update would do was found out, nothing was downloaded
  kUpToDate,   // the newest release is not newer than the running one
  kUpdated,    // the installed executable is the newest release now
  // Another update replaced the installed executable while this one waited for the lock, and
  // no newer release than the one it installed remains: nothing was done.
  kUpdatedMeanwhile,
};

// What the caller sees of an update while it runs; every member may be left empty.
struct UpdateObserver {
  // The bar that shows the download of one file, fed while it arrives. Without it nothing is
  // shown.
  std::function<std::unique_ptr<progress::ProgressBar>()> newBar;
  // The download into the local file `file` ended, successfully or not, after `elapsed`.
  std::function<void(const std::string& file, std::chrono::nanoseconds elapsed)> downloaded;
  // Called after each step: "read" (the installed executable's version, read before the lock),
  // and those of the swap ("staged", "checked", "backup", "swapped").
  std::function<void(std::string_view step)> step;
};

struct UpdateOptions {
  std::string baseUrl;  // the release server's base URL, without trailing slashes
  std::string dir;      // the download directory, created when missing
  SemVer current;       // the running version
  std::string os;       // the platform of the wanted archive, e.g. "linux"
  std::string arch;     // e.g. "amd64"
  // Only read the newest version: no download of the archive, a shared lock, no cleaning.
  bool checkOnly = false;
  // As checkOnly, and when the release is newer than `current`, also make the checks of an
  // update that need no download: a packaged executable (kPackaged), none on the search path
  // (kLocate), one under `scoop` (kScoop), an install directory that cannot be written
  // (kReplace). Nothing is fetched but the list and nothing is written.
  bool preview = false;
  // The installed executable; empty: the first "kedo" on `searchPath`.
  std::string installed;
  // The search path ($PATH) the installed executable is looked up on.
  std::string searchPath;
  // The proxy variables of every download. Null: no proxy.
  std::shared_ptr<const http::ProxyEnvironment> proxies;
  // The machine's trust roots (SSL_CERT_FILE, SSL_CERT_DIR) of https downloads.
  http::TrustRoots machineRoots;
  // When non-empty, an installed executable below this root is refused (kScoop).
  std::string scoop;
  // The environment of the programs the update runs (the executables asked for their version,
  // dpkg). Null: an empty one.
  char* const* childEnvironment = nullptr;
  // The Debian package owning a path, or "". Empty: none is asked.
  std::function<std::string(const std::string& path)> packageOwner;
  // The running executable, asked about after the installed one.
  std::string running = "/proc/self/exe";
  std::chrono::seconds stallLimit{60};
  int64_t maxListBytes = int64_t{1} << 20;
  // The largest archive, and the most bytes it may unpack to.
  int64_t maxBytes = int64_t{512} << 20;
  std::chrono::milliseconds versionCheckLimit{5000};
  std::chrono::milliseconds lockWait{3000};
};

struct UpdateResult {
  UpdateStage stage = UpdateStage::kDone;
  Error err;
  UpdateOutcome outcome = UpdateOutcome::kUpToDate;  // when stage is kDone
  SemVer latest;                                     // once the list was read
  std::string listVersion;                           // the version text of the list's entry
  std::string archive;       // the archive's file name, once the list was read
  std::string expectedHash;  // kMismatch: the digest the list gives
  std::string actualHash;    // kMismatch: the digest of the download
  std::string installed;     // the installed executable, once found
  // The version the installed executable answered with --version, read once the lock is
  // held; none when no executable was found or it did not answer with a version.
  std::optional<SemVer> installedVersion;
  bool installedIsRunning = false;  // the installed executable is the running one
  std::string package;              // kPackaged: the owning package
  bool listUnreachable = false;     // kList: the server never answered
  bool tooLarge = false;            // kDownload: the archive exceeded maxBytes

  bool ok() const { return stage == UpdateStage::kDone; }
};

// Runs the update in `dir`:
//  1. reads the installed executable's version (not for checkOnly or preview), then locks the
//     download directory (exclusive; shared for checkOnly and preview), waiting at most
//     lockWait for a running update (kLock, kBusy), reads the installed version again
//     (installedVersion) and removes what killed runs left in the directory;
//  2. fetches the checksum list afresh and takes the entry of os/arch (kListFile, kListFetch,
//     kList, kVersion); checkOnly ends here (kChecked). When another update replaced the
//     installed executable while this one waited and the release is not newer than what it
//     installed, the run ends (kUpdatedMeanwhile); a release not newer than `current` ends it
//     too (kUpToDate, or kPreviewed for preview). Preview makes its checks and ends
//     (kPreviewed);
//  3. refuses an installed or running executable owned by a Debian package (kPackaged) before
//     anything else is fetched;
//  4. fetches the archive, resuming an interrupted transfer (kDownload), checks its digest
//     (kDigest, kMismatch) and unpacks it into a directory of this run (kUnpackOpen, kUnpack);
//  5. checks the new executable (kVerify), finds the installed one (kLocate, kScoop) and swaps
//     it in through Replace, running it with --version first (kRuns, kBackup, kReplace).
// Nothing of a run is left behind but the verified archive of a successful update, or an
// archive whose transfer was cut short and may be continued.
UpdateResult Update(const UpdateOptions& options, const UpdateObserver& observer = {});

}  // namespace kedo::release
