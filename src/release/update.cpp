// The self-update pipeline: every stage of one update run, in order.
#include "release/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "fs/file.h"
#include "release/archive.h"
#include "release/checksum.h"
#include "release/fetch.h"
#include "release/install.h"
#include "release/sha256.h"

namespace kedo::release {
namespace {

constexpr const char* kLockName = ".update.lock";
constexpr const char* kUnpackPrefix = ".unpack-";
constexpr const char* kCheckPrefix = ".check-";
constexpr const char* kListPrefix = "checksums.txt_";

// Files and directories of one run, removed when it ends, whatever the outcome, unless kept.
class RunFiles {
 public:
  RunFiles() = default;
  ~RunFiles() {
    for (const std::string& path : paths_)
      (void)fs::RemoveAll(path);
  }
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Keep(const std::string& path) {
    paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
  }

 private:
  std::vector<std::string> paths_;
};

// The lock file of the download directory, held while open.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  int fd_ = -1;
};

// Removes what killed runs left in the download directory. Only called under the exclusive
// lock, so no other run is using any of it.
void removeStaleRunFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kUnpackPrefix, 0) == 0 || name.rfind(kCheckPrefix, 0) == 0 ||
        name.rfind(kListPrefix, 0) == 0) {
      (void)fs::RemoveAll(e.path().string());
    }
  }
}

// One update run; each stage returns false once the run has failed.
class Run {
 public:
  Run(const UpdateOptions& options, const UpdateObserver& observer)
      : options_(options), observer_(observer) {}

  UpdateResult Go() {
    // The installed executable as this run found it, to tell afterwards whether another update
    // replaced it while this one waited for the lock.
    std::optional<FileId> before;
    if (!readOnly()) {
      before = readInstalled();
      step("read");
    }
    if (!lock())
      return result_;
    std::optional<FileId> now = readInstalled();
    if (!readList())
      return result_;
    if (options_.checkOnly) {
      result_.outcome = UpdateOutcome::kChecked;
      return result_;
    }
    if (!readOnly() && now && !(before && *before == *now) && result_.installedVersion &&
        CompareSemVer(result_.latest, *result_.installedVersion) <= 0) {
      result_.outcome = UpdateOutcome::kUpdatedMeanwhile;
      return result_;
    }
    if (CompareSemVer(result_.latest, options_.current) <= 0) {
      result_.outcome = options_.preview ? UpdateOutcome::kPreviewed : UpdateOutcome::kUpToDate;
      return result_;
    }
    if (options_.preview) {
      if (refusePackaged() && locate() && writableInstallDir())
        result_.outcome = UpdateOutcome::kPreviewed;
      return result_;
    }
    if (!refusePackaged() || !download() || !unpack() || !swap())
      return result_;
    // The verified archive stays, as a later run may use it again.
    files_.Keep(archivePath_);
    result_.outcome = UpdateOutcome::kUpdated;
    return result_;
  }

 private:
  // Device, inode, size and modification time of a file: another file, or the same one rewritten,
  // differs in one of them.
  struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    bool operator==(const FileId& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };

  bool readOnly() const { return options_.checkOnly || options_.preview; }

  void step(std::string_view name) const {
    if (observer_.step)
      observer_.step(name);
  }

  // Reads the installed executable's version into the result, and whether it is the running
  // one; returns its identity, or nothing when none is found.
  std::optional<FileId> readInstalled() {
    result_.installedVersion.reset();
    result_.installedIsRunning = false;
    if (!installed().ok())
      return std::nullopt;
    const std::string& path = installed().value();
    result_.installed = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return std::nullopt;
    FileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    struct stat running;
    result_.installedIsRunning = ::stat(options_.running.c_str(), &running) == 0 &&
                                 running.st_dev == st.st_dev && running.st_ino == st.st_ino;
    Result<SemVer> version =
        KedoVersion(path, options_.versionCheckLimit, options_.childEnvironment);
    if (version.ok())
      result_.installedVersion = version.value();
    return id;
  }

  bool fail(UpdateStage stage, Error err) {
    result_.stage = stage;
    result_.err = std::move(err);
    return false;
  }

  // Exclusive for an update, shared for a check; waits a short time for a running update.
  bool lock() {
    if (Error err = fs::MkdirAll(options_.dir, 0755))
      return fail(UpdateStage::kLock, err);
    std::string path = JoinPath({options_.dir, kLockName});
    lock_.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock_.fd_ < 0)
      return fail(UpdateStage::kLock, fs::OsError("open", path, errno));
    auto deadline = std::chrono::steady_clock::now() + options_.lockWait;
    const int mode = readOnly() ? LOCK_SH : LOCK_EX;
    while (::flock(lock_.fd_, mode | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return fail(UpdateStage::kLock, fs::OsError("lock", path, errno));
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(UpdateStage::kBusy, Error());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Downloads `url` into the file `to`, feeding the observer's bar, and reports how long it
  // took, whatever the outcome.
  FetchResult fetch(const std::string& url, const std::string& to, FetchOptions fetchOptions) {
    fetchOptions.stallLimit = options_.stallLimit;
    fetchOptions.proxies = options_.proxies;
    fetchOptions.machineRoots = options_.machineRoots;
    std::ostringstream discard;
    std::unique_ptr<progress::ProgressBar> bar;
    if (observer_.newBar)
      bar = observer_.newBar();
    if (!bar)
      bar = std::make_unique<progress::ProgressBar>(discard, false, true);
    FetchResult fetched = Fetch(url, to, *bar, fetchOptions);
    if (observer_.downloaded)
      observer_.downloaded(to, fetched.elapsed);
    return fetched;
  }

  // Fetches the checksum list afresh and takes this platform's entry.
  bool readList() {
    std::string filename;
    if (readOnly()) {
      filename = JoinPath({options_.dir, std::string(kCheckPrefix) + "XXXXXX"});
      int fd = ::mkstemp(filename.data());
      if (fd < 0)
        return fail(UpdateStage::kListFile, fs::OsError("open", filename, errno));
      ::close(fd);
    } else {
      removeStaleRunFiles(options_.dir);
      filename = JoinPath({options_.dir, Sprintf("%s_%d", "checksums.txt",
                                                 static_cast<long long>(std::time(nullptr)))});
    }
    files_.Add(filename);

    FetchOptions fetchOptions;
    fetchOptions.maxBytes = options_.maxListBytes;
    // Every run reads the list as the server has it now.
    fetchOptions.resume = false;
    FetchResult fetched =
        fetch(ReleaseUrl(options_.baseUrl, "checksums.txt"), filename, fetchOptions);
    if (fetched.err) {
      result_.listUnreachable = fetched.unreachable;
      return fail(UpdateStage::kListFetch, fetched.err);
    }
    Result<std::string> text = fs::ReadFile(filename);
    if (!text.ok())
      return fail(UpdateStage::kList, text.error());
    std::istringstream reader(text.value());
    Result<CheckSum> check = getCheckSum(reader, options_.os, options_.arch);
    if (!check.ok())
      return fail(UpdateStage::kList, check.error());
    // Without the header the time is simply unknown; a header that is there must be a date.
    std::string lastModified = fetched.Header("Last-Modified");
    if (!lastModified.empty()) {
      Result<std::time_t> modified = ParseHttpDate(lastModified);
      if (!modified.ok())
        return fail(UpdateStage::kList, modified.error());
      check.value().Time = modified.value();
    }
    check_ = check.value();
    result_.archive = check_.Name;
    result_.listVersion = check_.Version;
    Result<SemVer> latest = ParseSemVer(check_.Version);
    if (!latest.ok())
      return fail(UpdateStage::kVersion, latest.error());
    result_.latest = latest.value();
    return true;
  }

  // The installed executable, looked up once.
  const Result<std::string>& installed() {
    if (!installed_) {
      installed_ = options_.installed.empty()
                       ? LookPath(ExecutableName("kedo"), options_.searchPath)
                       : Result<std::string>(options_.installed);
    }
    return *installed_;
  }

  // The package manager alone updates its files: asked before anything is downloaded, about
  // the installed and then the running executable.
  bool refusePackaged() {
    if (!installed().ok() || !options_.packageOwner)
      return true;
    std::string pkg = options_.packageOwner(installed().value());
    if (pkg.empty())
      pkg = options_.packageOwner(options_.running);
    if (pkg.empty())
      return true;
    result_.package = pkg;
    result_.installed = installed().value();
    return fail(UpdateStage::kPackaged, Error());
  }

  // Downloads the archive and checks its digest against the list.
  bool download() {
    archivePath_ = JoinPath({options_.dir, check_.Name});
    FetchOptions fetchOptions;
    fetchOptions.maxBytes = options_.maxBytes;
    FetchResult fetched =
        fetch(ReleaseUrl(options_.baseUrl, check_.Name), archivePath_, fetchOptions);
    if (fetched.err) {
      // Only a transfer cut short is worth continuing; anything else is of no use, and after a
      // full disk nothing may stay.
      if (!fetched.resumable)
        (void)fs::RemoveAll(archivePath_);
      result_.tooLarge = fetched.tooLarge;
      return fail(UpdateStage::kDownload, fetched.err);
    }
    // From here on the archive is complete: kept after a successful update, removed otherwise.
    files_.Add(archivePath_);

    // Nothing of the archive is unpacked before its digest matches the list.
    Result<std::string> digest = FileSha256(archivePath_);
    if (!digest.ok())
      return fail(UpdateStage::kDigest, digest.error());
    if (!EqualFold(digest.value(), check_.Hash)) {
      result_.expectedHash = check_.Hash;
      result_.actualHash = digest.value();
      return fail(UpdateStage::kMismatch, Error("checksum mismatch"));
    }
    return true;
  }

  // Unpacks the archive into a directory of this run only, so that nothing left by an earlier
  // run can be taken for the new executable.
  bool unpack() {
    unpackDir_ = JoinPath({options_.dir, std::string(kUnpackPrefix) + "XXXXXX"});
    if (::mkdtemp(unpackDir_.data()) == nullptr)
      return fail(UpdateStage::kUnpackOpen, fs::OsError("mkdir", unpackDir_, errno));
    files_.Add(unpackDir_);
    // The stream hides why an open failed; the call itself says it.
    int fd = ::open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail(UpdateStage::kUnpackOpen, fs::OsError("open", archivePath_, errno));
    ::close(fd);
    std::ifstream archive(archivePath_, std::ios::binary);
    if (!archive)
      return fail(UpdateStage::kUnpackOpen, Error("open " + archivePath_ + ": cannot be read"));
    if (Error err = Untar(archive, unpackDir_, options_.maxBytes))
      return fail(UpdateStage::kUnpack, err);
    return true;
  }

  // Finds the installed executable, which must not lie under the Windows package manager.
  bool locate() {
    if (!installed().ok())
      return fail(UpdateStage::kLocate, installed().error());
    result_.installed = installed().value();
    if (UnderScoop(result_.installed, options_.scoop))
      return fail(UpdateStage::kScoop, Error());
    return true;
  }

  // Whether the staged copy could be created beside the installed executable; the error is
  // the one that creating it would give.
  bool writableInstallDir() {
    if (Error err = CheckCanStage(installed().value()))
      return fail(UpdateStage::kReplace, err);
    return true;
  }

  // Checks the new executable and puts it in place of the installed one.
  bool swap() {
    std::string from = JoinPath({unpackDir_, ExecutableName("kedo")});
    if (Error err = CheckNewExecutable(from))
      return fail(UpdateStage::kVerify, err);
    if (!locate())
      return false;
    const std::string& to = installed().value();

    RemoveStaleStaged(to.substr(0, to.rfind('/')));
    ReplaceOptions replace;
    std::chrono::milliseconds limit = options_.versionCheckLimit;
    char* const* environment = options_.childEnvironment;
    replace.check = [limit, environment](const std::string& staged) {
      return CheckRunsAsKedo(staged, limit, environment);
    };
    replace.onStep = observer_.step;
    SwapResult swapped = Replace(from, to, replace);
    switch (swapped.stage) {
      case SwapStage::kDone:
        return true;
      case SwapStage::kRefused:
        return fail(UpdateStage::kRuns, swapped.err);
      case SwapStage::kBackup:
        return fail(UpdateStage::kBackup, swapped.err);
      case SwapStage::kReplace:
        return fail(UpdateStage::kReplace, swapped.err);
    }
    return true;
  }

  const UpdateOptions& options_;
  const UpdateObserver& observer_;
  UpdateResult result_;
  // Declared before the run's files, so that they are removed while the lock is still held.
  DirLock lock_;
  RunFiles files_;
  CheckSum check_;
  std::string archivePath_;
  std::string unpackDir_;
  std::optional<Result<std::string>> installed_;
};

}  // namespace

UpdateResult Update(const UpdateOptions& options, const UpdateObserver& observer) {
  return Run(options, observer).Go();
}

}  // namespace kedo::release
