// PrivateDir: a new directory that only this user may enter, for the files of one edit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::fs {

// A directory with a random name made inside a root directory of this user. Every operation on
// its files goes through descriptors of the root and of the directory opened when it was made,
// never through their paths again: what is read back, written or removed is in this very
// directory, even when another user could rename a directory on the path leading to it.
class PrivateDir {
 public:
  // Makes `root` (mode 0700; missing parents 0755) unless it exists, and a new directory of
  // mode 0700 with a random name in it. `what` names the root in failures. Fails with the
  // operating system's error, or naming the root when it is a symbolic link or not a directory
  // ("<what> <root> is not a directory"), belongs to another user ("<what> <root> belongs to
  // another user (uid <n>)") or can be written by group or others ("<what> <root> can be
  // written by group or others (mode <octal>); chmod 700 it").
  static Result<PrivateDir> Make(const std::string& root, std::string_view what);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Closes the descriptors; the directory stays (see Remove).
  ~PrivateDir();

  // The directory's path: root, "/" and its name.
  const std::string& path() const { return path_; }

  // Replaces the file `name` of the directory with `text` (mode 0600), so that a reader sees
  // the old or the new text, never a mix. Fails with "<op> <path>/<name>: <reason>".
  Error WriteFile(std::string_view name, std::string_view text) const;

  // The content of the file `name` of the directory; anything but a regular file fails without
  // blocking, as ReadFile does.
  Result<std::string> ReadFile(std::string_view name) const;

  // Removes the directory with everything in it. Failures are ignored.
  void Remove() const;

 private:
  PrivateDir(int rootFd, int fd, std::string name, std::string path)
      : rootFd_(rootFd), fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  void close();

  int rootFd_ = -1;
  int fd_ = -1;
  std::string name_;  // the directory's name in the root
  std::string path_;
};

}  // namespace kedo::fs
