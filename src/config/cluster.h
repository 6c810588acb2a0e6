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
  // The credentials and the place of the cluster's requests; each one, when set, wins over the
  // environment (a token file over CONSUL_HTTP_TOKEN and CONSUL_HTTP_TOKEN_FILE, a namespace over
  // CONSUL_NAMESPACE, a partition over CONSUL_PARTITION). Written to the cluster file after the
  // TLS keys, in this order, only when set. The file never holds a token itself.
  std::string TokenFile{};   // token-file: the file that holds the cluster's ACL token
  std::string Namespace{};   // namespace: the `ns` of every request
  std::string Partition{};   // partition: the `partition` of every request
  std::string Datacenter{};  // datacenter: the `dc` of every request
};

}  // namespace kedo::config
