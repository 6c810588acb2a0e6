// Cache: the local store of every value a write replaced, one file per write, per cluster and key.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/cluster.h"
#include "config/user.h"

namespace kedo::cache {

// One listed version of a key. Listings read only the command line of each file; the value,
// possibly a large document, is read by GetValue when it is needed.
struct Version {
  std::string Name;     // key without the config prefix, "/"-separated
  std::string Time;     // the version file's name, e.g. 2021-03-04_05-06-07
  std::string Command;  // the command line that replaced the value
};

// Where SetValue stored a version: the key's directory and the file name it claimed.
struct StoredVersion {
  std::string Dir;
  std::string Time;
};

// What a version file holds.
struct Entry {
  std::string Command;
  std::string Value;
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  std::time_t ModTime = 0;
  long ModTimeNsec = 0;
};

// The version cache root: <cache base of `dirs`>/kedo/cache.
Result<std::string> GetDefaultCacheDir(const config::UserDirSettings& dirs);

// Lists `dir` in the order the file system gives. Entries whose names start with "." (unfinished
// writes) are skipped.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// The command line recorded with every version: "kedo" and each argument of `args` (the
// arguments after the program name), blank-separated, without quoting.
std::string CommandLine(const std::vector<std::string>& args);

// Every call that reads or writes versions fails, before touching a file, when the cluster's
// name is not one path segment (config::CheckClusterName): "the cluster name <name quoted>
// cannot name a folder of the version cache: <reason>".
class Cache {
 public:
  // `cluster` is shared with the owner and must outlive the cache. `commandLine` is recorded
  // as the first line of every version this cache stores (see CommandLine).
  Cache(std::string dir, const config::Cluster* cluster, std::string commandLine = "kedo");

  // A cache for `cluster` at the default root of `dirs`; creates the root (a failure is ignored
  // here and reported by the first write, as is a root that `dirs` cannot give).
  static Cache New(const config::UserDirSettings& dirs, const config::Cluster* cluster,
                   std::string commandLine = "kedo");

  const std::string& dir() const { return dir_; }

  // The directory that holds the versions of `key`.
  std::string GetPathFromConsulKey(std::string_view key) const;
  // The key name (without config prefix, "/"-separated) of a version directory.
  std::string KeySkipPrefix(std::string_view dir) const;

  // Stores `value` as a new version of `key`, named by the current local time. A version is
  // never replaced: the name is claimed only while no file has it (create-if-absent, which also
  // holds between processes), and when it is taken, the next free second names the version.
  // The file is flushed to disk before this returns. On any failure nothing is left behind and
  // the error gives the cause, e.g. "mkdir <dir>: permission denied".
  Result<StoredVersion> SetValue(std::string_view key, std::string_view value) const;

  // Removes a version that SetValue stored, for a write that then failed.
  Error RemoveVersion(const StoredVersion& stored) const;

  // Prunes the directory of `stored`: while it holds more than 10 entries (directories of
  // deeper keys counted), removes the entries older than 7 days, oldest first, up to the first
  // one that is not. `stored` itself is never removed. Failures are ignored.
  void Prune(const StoredVersion& stored) const;

  // Reads the version file whose path is `key` (its last segment is the version time). Fails,
  // naming the file, when it cannot be read, when it is empty (no command line) or when its
  // value is neither empty nor one JSON value (a file cut off or damaged).
  Result<Entry> GetValue(std::string_view key) const;

  // The versions of `key`, newest first; with `folder`, the versions of every sub-directory of
  // the key's directory, one after the other. A missing directory gives an empty list. Only the
  // command line of each file is read. A file that cannot be read as a version (empty, or not
  // readable) is left out and its error, naming the file, is appended to `skipped`; a directory
  // that cannot be listed fails the call.
  Result<std::vector<Version>> GetVersions(std::string_view key, bool folder,
                                           std::vector<Error>* skipped) const;

  // Names of all entries of the key's directory; missing directory: empty.
  Result<std::vector<std::string>> GetNamesFromConsulKey(std::string_view key) const;

  // Names below <root>/<cluster>/<segments>: all entries, or with `directory` the leaf
  // directories as "/"-joined relative paths.
  Result<std::vector<std::string>> GetNamesFromPrefix(
      bool directory, const std::vector<std::string>& segments) const;

  // The clock that names version files and decides what is old; the system clock by default.
  void SetClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

 private:
  Result<std::vector<Version>> versionsOf(const std::string& dir,
                                          std::vector<Error>* skipped) const;
  Result<std::vector<std::string>> leafDirs(const std::string& dir,
                                            const std::string& prefix) const;
  std::string clusterDir() const;
  // Fails unless the cluster's name passes config::CheckClusterName.
  Error checkCluster() const;

  std::string dir_;
  Error rootError_;  // why New had no root, when it had none
  const config::Cluster* cfg_;
  std::string commandLine_;
  std::function<std::time_t()> clock_;
};

}  // namespace kedo::cache
