// File operations on POSIX systems.
#include "utils/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kedo::utils {
namespace {

// Wraps POSIX file calls so that a failure comes back as an Error naming the operation, the path
// and the reason. OsError builds that text, and IsNotExist recognises a missing file by the ending
// held here, which is how ReadFileIfExists tells absence from other failures. WriteFileAtomic gets
// its permission mask from currentUmask, which itself goes through ReadFile, then fills a
// temporary file with writeAll and renames it into place. MkdirAll and RemoveAll recurse, one up
// towards the root, the other down the tree.
constexpr std::string_view kNotExist = ": no such file or directory";

// Works on the text alone: "/etc/x" gives "/etc", "/x" gives "/" and a bare "x" gives ".".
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
      // The 7 skips "\nUmask:" itself; strtoul passes over the blank after it and reads octal
      // digits, so "0022" gives 022.
      return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 7, nullptr, 8));
    }
  }
  return 022;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // One call may take only part of the data, so the loop drops the bytes written and goes on
    // with the rest.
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

}  // namespace

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Only the first letter changes, so ENOENT's text ends exactly as kNotExist does.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return Error(std::move(msg));
}

bool IsNotExist(const Error& err) {
  const std::string& msg = err.message();
  return err && msg.size() >= kNotExist.size() &&
         msg.compare(msg.size() - kNotExist.size(), kNotExist.size(), kNotExist) == 0;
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
  // For "a/b/" this leaves end at 3, so the search below finds the slash at 1 and the parent is
  // "a", not "a/b".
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

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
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

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  std::string target = path;
  struct stat st {};
  // fchmod below ignores the umask, so it is taken off here: 0644 under umask 027 gives 0640.
  mode_t mode = newFileMode & ~currentUmask() & 07777;
  // lstat looks at the link itself. Without resolving it, the rename would replace the link and
  // leave its target as it was.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
      target = resolved;
    }
  }
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return OsError("open", path, EISDIR);
    }
    mode = st.st_mode & 07777;
  }

  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = dirName(target) + "/." + baseName(target) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return OsError("open", path, errno);
  }
  // Callers build the error before this runs, so close and unlink cannot disturb the errno it
  // reports.
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = writeAll(fd, data, path)) {
    return fail(std::move(err));
  }
  // mkostemp creates the file for its owner only, so the mode must be set before the file gets its
  // final name.
  if (::fchmod(fd, mode) != 0) {
    return fail(OsError("chmod", path, errno));
  }
  // Flushed before the rename; otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    return fail(OsError("sync", path, errno));
  }
  // The descriptor must not be closed again after this, so a failure here cleans up without going
  // through fail.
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
  // Make the rename itself durable; the content is already safe, so a failure here is moot.
  const int dirFd = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Error();
}

Error RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Error();
    }
    return OsError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      return OsError("open", path, errno);
    }
    // Names are gathered and the directory closed before descending, so deep trees do not hold one
    // open descriptor per level and no entry is removed during the scan.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      if (Error err = RemoveAll(path + "/" + name)) {
        return err;
      }
    }
    // ENOENT counts as success, since something else may have removed the path after lstat.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return OsError("remove", path, errno);
    }
    return Error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return OsError("remove", path, errno);
  }
  return Error();
}

}  // namespace kedo::utils
