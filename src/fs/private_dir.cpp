// A private directory whose files are reached through its descriptor only.
#include "fs/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "fs/file.h"

namespace kedo::fs {
namespace {

// "755" for the permission bits 0755.
std::string octal(unsigned mode) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  return out;
}

// Opens `root`, making it first when it is missing, and checks that only this user may change
// it: a directory that another user could write to would let that user swap what is in it.
Result<int> openRoot(const std::string& root, std::string_view what) {
  const size_t slash = root.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(root.substr(0, slash), 0755))
      return err;
  }
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return OsError("mkdir", root, errno);
  // O_NOFOLLOW: a symbolic link in the root's place could lead anywhere.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Error(Sprintf("%s %s is not a directory", what, root));
    return OsError("open", root, errno);
  }
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = OsError("stat", root, errno);
  } else if (st.st_uid != ::geteuid()) {
    err = Error(Sprintf("%s %s belongs to another user (uid %d)", what, root,
                        static_cast<long>(st.st_uid)));
  } else if ((st.st_mode & 022) != 0) {
    err = Error(Sprintf("%s %s can be written by group or others (mode %s); chmod 700 it", what,
                        root, octal(st.st_mode & 07777)));
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

// Removes everything in the directory open as `fd` (which this call closes), descending into
// directories by descriptor and never following a symbolic link.
void removeContents(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    if (::unlinkat(fd, e->d_name, 0) == 0 || errno != EISDIR)
      continue;
    const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      removeContents(sub);
      (void)::unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
  }
  ::closedir(d);
}

}  // namespace

Result<PrivateDir> PrivateDir::Make(const std::string& root, std::string_view what) {
  Result<int> rootFd = openRoot(root, what);
  if (!rootFd.ok())
    return rootFd.error();
  // A name nobody could have prepared, made with mode 0700; a taken name is never used.
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = RandomName(10);
    if (::mkdirat(rootFd.value(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST)
        continue;
      const int err = errno;
      ::close(rootFd.value());
      return OsError("mkdir", root + "/" + name, err);
    }
    const int fd =
        ::openat(rootFd.value(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      (void)::unlinkat(rootFd.value(), name.c_str(), AT_REMOVEDIR);
      ::close(rootFd.value());
      return OsError("open", root + "/" + name, err);
    }
    std::string path = root + "/" + name;
    return PrivateDir(rootFd.value(), fd, std::move(name), std::move(path));
  }
  ::close(rootFd.value());
  return Error(Sprintf("mkdir %s: no free name after 100 tries", root));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : rootFd_(other.rootFd_),
      fd_(other.fd_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  other.rootFd_ = -1;
  other.fd_ = -1;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    close();
    rootFd_ = other.rootFd_;
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    other.rootFd_ = -1;
    other.fd_ = -1;
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  close();
}

void PrivateDir::close() {
  if (fd_ >= 0)
    ::close(fd_);
  if (rootFd_ >= 0)
    ::close(rootFd_);
  fd_ = rootFd_ = -1;
}

Error PrivateDir::WriteFile(std::string_view name, std::string_view text) const {
  const std::string path = path_ + "/" + std::string(name);
  const std::string tmp = "." + std::string(name) + ".tmp-" + RandomName(8);
  const int fd =
      ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return OsError("open", path, errno);
  auto fail = [&](Error err) {
    ::close(fd);
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return err;
  };
  if (Error err = WriteAll(fd, text, path))
    return fail(std::move(err));
  if (::fsync(fd) != 0)
    return fail(OsError("sync", path, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return OsError("close", path, err);
  }
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return OsError("rename", path, err);
  }
  return Error();
}

Result<std::string> PrivateDir::ReadFile(std::string_view name) const {
  return ReadFileAt(fd_, std::string(name), path_ + "/" + std::string(name));
}

void PrivateDir::Remove() const {
  if (fd_ < 0 || rootFd_ < 0)
    return;
  // A descriptor of its own, so that listing the directory moves no shared position.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  removeContents(fd);
  (void)::unlinkat(rootFd_, name_.c_str(), AT_REMOVEDIR);
}

}  // namespace kedo::fs
