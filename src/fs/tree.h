// Tree: a folder of files written, listed, read and removed below one directory descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::fs {

// A directory opened once, whose files are reached by relative "/"-separated paths through its
// descriptor and the descriptors of the folders below it. No symbolic link on the way to a file
// is followed, so nothing outside the directory is written or removed, even when a folder in it
// is a link or is replaced by one meanwhile. Paths in failures are the directory's path, "/" and
// the relative path.
class Tree {
 public:
  // Opens the directory `path` (which may itself be a symbolic link to one: the caller named
  // it). With `create`, a missing directory is made, with its missing parents (mode 0755 less
  // the umask). Fails with the operating system's error, or "<path> is not a directory".
  static Result<Tree> Open(const std::string& path, bool create);

  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  const std::string& path() const { return path_; }

  // Whether the directory holds no entry at all.
  Result<bool> Empty() const;

  // Replaces the file `rel` (no empty, "." or ".." segment) with `data`, so that a reader sees
  // the old or the new content, never a mix: the data goes to a temporary file in the same
  // folder, flushed to disk, then renamed over the file. Missing folders on the way are made
  // (0755 less the umask); a new file gets 0644 less the umask, an existing regular file keeps
  // its permission bits, and a symbolic link in the file's place is replaced, not followed. A
  // folder on the way that is a symbolic link fails with "<path>: is a symbolic link", one that
  // is no directory with "<path>: not a directory"; a directory in the file's place fails too.
  Error WriteFile(std::string_view rel, std::string_view data) const;

  // The files in the folder `rel` ("" for the directory itself) whose names end in `suffix`,
  // "/"-separated relative to the directory, in byte order: every entry that is no directory
  // (regular files, symbolic links, others). With `recursive`, the folders below are searched
  // too, but never one reached through a symbolic link. A missing folder gives none; a folder
  // `rel` that is a symbolic link or no directory fails as WriteFile's folders do.
  Result<std::vector<std::string>> Files(std::string_view rel, std::string_view suffix,
                                         bool recursive) const;

  // The content of the file `rel`. A symbolic link in the file's own place is followed (the
  // folders on the way are not); anything but a regular file in the end fails as ReadFile does.
  Result<std::string> ReadFile(std::string_view rel) const;

  // Removes the file `rel` (a symbolic link itself, not its target), then each folder on its way
  // that this leaves empty, up to the directory, which stays.
  Error Remove(std::string_view rel) const;

 private:
  Tree(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The folder `segments` below the directory, opened (and with `create` made) one segment at a
  // time without following a link; -1 with `*missing` set when a segment does not exist and
  // `create` is off.
  Result<int> openFolder(const std::vector<std::string_view>& segments, bool create,
                         bool* missing) const;
  Error collect(int fd, const std::string& rel, std::string_view suffix, bool recursive,
                std::vector<std::string>* out) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace kedo::fs
