// Config: the local YAML file listing the Consul clusters and naming the current one.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/cluster.h"
#include "config/user.h"

namespace kedo::config {

// The rule CheckClusterName applies, as messages state it.
inline constexpr std::string_view kClusterNameRule =
    "a cluster name must be one path segment: not empty, no \"/\", not \".\" or \"..\", and no "
    "control characters";

// Why `config import` refuses a cluster with a "token" key: the cluster file never holds a token.
inline constexpr std::string_view kTokenRefused =
    "a cluster file never holds a token: remove the key \"token\" and name a file that holds "
    "the token (mode 0600) with \"token-file\"";

// Checks that `name` can name a cluster. A cluster's name is also the name of its folder in the
// version cache, so it must be one path segment that no cleaning changes: not empty, without
// "/", neither "." nor "..", and without control characters (C0, DEL, and C1 in UTF-8). Fails
// with the reason, e.g. "it has a \"/\"".
Error CheckClusterName(std::string_view name);

// `name` as messages show a cluster name: in double quotes, with every control character
// escaped (C1 controls as "\u0085"), so that a name cannot drive the terminal.
std::string QuotedClusterName(std::string_view name);

struct Config {
  std::string CurrentCluster;     // name of the current cluster; empty when none is chosen
  std::vector<Cluster> Clusters;  // in the order they were added

  // Writes the whole configuration to ConfigFilePath(dirs), creating the configuration directory
  // (mode 0755) when needed. The file is replaced atomically (mode 0644 when new, the existing
  // mode kept otherwise), so a failed write leaves the previous file intact. Returns the
  // operating system's error on failure.
  Error Write(const UserDirSettings& dirs) const;

  // A copy of the first cluster whose name equals CurrentCluster exactly; none when no name
  // matches.
  std::optional<Cluster> ActiveCluster() const;

  // The places in Clusters of every cluster named exactly `name`, in file order. More than one
  // means the file holds the name twice (written by hand or by an older kedo).
  std::vector<size_t> Entries(std::string_view name) const;

  // Makes the first cluster named `name` current and writes the file of `dirs`. When the write
  // fails the previous current name is restored and the write error returned. Fails with "Could not
  // find cluster with name <name>" when no cluster has that name; the file is then not touched.
  Error SetCurrentCluster(const std::string& name, const UserDirSettings& dirs);

  // Appends `c` to the list; no check, no write.
  void AddCluster(Cluster c);

  // Reads one cluster as a YAML mapping (name, address, config-prefix, ca-file, client-cert,
  // client-key, tls-server-name, token-file, namespace, partition, datacenter; other keys
  // ignored) from `in` and appends it; no write. Fails with kTokenRefused when the mapping has a
  // "token" key, with "not found cluster" when the name or the address is empty, with
  // "invalid cluster name <QuotedClusterName>: <reason>; <kClusterNameRule>" when
  // CheckClusterName refuses the name, with "cluster with name '<name>' exists already." when
  // the list holds that name, and with the decoder's error when the input is not such a
  // document; the list is then unchanged.
  Result<Cluster> ImportCluster(std::istream& in);

  // The cluster used when none is active: no name, "localhost:8500", prefix "config".
  static Cluster DefaultCluster();
};

// Reads the cluster file. A missing file gives an empty Config and no error; a file without any
// YAML document fails with "EOF"; malformed YAML and documents of the wrong shape fail with a
// "yaml: line <n>: ..." error; other read failures return the operating system's error.
Result<Config> ReadConfig(const UserDirSettings& dirs);

// Parses the text of a cluster file as ReadConfig does.
Result<Config> DecodeConfig(std::string_view text);

// Returns the text Write stores for `cfg`.
std::string EncodeConfig(const Config& cfg);

// An exclusive advisory lock (flock) on the lock file beside the cluster file,
// <ConfigDir>/config.yaml.lock, held until the object is destroyed or the process ends. Every
// command that changes the cluster file holds it from reading the file to writing it back, so
// that two such commands at once do not lose each other's change. Readers do not take it.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

  // False when no lock could be taken because the lock file cannot be created: the directory is
  // then not writable, so the write of the cluster file fails and reports that itself.
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<ConfigLock> LockConfig(const UserDirSettings& dirs);
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits for and takes the cluster file lock, creating the configuration directory (mode 0755)
// and the lock file (mode 0644) when needed. Fails with the operating system's error.
Result<ConfigLock> LockConfig(const UserDirSettings& dirs);

// The configuration directory: <UserConfigDir>/kedo.
Result<std::string> ConfigDir(const UserDirSettings& dirs);

// The cluster file: <ConfigDir>/config.yaml.
Result<std::string> ConfigFilePath(const UserDirSettings& dirs);

}  // namespace kedo::config
