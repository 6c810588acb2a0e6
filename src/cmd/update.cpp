// The update command: self-update from the release server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/ascii.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "http/url.h"
#include "json/encode.h"
#include "release/archive.h"
#include "release/checksum.h"
#include "release/fetch.h"
#include "release/install.h"
#include "release/package_owner.h"
#include "release/semver.h"
#include "release/sha256.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/path.h"
#include "utils/pb.h"
#include "utils/user.h"
#include "version/version.h"

namespace kedo::cmd {
namespace {

constexpr std::chrono::seconds kDefaultStallLimit{60};
// The checksum list is a few lines; anything near this is not one.
constexpr int64_t kMaxListBytes = int64_t{1} << 20;
// Far above any real release, low enough that a hostile server cannot fill a disk with it.
constexpr int64_t kDefaultMaxBytes = int64_t{512} << 20;
constexpr std::chrono::seconds kVersionCheckLimit{5};
constexpr std::chrono::milliseconds kLockWait{3000};
constexpr const char* kLockName = ".update.lock";
constexpr const char* kUnpackPrefix = ".unpack-";
constexpr const char* kCheckPrefix = ".check-";
constexpr const char* kListPrefix = "checksums.txt_";
// Set only by tests: the process kills itself right after the named step of the swap
// ("staged", "checked", "backup" or "swapped") to show what an interruption leaves.
constexpr const char* kKillAtVariable = "KEDO_TEST_UPDATE_KILL_AT";

bool checkFlag = false;

// Files and directories of this run, removed when it ends, whatever the outcome.
std::vector<std::string>& runFiles() {
  static std::vector<std::string> files;
  return files;
}

void removeRunFiles() {
  for (const std::string& path : runFiles())
    (void)utils::RemoveAll(path);
  runFiles().clear();
}

// Ends the run like errorExitf, leaving none of its files behind.
template <class... Args>
[[noreturn]] void fail(std::string_view format, const Args&... args) {
  removeRunFiles();
  errorExitf(format, args...);
}

// A whole number above 0 from KEDO_<SETTING>, or `fallback` when unset. A value that is set but
// not such a number is an error rather than silently the default.
int64_t positiveSetting(const char* setting, const char* variable, const char* unit,
                        int64_t fallback) {
  std::string v = utils::GetStrEnv(setting);
  if (v.empty())
    return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0)
    fail("invalid %s %q: expected a whole number of %s above 0", variable, ShowForeign(v, 100),
         unit);
  return n;
}

std::string getDefaultDistDir() {
  Result<std::string> base = utils::UserCacheDir();
  if (!base.ok())
    fail("Unable find download directory: %s", base.error());
  return utils::JoinPath({base.value(), "kedo", "dist"});
}

// Holds a lock on the download directory until the process ends: exclusive for an update,
// shared for a check. Waits a short time for a running update to finish.
void lockDistDir(const std::string& dir, bool exclusive) {
  if (Error err = utils::MkdirAll(dir, 0755))
    fail("Unable lock the download directory: %s", err);
  std::string path = utils::JoinPath({dir, kLockName});
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    fail("Unable lock the download directory: %s", utils::OsError("open", path, errno));
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      fail("Unable lock the download directory: %s", utils::OsError("lock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline)
      fail("another update is running");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The descriptor stays open, and the lock held, until the process ends.
}

// Removes what killed runs left in the download directory. Only called under the exclusive
// lock, so no other run is using any of it.
void removeStaleRunFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kUnpackPrefix, 0) == 0 || name.rfind(kCheckPrefix, 0) == 0 ||
        name.rfind(kListPrefix, 0) == 0) {
      (void)utils::RemoveAll(e.path().string());
    }
  }
}

// Downloads `url` into the file `to` with a progress bar on standard error and says how long
// it took, whatever the outcome. A quiet fetch shows neither.
release::FetchResult fetch(const std::string& url, const std::string& to,
                           release::FetchOptions options, bool quiet) {
  // The bar animates only when standard error, where errWriter writes, is a terminal.
  std::ostringstream discard;
  utils::ProgressBar bar(quiet ? static_cast<std::ostream&>(discard) : *errWriter,
                         !quiet && ::isatty(STDERR_FILENO) == 1);
  options.stallLimit = std::chrono::seconds(positiveSetting("stall_timeout", "KEDO_STALL_TIMEOUT",
                                                            "seconds", kDefaultStallLimit.count()));
  release::FetchResult result = release::Fetch(url, to, bar, options);
  if (!quiet) {
    *outWriter << Sprintf("Download resource %s in %s\n", to,
                          release::FormatDuration(result.elapsed));
    outWriter->flush();
  }
  return result;
}

// Advice for a checksum list that could not be fetched, when the release address is the
// likely cause; "" otherwise.
std::string releaseUrlHint(const release::FetchResult& fetched) {
  std::string base = release::BaseUrl();
  std::string suffix = std::string("/") + release::kReleasePath;
  if (base.size() >= suffix.size() &&
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string bare = base.substr(0, base.size() - suffix.size());
    return Sprintf(
        "KEDO_RELEASE_URL must be the release server's base URL, without %q: %s was tried; "
        "expected the form <base URL>/%s/checksums.txt, such as %s",
        suffix, http::RedactURL(release::ReleaseUrl(base, "checksums.txt")), release::kReleasePath,
        http::RedactURL(release::ReleaseUrl(bare, "checksums.txt")));
  }
  if (fetched.unreachable && utils::GetStrEnv("release_url").empty())
    return Sprintf(
        "The built-in release server %s cannot be reached; set KEDO_RELEASE_URL to "
        "the base URL of your release server",
        http::RedactURL(base));
  return "";
}

Result<release::CheckSum> getCheckSumFromUri(const std::string& filename, bool quiet,
                                             std::string& hint) {
  release::FetchOptions options;
  options.maxBytes = kMaxListBytes;
  // Every run reads the list as the server has it now.
  options.resume = false;
  release::FetchResult fetched =
      fetch(release::ReleaseUrl(release::BaseUrl(), "checksums.txt"), filename, options, quiet);
  if (fetched.err) {
    hint = releaseUrlHint(fetched);
    return fetched.err;
  }
  Result<std::string> text = utils::ReadFile(filename);
  if (!text.ok())
    return text.error();
  std::istringstream reader(text.value());
  Result<release::CheckSum> check =
      release::getCheckSum(reader, version::OsName(), version::ArchName());
  if (!check.ok())
    return check.error();
  // Without the header the time is simply unknown; a header that is there must be a date.
  std::string lastModified = fetched.Header("Last-Modified");
  if (!lastModified.empty()) {
    Result<std::time_t> modified = release::ParseHttpDate(lastModified);
    if (!modified.ok())
      return modified.error();
    check.value().Time = modified.value();
  }
  return check;
}

// Kills this process after the swap step named by the test-only variable.
void killAtStep(std::string_view step) {
  const char* at = std::getenv(kKillAtVariable);
  if (at != nullptr && step == at) {
    outWriter->flush();
    errWriter->flush();
    ::kill(::getpid(), SIGKILL);
  }
}

// The Debian package that owns the installed or the running executable, if any: the package
// manager alone updates its files.
std::string debianPackage(const std::string& installed) {
  std::string pkg = release::DebianPackageOwning(installed);
  return pkg.empty() ? release::DebianPackageOwning("/proc/self/exe") : pkg;
}

// Downloads, checks and unpacks the release archive of `check` into a directory of its own
// below `dir`, then puts its executable in place of the installed one.
void update(const std::string& dir, const release::CheckSum& check) {
  const int64_t maxBytes =
      positiveSetting("update_max_bytes", "KEDO_UPDATE_MAX_BYTES", "bytes", kDefaultMaxBytes);
  std::string archivePath = utils::JoinPath({dir, check.Name});
  release::FetchOptions options;
  options.maxBytes = maxBytes;
  release::FetchResult fetched =
      fetch(release::ReleaseUrl(release::BaseUrl(), check.Name), archivePath, options, false);
  if (fetched.err) {
    // Only a transfer cut short is worth continuing; anything else is of no use, and after a
    // full disk nothing may stay.
    if (!fetched.resumable)
      (void)utils::RemoveAll(archivePath);
    std::string why = ShowForeign(fetched.err);
    if (fetched.tooLarge)
      why += "; KEDO_UPDATE_MAX_BYTES sets the limit";
    fail("Unable fetch package %s: %s", check.Name, why);
  }
  // From here on the archive is complete: kept after a successful update, removed otherwise.
  runFiles().push_back(archivePath);

  // Nothing of the archive is unpacked before its digest matches the list.
  Result<std::string> digest = release::FileSha256(archivePath);
  if (!digest.ok())
    fail("Unable check package %s: %s", check.Name, digest.error());
  if (!EqualFold(digest.value(), check.Hash)) {
    fail("Checksum mismatch of package %s: the list says %s, the download has %s", check.Name,
         ShowForeign(check.Hash, 200), digest.value());
  }

  // A directory of this run only: nothing left by an earlier run can be taken for the new
  // executable.
  std::string unpackDir = utils::JoinPath({dir, std::string(kUnpackPrefix) + "XXXXXX"});
  if (::mkdtemp(unpackDir.data()) == nullptr)
    fail("Untar failed %s", utils::OsError("mkdir", unpackDir, errno));
  runFiles().push_back(unpackDir);
  {
    // The stream hides why an open failed; the call itself says it.
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      fail("Untar failed %s", utils::OsError("open", archivePath, errno));
    ::close(fd);
    std::ifstream archive(archivePath, std::ios::binary);
    if (!archive)
      fail("Untar failed %s", Error("open " + archivePath + ": cannot be read"));
    if (Error err = release::Untar(archive, unpackDir, maxBytes)) {
      std::string why = ShowForeign(err);
      if (why.find("exceeds the limit") != std::string::npos)
        why += "; KEDO_UPDATE_MAX_BYTES sets the limit";
      fail("Untar failed %s", why);
    }
  }

  std::string fromName = utils::JoinPath({unpackDir, release::ExecutableName("kedo")});
  if (Error err = release::CheckNewExecutable(fromName))
    fail("Refused release %s: %s", check.Name, err);
  Result<std::string> installed = release::LookPath(release::ExecutableName("kedo"));
  if (!installed.ok())
    fail("Not Found App %s: %s", "kedo", installed.error());
  const std::string& to = installed.value();
  const char* scoop = std::getenv("SCOOP");
  if (scoop != nullptr && release::UnderScoop(to, scoop))
    fail("Kedo was installed from scoop.\nPlease:\n\tscoop update kedo");
  if (std::string pkg = debianPackage(to); !pkg.empty())
    fail(
        "Kedo was installed by the Debian package %s.\nPlease:\n\tsudo apt-get install "
        "--only-upgrade %s",
        pkg, pkg);

  release::RemoveStaleStaged(to.substr(0, to.rfind('/')));
  release::ReplaceOptions replace;
  replace.check = [](const std::string& staged) {
    return release::CheckRunsAsKedo(staged, kVersionCheckLimit);
  };
  replace.onStep = killAtStep;
  release::SwapResult swap = release::Replace(fromName, to, replace);
  switch (swap.stage) {
    case release::SwapStage::kDone:
      break;
    case release::SwapStage::kRefused:
      fail("Refused release %s: the new kedo does not run here: %s", check.Name, swap.err);
    case release::SwapStage::kBackup:
      *errWriter << swap.err.message() << '\n';
      fail("Backup of `%s` to `%s` failed", to, to + ".tmp");
    case release::SwapStage::kReplace:
      *errWriter << swap.err.message() << '\n';
      fail("Unable put the new kedo at `%s`; the installed kedo is unchanged", to);
  }
  // The verified archive stays, as a later run may use it again.
  runFiles().erase(std::remove(runFiles().begin(), runFiles().end(), archivePath),
                   runFiles().end());
}

void printCheck(const release::SemVer& current, const release::SemVer& latest) {
  bool available = release::CompareSemVer(latest, current) > 0;
  if (jsonOutput()) {
    json::Writer w;
    w.BeginObject();
    w.Key("current");
    w.String(current.String());
    w.Key("latest");
    w.String(latest.String());
    w.Key("update_available");
    w.Bool(available);
    w.EndObject();
    printJson(w);
    return;
  }
  *outWriter << Sprintf("current version: %s\nlatest version: %s\nupdate available: %s\n",
                        current.String(), latest.String(), available ? "yes" : "no");
}

void runUpdate(cli::Command&, const cli::Args&) {
  Result<release::SemVer> current = release::ParseSemVer(version::GitDescribe);
  if (!current.ok())
    fail("current version invalid %s", version::GitDescribe);
  // Bad settings are refused before anything is fetched.
  (void)positiveSetting("stall_timeout", "KEDO_STALL_TIMEOUT", "seconds",
                        kDefaultStallLimit.count());
  if (!checkFlag)
    (void)positiveSetting("update_max_bytes", "KEDO_UPDATE_MAX_BYTES", "bytes", kDefaultMaxBytes);
  std::string dir = getDefaultDistDir();
  lockDistDir(dir, /*exclusive=*/!checkFlag);

  std::string filename;
  if (checkFlag) {
    filename = utils::JoinPath({dir, std::string(kCheckPrefix) + "XXXXXX"});
    int fd = ::mkstemp(filename.data());
    if (fd < 0)
      fail("Unable get checksum %s", utils::OsError("open", filename, errno));
    ::close(fd);
  } else {
    removeStaleRunFiles(dir);
    filename = utils::JoinPath(
        {dir, Sprintf("%s_%d", "checksums.txt", static_cast<long long>(std::time(nullptr)))});
  }
  runFiles().push_back(filename);
  std::string hint;
  Result<release::CheckSum> check = getCheckSumFromUri(filename, checkFlag, hint);
  if (!check.ok()) {
    if (!hint.empty())
      fail("Unable get checksum %s\n%s", ShowForeign(check.error()), hint);
    fail("Unable get checksum %s", ShowForeign(check.error()));
  }
  Result<release::SemVer> latest = release::ParseSemVer(check.value().Version);
  if (!latest.ok())
    fail("Invalid release version %q in the checksum list", check.value().Version);
  if (checkFlag) {
    removeRunFiles();
    printCheck(current.value(), latest.value());
    return;
  }
  if (release::CompareSemVer(latest.value(), current.value()) <= 0) {
    removeRunFiles();
    *outWriter << Sprintf("kedo %s is up to date (the newest release is %s)\n",
                          current.value().String(), latest.value().String());
    return;
  }
  update(dir, check.value());
  removeRunFiles();
  *errWriter << Sprintf("kedo updated from %s to %s\n", current.value().String(),
                        latest.value().String());
}

}  // namespace

std::unique_ptr<cli::Command> updateCmd() {
  auto cmd = newCommand("update", "update self");
  // Only --check prints a document; the update itself refuses -o json like every command
  // without one.
  withJsonOutput(*cmd);
  cmd->Args = [](cli::Command& c, const cli::Args& args) {
    if (jsonOutput() && !checkFlag)
      return Error(Sprintf("output \"json\" is not available for %q: it prints no JSON document",
                           c.CommandPath()));
    return cli::ExactArgs(0)(c, args);
  };
  cmd->Flags().BoolVarP(&checkFlag, "check", "", false,
                        "only show the current and the newest version; download no release");
  cmd->Run = runUpdate;
  return cmd;
}

}  // namespace kedo::cmd
