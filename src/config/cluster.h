// Cluster: one Consul cluster of the cluster file.
#pragma once

#include <string>

namespace kedo::config {

struct Cluster {
  std::string Name;          // the operator's name for the cluster
  std::string Address;       // Consul HTTP address, [scheme://]host:port
  std::string ConfigPrefix;  // first segment of every Consul key of this cluster
  // TLS of the Consul connection; each one, when set, wins over its CONSUL_* variable. Written
  // to the cluster file only when set.
  std::string CaFile{};         // ca-file: PEM file of the roots that the server is checked with
  std::string ClientCert{};     // client-cert: PEM certificate shown to the server
  std::string ClientKey{};      // client-key: PEM key of the client certificate
  std::string TlsServerName{};  // tls-server-name: the name the server's certificate carries
};

}  // namespace kedo::config
