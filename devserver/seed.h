// Seed files: key-value documents, catalogue instances and fake nodes for a demo or test world.
//
// Format (one JSON object):
//   "prefix":         config prefix used to find upstream documents for the nodes ("config")
//   "kv":             {key: JSON document}, stored two-space indented with a final line end
//   "raw":            {key: string}, stored byte for byte
//   "services":       [{"node", "address", "service", "id", "service_address", "port", "tags"}]
//   "empty_services": [name], listed by the catalogue without instances
//   "nodes":          [{"service", "host", "port"?, "servers"?}]; the port defaults to the
//                     service's node port (orvane 1994, tesk 1992). Each node serves every
//                     upstream document of its service found under <prefix>/<service>/upstreams/,
//                     with that document's "servers" at cluster.0.servers, or the list that its
//                     own "servers" ({upstream: [servers]}) gives for that upstream (drift).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devserver/consul_server.h"
#include "devserver/fake_node.h"

namespace kedo::testsupport {

struct Seed {
  struct Node {
    std::string service;
    std::string host;
    int port = 0;
    std::map<std::string, std::string> upstreams;  // name -> node document
  };
  std::string prefix = "config";
  std::vector<std::pair<std::string, std::string>> kv;
  std::vector<Instance> instances;
  std::vector<std::string> emptyServices;
  std::vector<Node> nodes;
};

// The fixed node port of a service, or 0 for an unknown service.
int NodePort(std::string_view service);

// Parses seed text; on failure returns nullopt and sets *error.
std::optional<Seed> ParseSeed(std::string_view text, std::string* error);
// Reads and parses a seed file.
std::optional<Seed> LoadSeed(const std::string& path, std::string* error);
// Stores the seed's keys and instances in `server`.
void ApplySeed(const Seed& seed, ConsulServer& server);
// Starts one FakeNode per seed node with its upstream documents. Nodes that cannot bind are
// left out and named in *error (when given).
std::vector<std::unique_ptr<FakeNode>> StartNodes(const Seed& seed, std::string* error);

}  // namespace kedo::testsupport
