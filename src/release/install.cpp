// LookPath, the package-manager rule and the swap of the installed executable.
#include "release/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/sprintf.h"
#include "utils/file.h"

namespace kedo::release {
namespace {

std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return utils::OsError("rename", from + " " + to, err);
}

// Copies `from` into a new temporary file in `dir`; returns its path.
Result<std::string> stageCopy(const std::string& from, const std::string& dir) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0)
    return utils::OsError("open", from, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return utils::OsError("stat", from, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return Error(from + " is not a regular file");
  }
  std::string tmpl = dir + "/.kedo.update-XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return utils::OsError("open", dir + "/.kedo.update-XXXXXX", err);
  }
  Error failure;
  char buf[1 << 16];
  while (!failure) {
    ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      failure = utils::OsError("read", from, errno);
      break;
    }
    if (got == 0)
      break;
    for (ssize_t done = 0; done < got && !failure;) {
      ssize_t put = ::write(out, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0)
        failure = utils::OsError("write", tmpl, errno);
      else
        done += put;
    }
  }
  if (!failure && ::fchmod(out, st.st_mode & 0777) != 0)
    failure = utils::OsError("chmod", tmpl, errno);
  if (!failure && ::fsync(out) != 0)
    failure = utils::OsError("sync", tmpl, errno);
  if (::close(out) != 0 && !failure)
    failure = utils::OsError("close", tmpl, errno);
  ::close(in);
  if (failure) {
    ::unlink(tmpl.c_str());
    return failure;
  }
  return tmpl;
}

}  // namespace

std::string ExecutableName(const std::string& name) {
#if defined(_WIN32)
  return name + ".exe";
#else
  return name;
#endif
}

Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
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

SwapResult Replace(const std::string& from, const std::string& to) {
  SwapResult r;
  Result<std::string> staged = stageCopy(from, dirOf(to));
  if (!staged.ok()) {
    r.stage = SwapStage::kReplace;
    r.err = staged.error();
    return r;
  }
  std::string backup = to + ".tmp";
  if (::rename(to.c_str(), backup.c_str()) != 0) {
    r.stage = SwapStage::kBackup;
    r.err = renameError(to, backup, errno);
    ::unlink(staged.value().c_str());
    return r;
  }
  if (::rename(staged.value().c_str(), to.c_str()) != 0) {
    r.stage = SwapStage::kReplace;
    r.err = renameError(staged.value(), to, errno);
    ::unlink(staged.value().c_str());
    // Without this the user would be left with no executable at the installed path.
    if (::rename(backup.c_str(), to.c_str()) != 0) {
      r.err = Error(r.err.message() + "; " + renameError(backup, to, errno).message());
    }
    return r;
  }
  return r;
}

}  // namespace kedo::release
