// File operations on POSIX systems.
#include "fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/pages.h"

namespace kedo::fs {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
// Symbolic links followed before a path counts as a loop, as the kernel does.
constexpr int kMaxSymlinkHops = 40;

std::string dirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process umask, read without changing it where the system allows.
mode_t currentUmask() {
  Result<std::string> status = ReadFile("/proc/self/status");
  if (status.ok()) {
    const std::string& text = status.value();
    const size_t pos = text.find("\nUmask:");
    if (pos != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 7, nullptr, 8));
    }
  }
  return 022;
}

// Opens `path` for reading when it is a regular file and returns the descriptor with the size
// the file has now. Non-blocking, so that opening a FIFO returns at once instead of waiting for
// a writer. With `dirFd`, `name` is opened relative to it and `path` only names it in errors.
Result<std::pair<int, size_t>> openRegular(const std::string& path, int dirFd = AT_FDCWD,
                                           const char* name = nullptr) {
  const int fd = ::openat(dirFd, name != nullptr ? name : path.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? OsError("read", path, EISDIR) : NotRegularError("open", path);
  }
  return std::pair<int, size_t>(fd, static_cast<size_t>(st.st_size));
}

// Appends the rest of `fd` to `out`, expecting `expected` more bytes. The buffer is made once
// for what the size promised and the kernel copies straight into it: no chunk buffer, no
// doubling (each doubling of a 10 MB string moves it and faults in fresh pages). A file that
// grows meanwhile is still read to its end.
Error readToEnd(int fd, const std::string& path, size_t expected, std::string* out) {
  size_t used = out->size();
  out->reserve(used + expected + 1);  // +1: one spare byte notices the end in the same pass
  AdviseHugePages(out->data() + used, expected);
  out->resize(out->capacity());
  while (true) {
    if (used == out->size()) {
      out->resize(out->size() + out->size() / 2 + 4096);
    }
    const ssize_t n = ::read(fd, out->data() + used, out->size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      out->resize(used);
      return OsError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  out->resize(used);
  return Error();
}

}  // namespace

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT)
    kind = ErrorKind::kNotFound;
  else if (err == EEXIST)
    kind = ErrorKind::kExists;
  else if (err == EACCES || err == EPERM)
    kind = ErrorKind::kPermission;
  return Error(std::move(msg), kind);
}

Error NotRegularError(std::string_view op, std::string_view path) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": not a regular file";
  return Error(std::move(msg));
}

bool IsNotExist(const Error& err) {
  return err.kind() == ErrorKind::kNotFound;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return OsError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Error();
    }
    return OsError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first, skipping trailing slashes.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') {
    --end;
  }
  const size_t slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(dir.substr(0, slash), mode)) {
      return err;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error();
    }
    return OsError("mkdir", dir, err);
  }
  return Error();
}

namespace {

Result<std::string> readRegular(Result<std::pair<int, size_t>> file, const std::string& path) {
  if (!file.ok()) {
    return file.error();
  }
  const auto [fd, size] = file.value();
  std::string data;
  Error err = readToEnd(fd, path, size, &data);
  ::close(fd);
  if (err) {
    return err;
  }
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return readRegular(openRegular(path), path);
}

Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& path) {
  return readRegular(openRegular(path, dirFd, name.c_str()), path);
}

namespace {

// Reads the first line of `fd` in small blocks into out->line; what follows its line end in the
// last block starts out->rest. Sets `*consumed` to the bytes read.
Error readFirstLine(int fd, const std::string& path, FirstLineAndRest* out, size_t* consumed) {
  constexpr size_t kBlock = 8192;
  size_t scanned = 0;
  while (true) {
    out->line.resize(scanned + kBlock);
    const ssize_t n = ::read(fd, out->line.data() + scanned, kBlock);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      out->line.resize(scanned);
      *consumed = scanned;
      return OsError("read", path, errno);
    }
    if (n == 0) {
      out->line.resize(scanned);
      *consumed = scanned;
      return Error();
    }
    const size_t got = static_cast<size_t>(n);
    const void* found = std::memchr(out->line.data() + scanned, '\n', got);
    if (found != nullptr) {
      out->hasLineEnd = true;
      const size_t nl = static_cast<size_t>(static_cast<const char*>(found) - out->line.data());
      const size_t restStart = nl + 1;
      *consumed = scanned + got;
      out->rest.assign(out->line, restStart, *consumed - restStart);
      out->line.resize(nl);
      return Error();
    }
    scanned += got;
  }
}

}  // namespace

Result<FirstLineAndRest> ReadFileSplitFirstLine(const std::string& path) {
  Result<std::pair<int, size_t>> file = openRegular(path);
  if (!file.ok()) {
    return file.error();
  }
  const auto [fd, size] = file.value();
  FirstLineAndRest out;
  // What follows the line end in the last block starts the rest, and the kernel copies
  // everything after that straight into the rest.
  size_t consumed = 0;
  Error err = readFirstLine(fd, path, &out, &consumed);
  if (!err && out.hasLineEnd) {
    err = readToEnd(fd, path, size > consumed ? size - consumed : 0, &out.rest);
  }
  ::close(fd);
  if (err) {
    return err;
  }
  return out;
}

Result<FirstLineAndRest> ReadFileFirstLine(const std::string& path) {
  Result<std::pair<int, size_t>> file = openRegular(path);
  if (!file.ok()) {
    return file.error();
  }
  FirstLineAndRest out;
  size_t consumed = 0;
  Error err = readFirstLine(file.value().first, path, &out, &consumed);
  ::close(file.value().first);
  if (err) {
    return err;
  }
  out.rest.clear();
  return out;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    if (IsNotExist(data.error())) {
      return std::optional<std::string>();
    }
    return data.error();
  }
  return std::optional<std::string>(std::move(data).value());
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) {
      return OsError("readlink", current, errno);
    }
    if (static_cast<size_t>(n) >= link.size()) {
      continue;  // the link changed under us: read it again
    }
    link.resize(static_cast<size_t>(n));
    current = !link.empty() && link.front() == '/' ? link : dirName(current) + "/" + link;
  }
  return OsError("open", path, ELOOP);
}

std::string TempFilePattern(const std::string& dir, std::string_view name) {
  std::string tmp = dir + "/.";
  tmp += name;
  tmp += kTempMark;
  tmp += std::to_string(::getpid());
  tmp += "-XXXXXX";
  return tmp;
}

bool IsStaleTempFile(std::string_view name, std::time_t modified, std::time_t now) {
  // ".<name>.tmp-<pid>-XXXXXX"
  if (name.size() < 2 || name.front() != '.') {
    return false;
  }
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 2) {
    return false;
  }
  std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || rest.size() != dash + 7) {
    return false;
  }
  long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') {
      return false;
    }
    pid = pid * 10 + (c - '0');
  }
  if (now - modified >= kStaleTempSeconds) {
    return true;
  }
  // A writer that is gone will never rename its file. A file younger than a second may belong
  // to a writer that has just started under a recycled id, so it waits for the next write.
  return pid > 0 && now - modified >= 1 && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
         errno == ESRCH;
}

void RemoveStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  const int dfd = ::dirfd(d);
  const std::time_t now = std::time(nullptr);
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(d)) {
    struct stat st {};
    if (entry->d_name[0] != '.' || ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != me ||
        !IsStaleTempFile(entry->d_name, st.st_mtim.tv_sec, now)) {
      continue;
    }
    (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(d);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  // A symbolic link stays and its final target gets the new content, even when that target
  // does not exist yet.
  Result<std::string> resolved = ResolveSymlinks(path);
  if (!resolved.ok()) {
    return resolved.error();
  }
  const std::string& target = resolved.value();
  mode_t mode = newFileMode & ~currentUmask() & 07777;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return OsError("open", path, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      return NotRegularError("open", path);
    }
    // Replacing the file must need what writing it in place would: the right to open it for
    // writing, not only the right to change the directory.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (probe < 0) {
      return OsError("open", path, errno);
    }
    ::close(probe);
    mode = st.st_mode & 07777;
  }

  const std::string dir = dirName(target);
  RemoveStaleTempFiles(dir);
  std::string tmp = TempFilePattern(dir, baseName(target));
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd, data, path)) {
    return fail(std::move(err));
  }
  if (::fchmod(fd, mode) != 0) {
    return fail(OsError("chmod", path, errno));
  }
  if (::fsync(fd) != 0) {
    return fail(OsError("sync", path, errno));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return OsError("close", path, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return OsError("rename", path, err);
  }
  // Make the rename itself durable.
  SyncDir(dir);
  return Error();
}

namespace {

Error removeAll(const std::string& path, DiskUsage* removed) {
  // An empty directory (the usual download directory) goes in one call, without a listing.
  // rmdir never follows a symbolic link, and any other failure takes the walk below.
  if (::rmdir(path.c_str()) == 0) {
    if (removed != nullptr)
      removed->exists = true;
    return Error();
  }
  if (errno == ENOENT)
    return Error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Error();
    }
    return OsError("lstat", path, errno);
  }
  if (removed != nullptr)
    removed->exists = true;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      return OsError("open", path, errno);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      if (Error err = removeAll(path + "/" + name, removed)) {
        return err;
      }
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return OsError("remove", path, errno);
    }
    return Error();
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT)
      return Error();
    return OsError("remove", path, errno);
  }
  if (removed != nullptr) {
    ++removed->files;
    removed->bytes += static_cast<uint64_t>(st.st_size);
  }
  return Error();
}

}  // namespace

Error RemoveAll(const std::string& path) {
  return removeAll(path, nullptr);
}

Error RemoveAll(const std::string& path, DiskUsage* removed) {
  return removeAll(path, removed);
}

namespace {

Error addUsage(const std::string& path, DiskUsage* usage) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Error() : OsError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    ++usage->files;
    usage->bytes += static_cast<uint64_t>(st.st_size);
    return Error();
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr)
    return OsError("open", path, errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (Error err = addUsage(path + "/" + name, usage))
      return err;
  }
  return Error();
}

}  // namespace

Result<DiskUsage> Usage(const std::string& path) {
  DiskUsage usage;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return usage;
    return OsError("lstat", path, errno);
  }
  usage.exists = true;
  if (Error err = addUsage(path, &usage))
    return err;
  return usage;
}

std::string RandomName(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16] = {};
  if (n > sizeof bytes)
    n = sizeof bytes;
  // getrandom only falls short when interrupted before it had any entropy; the name is then
  // still checked for being new by the call that makes it.
  (void)::getrandom(bytes, n, 0);
  std::string name;
  for (size_t i = 0; i < n; ++i)
    name += kChars[bytes[i] % (sizeof kChars - 1)];
  return name;
}

}  // namespace kedo::fs
