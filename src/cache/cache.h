// Cache: the local store of every value a write replaced, one file per write, per cluster and key.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/cluster.h"

namespace kedo::cache {

// One stored version of a key.
struct Version {
  std::string Name;     // key without the config prefix, "/"-separated
  std::string Time;     // the version file's name, e.g. 2021-03-04_05-06-07
  std::string Command;  // the command line that replaced the value
  std::string Value;    // the value the key held before that command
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

// The version cache root: <cache base>/kedo/cache.
Result<std::string> GetDefaultCacheDir();

// Lists `dir` in the order the file system gives. Entries whose names start with "." (unfinished
// writes) are skipped.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// The command line recorded with every version: "kedo" and each argument of `args` (the
// arguments after the program name), blank-separated, without quoting.
std::string CommandLine(const std::vector<std::string>& args);

class Cache {
 public:
  // `cluster` is shared with the owner and must outlive the cache. `commandLine` is recorded
  // as the first line of every version this cache stores (see CommandLine).
  Cache(std::string dir, const config::Cluster* cluster, std::string commandLine = "kedo");

  // A cache for `cluster` at the default root; creates the root (a failure is ignored here and
  // reported by the first write).
  static Cache New(const config::Cluster* cluster, std::string commandLine = "kedo");

  const std::string& dir() const { return dir_; }

  // The directory that holds the versions of `key`.
  std::string GetPathFromConsulKey(std::string_view key) const;
  // The key name (without config prefix, "/"-separated) of a version directory.
  std::string KeySkipPrefix(std::string_view dir) const;

  // Stores `value` as a new version of `key`, named by the current local time. The file is
  // complete or absent: it is written under a temporary name and renamed into place. Prunes
  // versions older than 7 days while the directory holds more than 10 entries.
  Error SetValue(std::string_view key, std::string_view value) const;

  // Reads the version file whose path is `key` (its last segment is the version time).
  Result<Entry> GetValue(std::string_view key) const;

  // The versions of `key`, newest first; with `folder`, the versions of every sub-directory of
  // the key's directory, one after the other. A missing directory gives an empty list.
  Result<std::vector<Version>> GetVersions(std::string_view key, bool folder) const;

  // Names of all entries of the key's directory; missing directory: empty.
  Result<std::vector<std::string>> GetNamesFromConsulKey(std::string_view key) const;

  // Names below <root>/<cluster>/<segments>: all entries, or with `directory` the leaf
  // directories as "/"-joined relative paths.
  Result<std::vector<std::string>> GetNamesFromPrefix(
      bool directory, const std::vector<std::string>& segments) const;

  // The clock that names version files and decides what is old; the system clock by default.
  void SetClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

 private:
  Result<std::vector<Version>> versionsOf(const std::string& dir) const;
  Result<std::vector<std::string>> leafDirs(const std::string& dir,
                                            const std::string& prefix) const;
  std::string clusterDir() const;

  std::string dir_;
  const config::Cluster* cfg_;
  std::string commandLine_;
  std::function<std::time_t()> clock_;
};

}  // namespace kedo::cache
