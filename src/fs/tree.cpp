// A folder tree reached through descriptors only.
#include "fs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sprintf.h"
#include "fs/file.h"

namespace kedo::fs {
namespace {

// Reaches files below one open directory by walking from its descriptor a folder at a time, so a
// path string is resolved by the system only once, in Open. A relative path is first cut into
// checked segments, openFolder then turns the folder segments into a descriptor, and the file
// operation runs relative to that. WriteFile, ReadFile and Remove split off the last segment as
// the file's name, while Files treats the whole path as a folder and hands its descriptor to
// collect. The object keeps no state between calls beyond the root descriptor and the path used in
// messages.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The segments of a relative path; fails for an empty, "." or ".." one, which would leave the
// folder or name another file than the one meant.
Result<std::vector<std::string_view>> segmentsOf(std::string_view rel) {
  // The views point into the caller's `rel`, so its characters must outlive the result.
  std::vector<std::string_view> out;
  // An empty path is the tree's own directory: Files accepts it, while filePathOf refuses it for
  // want of a name.
  if (rel.empty())
    return out;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view seg =
        rel.substr(start, slash == std::string_view::npos ? rel.size() - start : slash - start);
    // Leading, doubled and trailing slashes fail here too: for "a/" the first segment is "a", the
    // next starts at 2, the end of the string, and is empty. A NUL is refused because c_str()
    // would end the name there and reach a different file.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos)
      return Error(Sprintf("invalid path %q in a folder tree", rel));
    out.push_back(seg);
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

// A file's path in the tree: its folders, then its name; a path without a name is refused.
struct FilePath {
  std::vector<std::string_view> folders;
  std::string name;
};

Result<FilePath> filePathOf(std::string_view rel) {
  Result<std::vector<std::string_view>> segments = segmentsOf(rel);
  if (!segments.ok())
    return segments.error();
  if (segments.value().empty())
    return Error(Sprintf("invalid path %q in a folder tree", rel));
  FilePath out{std::move(segments).value(), ""};
  // The name is copied before pop_back drops its segment: "a/b/c.txt" gives the folders "a" and
  // "b" and the name "c.txt".
  out.name = std::string(out.folders.back());
  out.folders.pop_back();
  return out;
}

// "a/b" of the first `n` segments.
std::string joined(const std::vector<std::string_view>& segments, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0)
      out += '/';
    out += segments[i];
  }
  return out;
}

// The error of opening the folder `path` without following a link.
Error folderError(const std::string& path, int dirFd, const std::string& name, int err) {
  // These two codes alone do not tell a link from a plain file in the folder's place, so the entry
  // is looked at again without following it. `dirFd` must therefore still be open.
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return Error(Sprintf("%s: is a symbolic link", path));
    return Error(Sprintf("%s: not a directory", path));
  }
  return OsError("open", path, err);
}

}  // namespace

Result<Tree> Tree::Open(const std::string& path, bool create) {
  if (create) {
    if (Error err = MkdirAll(path, 0755))
      return err;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR)
      return Error(Sprintf("%s is not a directory", path));
    return OsError("open", path, errno);
  }
  return Tree(fd, path);
}

Tree::Tree(Tree&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // A descriptor of -1 marks the moved-from tree as owning nothing, so its destructor does not
  // close the one handed over.
  other.fd_ = -1;
}

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Tree::~Tree() {
  if (fd_ >= 0)
    ::close(fd_);
}

Result<bool> Tree::Empty() const {
  // Opening "." gives a separate read position. Listing through fd_ itself would move a position
  // that later calls share, and closedir would close fd_.
  const int fd = ::openat(fd_, ".", kDirFlags);
  if (fd < 0)
    return OsError("open", path_, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return OsError("open", path_, err);
  }
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

Result<int> Tree::openFolder(const std::vector<std::string_view>& segments, bool create,
                             bool* missing) const {
  // The walk starts from a descriptor of its own, so the loop can close each folder once the next
  // is open, and the caller can close the result, without touching fd_.
  int fd = ::openat(fd_, ".", kDirFlags);
  if (fd < 0)
    return OsError("open", path_, errno);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string name(segments[i]);
    const std::string path = path_ + "/" + joined(segments, i + 1);
    // EEXIST covers a folder that is already there or that another process has just made. It also
    // covers a link or a file of that name, which the open below then refuses.
    if (create && ::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return OsError("mkdir", path, err);
    }
    const int next = ::openat(fd, name.c_str(), kDirFlags);
    if (next < 0) {
      const int err = errno;
      // Only callers that pass `missing` get this quiet result; with a null pointer a missing
      // folder is reported as an open error.
      if (err == ENOENT && !create && missing != nullptr) {
        ::close(fd);
        *missing = true;
        return -1;
      }
      // The message is built before `fd` is closed, since folderError looks the name up through
      // it.
      Error e = folderError(path, fd, name, err);
      ::close(fd);
      return e;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

Error Tree::WriteFile(std::string_view rel, std::string_view data) const {
  Result<FilePath> file = filePathOf(rel);
  if (!file.ok())
    return file.error();
  const std::string& name = file.value().name;
  const std::string path = path_ + "/" + std::string(rel);
  Result<int> dir = openFolder(file.value().folders, /*create=*/true, nullptr);
  if (!dir.ok())
    return dir.error();
  const int dirFd = dir.value();
  // Stays 0 for a new file or a link, which then gets the mode given at creation.
  mode_t keep = 0;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(dirFd);
      return OsError("write", path, EISDIR);
    }
    if (S_ISREG(st.st_mode))
      keep = st.st_mode & 07777;
  }
  // The temporary file lies in the target's own folder because a rename cannot cross file systems.
  const std::string tmp = "." + name + ".tmp-" + RandomName(8);
  const int fd =
      ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    ::close(dirFd);
    return OsError("open", path, err);
  }
  // For failures while `fd` is still open. The argument is built before the body runs, so errno is
  // read before the cleanup calls can change it.
  auto fail = [&](Error err) {
    ::close(fd);
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    ::close(dirFd);
    return err;
  };
  // Set explicitly because the umask would cut bits from a mode passed to openat.
  if (keep != 0 && ::fchmod(fd, keep) != 0)
    return fail(OsError("chmod", path, errno));
  if (Error err = WriteAll(fd, data, path))
    return fail(std::move(err));
  // Flushed before the rename, or a crash could leave the final name on incomplete data.
  if (::fsync(fd) != 0)
    return fail(OsError("sync", path, errno));
  // From here `fail` no longer fits: it would close `fd` a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    ::close(dirFd);
    return OsError("close", path, err);
  }
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    ::close(dirFd);
    return OsError("rename", path, err);
  }
  (void)::fsync(dirFd);
  ::close(dirFd);
  return Error();
}

// Takes over `fd` and closes it on success and failure alike. `rel` is the folder's path from the
// root and prefixes what is added to `out`.
Error Tree::collect(int fd, const std::string& rel, std::string_view suffix, bool recursive,
                    std::vector<std::string>* out) const {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return OsError("open", rel.empty() ? path_ : path_ + "/" + rel, err);
  }
  // Subfolders are noted first and entered after the listing ends. This directory stays open
  // meanwhile, so a search holds one descriptor per level of depth.
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone meanwhile
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (recursive)
        folders.push_back(name);
    } else if (name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out->push_back(path);
    }
  }
  for (const std::string& name : folders) {
    const int sub = ::openat(::dirfd(d), name.c_str(), kDirFlags);
    if (sub < 0)
      continue;  // replaced by a link or removed meanwhile: not followed
    if (Error err = collect(sub, rel.empty() ? name : rel + "/" + name, suffix, true, out)) {
      ::closedir(d);
      return err;
    }
  }
  ::closedir(d);
  return Error();
}

Result<std::vector<std::string>> Tree::Files(std::string_view rel, std::string_view suffix,
                                             bool recursive) const {
  Result<std::vector<std::string_view>> segments = segmentsOf(rel);
  if (!segments.ok())
    return segments.error();
  bool missing = false;
  Result<int> dir = openFolder(segments.value(), /*create=*/false, &missing);
  if (!dir.ok())
    return dir.error();
  std::vector<std::string> out;
  // The descriptor is -1 here, so it must not reach collect.
  if (missing)
    return out;
  if (Error err = collect(dir.value(), std::string(rel), suffix, recursive, &out))
    return err;
  // readdir promises no order, and collect adds a folder's own files before those of its
  // subfolders.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> Tree::ReadFile(std::string_view rel) const {
  Result<FilePath> file = filePathOf(rel);
  if (!file.ok())
    return file.error();
  const std::string& name = file.value().name;
  Result<int> dir = openFolder(file.value().folders, /*create=*/false, nullptr);
  if (!dir.ok())
    return dir.error();
  Result<std::string> data = ReadFileAt(dir.value(), name, path_ + "/" + std::string(rel));
  ::close(dir.value());
  return data;
}

Error Tree::Remove(std::string_view rel) const {
  Result<FilePath> file = filePathOf(rel);
  if (!file.ok())
    return file.error();
  std::vector<std::string_view>& folders = file.value().folders;
  std::string name = file.value().name;
  Result<int> dir = openFolder(folders, /*create=*/false, nullptr);
  if (!dir.ok())
    return dir.error();
  if (::unlinkat(dir.value(), name.c_str(), 0) != 0) {
    const int err = errno;
    ::close(dir.value());
    return OsError("remove", path_ + "/" + std::string(rel), err);
  }
  (void)::fsync(dir.value());
  ::close(dir.value());
  // The folders that held only this file go too; one that holds anything else stays.
  while (!folders.empty()) {
    // For "a/b/c.txt" the first round removes "b" from "a", the second "a" from the root. With no
    // folders left the loop ends, so the root is never a candidate.
    name = std::string(folders.back());
    folders.pop_back();
    // Walked again from the root each round, as openFolder keeps no parent descriptors.
    Result<int> parent = openFolder(folders, /*create=*/false, nullptr);
    if (!parent.ok())
      break;
    const bool removed = ::unlinkat(parent.value(), name.c_str(), AT_REMOVEDIR) == 0;
    ::close(parent.value());
    // AT_REMOVEDIR fails on a folder that still has entries, and its parents then cannot be empty
    // either. The file itself is gone, so stopping here is still success.
    if (!removed)
      break;
  }
  return Error();
}

}  // namespace kedo::fs
