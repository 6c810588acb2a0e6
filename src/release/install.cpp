// LookPath, the package-manager rule and the swap of the installed executable.
#include "release/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/sprintf.h"
#include "fs/file.h"

namespace kedo::release {
namespace {

std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return fs::OsError("rename", from + " " + to, err);
}

constexpr const char* kStagedPrefix = ".kedo.update-";

// A staged copy: its path, and a read-only descriptor that holds a lock on it for as long as
// this process may still use it, so that RemoveStaleStaged of another run leaves it alone.
struct Staged {
  std::string path;
  int lockFd = -1;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  Staged(Staged&& o) noexcept : path(std::move(o.path)), lockFd(o.lockFd) { o.lockFd = -1; }
  Staged& operator=(Staged&&) = delete;
  ~Staged() {
    if (lockFd >= 0)
      ::close(lockFd);
  }
  // Removes the file (when it is still there under its staged name).
  void Discard() const {
    if (!path.empty())
      ::unlink(path.c_str());
  }
};

// Copies `from` into a new staged file in `dir` with permission bits `mode`, flushed to disk.
Result<Staged> stageCopy(const std::string& from, const std::string& dir, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0)
    return fs::OsError("open", from, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return fs::OsError("stat", from, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return Error(from + " is not a regular file");
  }
  std::string tmpl = dir + "/" + kStagedPrefix + "XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fs::OsError("open", dir + "/" + kStagedPrefix + "XXXXXX", err);
  }
  Staged staged;
  staged.path = tmpl;
  staged.lockFd = ::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
  if (staged.lockFd >= 0)
    (void)::flock(staged.lockFd, LOCK_EX | LOCK_NB);
  Error failure;
  char buf[1 << 16];
  while (!failure) {
    ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      failure = fs::OsError("read", from, errno);
      break;
    }
    if (got == 0)
      break;
    failure = fs::WriteAll(out, std::string_view(buf, static_cast<size_t>(got)), tmpl);
  }
  if (!failure && ::fchmod(out, mode) != 0)
    failure = fs::OsError("chmod", tmpl, errno);
  if (!failure && ::fsync(out) != 0)
    failure = fs::OsError("sync", tmpl, errno);
  // The writing descriptor must be closed before the file can be run.
  if (::close(out) != 0 && !failure)
    failure = fs::OsError("close", tmpl, errno);
  ::close(in);
  if (failure) {
    staged.Discard();
    return failure;
  }
  return staged;
}

// Reads what the child writes on `fd` until it closes it, `max` bytes have come or `deadline`
// passes; false when the deadline passed first.
bool readUntil(int fd, std::string& out, size_t max,
               std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (out.size() < max) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return ready == 0 ? false : true;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return true;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

std::string ExecutableName(const std::string& name) {
#if defined(_WIN32)
  return name + ".exe";
#else
  return name;
#endif
}

Result<std::string> LookPath(const std::string& name, std::string_view dirs) {
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string_view dir = dirs.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    start = colon == std::string_view::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty() || dir[0] != '/')
      continue;
    std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return Error(Sprintf("executable file %q not found in $PATH", name));
}

bool UnderScoop(const std::string& path, const std::string& scoop) {
  if (scoop.empty() || path.size() < scoop.size())
    return false;
#if defined(_WIN32)
  for (size_t i = 0; i < scoop.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) !=
        std::tolower(static_cast<unsigned char>(scoop[i]))) {
      return false;
    }
  }
  return true;
#else
  return path.compare(0, scoop.size(), scoop) == 0;
#endif
}

Error CheckNewExecutable(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Error(Sprintf("it holds no top-level %s", name));
    return fs::OsError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode))
    return Error(Sprintf("its %s is not a regular file", name));
  if (st.st_size == 0)
    return Error(Sprintf("its %s is empty", name));
  if ((st.st_mode & 0111) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(Sprintf("its %s is not executable (mode %s)", name, std::string(mode)));
  }
  return Error();
}

namespace {

// What `path --version` printed on its first line, or why it printed none.
struct VersionAnswer {
  Error err;          // it could not be started, or did not answer in time
  std::string first;  // its first line of standard output otherwise
};

// The staged copy's name is a random one of no interest to the reader.
constexpr const char* kShownVersionCommand = "kedo --version";

VersionAnswer askVersion(const std::string& path, std::chrono::milliseconds limit,
                         char* const* environment) {
  VersionAnswer answer;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    answer.err = fs::OsError("pipe", path, errno);
    return answer;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that whatever it starts can be stopped with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string arg0 = path;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* const none[] = {nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv,
                         environment != nullptr ? environment : none);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    answer.err =
        Error(Sprintf("it cannot be run: %s", fs::OsError("run", kShownVersionCommand, rc)));
    return answer;
  }
  std::string out;
  bool answered = readUntil(fds[0], out, 64 * 1024, std::chrono::steady_clock::now() + limit);
  ::close(fds[0]);
  // Whatever it still does is of no interest once its first line is known.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.first = out.substr(0, out.find('\n'));
  if (!answered && answer.first.empty()) {
    long ms = static_cast<long>(limit.count());
    answer.err = Error(
        ms % 1000 == 0 ? Sprintf("%s did not answer within %ds", kShownVersionCommand, ms / 1000)
                       : Sprintf("%s did not answer within %dms", kShownVersionCommand, ms));
  }
  return answer;
}

constexpr std::string_view kVersionPrefix = "kedo version ";

// The error for a first line that does not start with kVersionPrefix.
Error notKedo(const std::string& first) {
  return Error(Sprintf("%s printed %q, not a line starting \"kedo version \"", kShownVersionCommand,
                       first.substr(0, 200)));
}

}  // namespace

Error CheckRunsAsKedo(const std::string& path, std::chrono::milliseconds limit,
                      char* const* environment) {
  VersionAnswer answer = askVersion(path, limit, environment);
  if (answer.first.rfind(kVersionPrefix, 0) == 0)
    return Error();
  if (answer.err)
    return answer.err;
  return notKedo(answer.first);
}

Result<SemVer> KedoVersion(const std::string& path, std::chrono::milliseconds limit,
                           char* const* environment) {
  VersionAnswer answer = askVersion(path, limit, environment);
  if (answer.first.rfind(kVersionPrefix, 0) != 0)
    return answer.err ? answer.err : notKedo(answer.first);
  std::string word = answer.first.substr(kVersionPrefix.size());
  word = word.substr(0, word.find(' '));
  Result<SemVer> version = ParseSemVer(word);
  if (!version.ok())
    return Error(Sprintf("%s named no semantic version: %s", kShownVersionCommand,
                         version.error().message()));
  return version;
}

void RemoveStaleStaged(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return;
  const std::string prefix = kStagedPrefix;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st;
    // A lock held by a running update keeps its staged file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

Error CheckCanStage(const std::string& to) {
  const std::string dir = dirOf(to);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return fs::OsError("open", dir + "/" + kStagedPrefix + "XXXXXX", errno);
  return Error();
}

SwapResult Replace(const std::string& from, const std::string& to, const ReplaceOptions& options) {
  auto step = [&](std::string_view name) {
    if (options.onStep)
      options.onStep(name);
  };
  SwapResult r;
  const std::string dir = dirOf(to);
  // The new executable keeps what the operator chose for the old one.
  struct stat old;
  bool haveOld = ::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t mode = haveOld ? (old.st_mode & 0777) : 0755;
  Result<Staged> staged = stageCopy(from, dir, mode);
  if (!staged.ok()) {
    r.stage = SwapStage::kReplace;
    r.err = staged.error();
    return r;
  }
  const std::string& next = staged.value().path;
  step("staged");
  if (options.check) {
    if (Error err = options.check(next)) {
      staged.value().Discard();
      r.stage = SwapStage::kRefused;
      r.err = err;
      return r;
    }
  }
  step("checked");

  // The backup is a copy: the installed path keeps the old executable until the last rename.
  std::string backup = to + ".tmp";
  if (haveOld) {
    Result<Staged> copy = stageCopy(to, dir, mode);
    if (!copy.ok()) {
      staged.value().Discard();
      r.stage = SwapStage::kBackup;
      r.err = copy.error();
      return r;
    }
    if (::rename(copy.value().path.c_str(), backup.c_str()) != 0) {
      r.stage = SwapStage::kBackup;
      r.err = renameError(to, backup, errno);
      copy.value().Discard();
      staged.value().Discard();
      return r;
    }
  }
  step("backup");

  if (::rename(next.c_str(), to.c_str()) != 0) {
    r.stage = SwapStage::kReplace;
    r.err = renameError(next, to, errno);
    staged.value().Discard();
    return r;
  }
  // Makes the renames durable.
  fs::SyncDir(dir);
  step("swapped");
  return r;
}

}  // namespace kedo::release
