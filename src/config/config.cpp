// Reading, writing and editing the cluster file.
#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

#include "base/path.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "config/user.h"
#include "fs/file.h"
#include "yaml/document.h"
#include "yaml/scalar.h"

namespace kedo::config {
namespace {

constexpr std::string_view kClusterWhat = "a cluster";

// The optional keys of a cluster entry, in the order they are written: the TLS keys, then the
// credentials and the place of the requests. `C` is Cluster or const Cluster.
template <class C>
std::array<std::pair<std::string_view, decltype(&std::declval<C&>().CaFile)>, 8> optionalKeys(
    C& c) {
  return {{{"ca-file", &c.CaFile},
           {"client-cert", &c.ClientCert},
           {"client-key", &c.ClientKey},
           {"tls-server-name", &c.TlsServerName},
           {"token-file", &c.TokenFile},
           {"namespace", &c.Namespace},
           {"partition", &c.Partition},
           {"datacenter", &c.Datacenter}}};
}

Result<Cluster> decodeCluster(const yaml::Node& node) {
  Cluster c;
  if (node.IsNull()) {
    return c;
  }
  if (!node.IsMap()) {
    return yaml::ShapeError(node, kClusterWhat);
  }
  for (const auto& entry : node.entries()) {
    if (!entry.first.IsScalar()) {
      continue;
    }
    const std::string& key = entry.first.Scalar();
    std::string* field = nullptr;
    if (key == "name") {
      field = &c.Name;
    } else if (key == "address") {
      field = &c.Address;
    } else if (key == "config-prefix") {
      field = &c.ConfigPrefix;
    } else {
      for (auto [name, optional] : optionalKeys(c)) {
        if (name == key)
          field = optional;
      }
      if (field == nullptr)
        continue;
    }
    Result<std::string> text = yaml::ScalarText(entry.second, "text");
    if (!text.ok()) {
      return text.error();
    }
    *field = std::move(text).value();
  }
  return c;
}

Result<Config> decodeConfigNode(const yaml::Node& root) {
  Config cfg;
  if (root.IsNull()) {
    return cfg;
  }
  if (!root.IsMap()) {
    return yaml::ShapeError(root, "the cluster configuration");
  }
  for (const auto& entry : root.entries()) {
    if (!entry.first.IsScalar()) {
      continue;
    }
    const std::string& key = entry.first.Scalar();
    if (key == "current-cluster") {
      Result<std::string> text = yaml::ScalarText(entry.second, "text");
      if (!text.ok()) {
        return text.error();
      }
      cfg.CurrentCluster = std::move(text).value();
    } else if (key == "clusters") {
      const yaml::Node& list = entry.second;
      cfg.Clusters.clear();
      if (list.IsNull()) {
        continue;
      }
      if (!list.IsSequence()) {
        return yaml::ShapeError(list, "a list of clusters");
      }
      for (const yaml::Node& item : list.items()) {
        Result<Cluster> c = decodeCluster(item);
        if (!c.ok()) {
          return c.error();
        }
        cfg.Clusters.push_back(std::move(c).value());
      }
    }
  }
  return cfg;
}

}  // namespace

Error CheckClusterName(std::string_view name) {
  if (name.empty())
    return Error("it is empty");
  if (name == ".")
    return Error("it is \".\"");
  if (name == "..")
    return Error("it is \"..\"");
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/')
      return Error("it has a \"/\"");
    // C0 and DEL, and the C1 controls U+0080 to U+009F in their UTF-8 form.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1)
      return Error("it has a control character");
  }
  return Error();
}

std::string QuotedClusterName(std::string_view name) {
  return ShowForeign(Quote(name), 0);
}

Result<std::string> ConfigDir(const UserDirSettings& dirs) {
  Result<std::string> base = UserConfigDir(dirs);
  if (!base.ok()) {
    return base.error();
  }
  return JoinPath({base.value(), "kedo"});
}

Result<std::string> ConfigFilePath(const UserDirSettings& dirs) {
  Result<std::string> dir = ConfigDir(dirs);
  if (!dir.ok()) {
    return dir.error();
  }
  return JoinPath({dir.value(), "config.yaml"});
}

Result<Config> DecodeConfig(std::string_view text) {
  Result<yaml::Node> root = yaml::LoadDocument(text);
  if (!root.ok()) {
    return root.error();
  }
  return decodeConfigNode(root.value());
}

std::string EncodeConfig(const Config& cfg) {
  std::string out = "current-cluster: ";
  out += yaml::EncodeScalar(cfg.CurrentCluster);
  out += '\n';
  if (cfg.Clusters.empty()) {
    out += "clusters: []\n";
    return out;
  }
  out += "clusters:\n";
  for (const Cluster& c : cfg.Clusters) {
    out += "- name: " + yaml::EncodeScalar(c.Name) + '\n';
    out += "  address: " + yaml::EncodeScalar(c.Address) + '\n';
    out += "  config-prefix: " + yaml::EncodeScalar(c.ConfigPrefix) + '\n';
    for (auto [name, field] : optionalKeys(c)) {
      if (!field->empty())
        out += "  " + std::string(name) + ": " + yaml::EncodeScalar(*field) + '\n';
    }
  }
  return out;
}

Result<Config> ReadConfig(const UserDirSettings& dirs) {
  Result<std::string> path = ConfigFilePath(dirs);
  if (!path.ok()) {
    return path.error();
  }
  Result<std::optional<std::string>> text = fs::ReadFileIfExists(path.value());
  if (!text.ok()) {
    return text.error();
  }
  if (!text.value().has_value()) {
    return Config();
  }
  return DecodeConfig(*text.value());
}

Error Config::Write(const UserDirSettings& dirs) const {
  Result<std::string> dir = ConfigDir(dirs);
  if (!dir.ok()) {
    return dir.error();
  }
  // A failure to create the directory shows up as the failure to write the file below.
  (void)fs::MkdirAll(dir.value(), 0755);
  return fs::WriteFileAtomic(JoinPath({dir.value(), "config.yaml"}), EncodeConfig(*this), 0644);
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ConfigLock::~ConfigLock() {
  // Closing the only descriptor releases the lock.
  if (fd_ >= 0)
    ::close(fd_);
}

Result<ConfigLock> LockConfig(const UserDirSettings& dirs) {
  Result<std::string> dir = ConfigDir(dirs);
  if (!dir.ok()) {
    return dir.error();
  }
  (void)fs::MkdirAll(dir.value(), 0755);
  const std::string path = JoinPath({dir.value(), "config.yaml.lock"});
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A lock file made by another user: a descriptor for reading holds the lock as well.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && (errno == ENOENT || errno == EACCES || errno == EROFS || errno == EPERM)) {
      // No lock file can be made here, so no cluster file can be written either (the write
      // needs a temporary file in the same directory): the write reports the real cause.
      return ConfigLock();
    }
  }
  if (fd < 0) {
    return fs::OsError("open", path, errno);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fs::OsError("lock", path, err);
    }
  }
  return ConfigLock(fd);
}

std::optional<Cluster> Config::ActiveCluster() const {
  for (const Cluster& c : Clusters) {
    if (c.Name == CurrentCluster) {
      return c;
    }
  }
  return std::nullopt;
}

std::vector<size_t> Config::Entries(std::string_view name) const {
  std::vector<size_t> found;
  for (size_t i = 0; i < Clusters.size(); ++i) {
    if (Clusters[i].Name == name)
      found.push_back(i);
  }
  return found;
}

Error Config::SetCurrentCluster(const std::string& name, const UserDirSettings& dirs) {
  for (const Cluster& c : Clusters) {
    if (c.Name != name) {
      continue;
    }
    std::string old = std::move(CurrentCluster);
    CurrentCluster = name;
    if (Error err = Write(dirs)) {
      CurrentCluster = std::move(old);
      return err;
    }
    return Error();
  }
  return Error(Sprintf("Could not find cluster with name %v", name));
}

void Config::AddCluster(Cluster c) {
  Clusters.push_back(std::move(c));
}

Result<Cluster> Config::ImportCluster(std::istream& in) {
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    return Error("read: input error");
  }
  Result<yaml::Node> root = yaml::LoadDocument(text);
  if (!root.ok()) {
    return root.error();
  }
  Result<Cluster> c = decodeCluster(root.value());
  if (!c.ok()) {
    return c.error();
  }
  // A token kept in the cluster file would be one more copy of a secret, in a file that is
  // shown, shared and copied between machines: it is refused, not dropped without a word.
  for (const auto& entry : root.value().entries()) {
    if (entry.first.IsScalar() && entry.first.Scalar() == "token")
      return Error(std::string(kTokenRefused));
  }
  if (c.value().Name.empty() || c.value().Address.empty()) {
    return Error("not found cluster");
  }
  if (Error err = CheckClusterName(c.value().Name)) {
    return Error(Sprintf("invalid cluster name %s: %s; %s", QuotedClusterName(c.value().Name), err,
                         kClusterNameRule));
  }
  if (!Entries(c.value().Name).empty()) {
    return Error(Sprintf("cluster with name '%v' exists already.", c.value().Name));
  }
  Clusters.push_back(c.value());
  return c;
}

Cluster Config::DefaultCluster() {
  return Cluster{"", "localhost:8500", "config"};
}

}  // namespace kedo::config
