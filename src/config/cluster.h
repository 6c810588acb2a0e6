// Cluster: one Consul cluster of the cluster file.
#pragma once

#include <string>

namespace kedo::config {

struct Cluster {
  std::string Name;          // the operator's name for the cluster
  std::string Address;       // Consul HTTP address, [scheme://]host:port
  std::string ConfigPrefix;  // first segment of every Consul key of this cluster
};

}  // namespace kedo::config
