// Whether a node serves the server list that Consul holds: the list read from a node's upstream
// document and how it differs from the stored one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/upstream.h"

namespace kedo::service {

// One setting of one server that the node holds with another value than Consul.
struct ChangedOption {
  std::string Server;  // "host:port"
  std::string Option;  // "weight", "max_fails" or "fail_timeout", as the stored document names it
  int64_t Node = 0;
  int64_t Consul = 0;

  bool operator==(const ChangedOption&) const = default;
};

// How a node's server list differs from Consul's, order left aside. Each list is in the order of
// the servers' addresses (host byte by byte, then port); the changes of one server in the order
// weight, max_fails, fail_timeout.
struct ServerDrift {
  std::vector<std::string> Missing;  // "host:port" of each server the node lacks
  std::vector<std::string> Extra;    // "host:port" of each server the node has in excess
  std::vector<ChangedOption> Changed;

  bool InSync() const { return Missing.empty() && Extra.empty() && Changed.empty(); }
};

// The address of `s` as the drift names it: "host:port".
std::string ServerAddress(const Server& s);

// Compares the list a node holds with the one Consul holds. A server is known by its address;
// an address listed twice counts twice, so a node holding a server once more than Consul has
// it in excess. Servers of one address are paired in the order they are listed. Lists that are
// equal in order (a node holding what a push of `consul` sent) cost no sorting.
ServerDrift CompareServers(const ServerList& node, const ServerList& consul);

// Reads the servers of the array text `list`, cut from a document json::FindPath has validated,
// onto the end of `out`: the same servers, and the same first error, as DecodeServers gives for
// the tree of that text.
Error ServersFromText(std::string_view list, ServerList* out);

// The server list of a node's upstream document `doc`, at the JSON path `serverPath` (the
// service's UpstreamInfo::ServerPath). Fails when the document is not JSON ("invalid node
// document: ..."), holds no list there, or null ("no server list at <path>"), or a list that
// does not decode as servers ("invalid server list at <path>: ...").
Result<ServerList> NodeServers(std::string_view doc, std::string_view serverPath);

// Where a node stands against Consul.
enum class SyncState { kInSync, kDiffers, kFailed };

// One node's answer compared with Consul: its state, the drift when it differs, why when it
// failed.
struct NodeSync {
  SyncState State = SyncState::kFailed;
  ServerDrift Drift;
  Error Err;
};

// Compares the upstream documents that nodes answer with the servers Consul holds; a document
// whose list cannot be read (see NodeServers) makes the node FAILED. What every node is compared
// with is prepared once, for a look at many nodes. The nodes of a service mostly hold one list:
// every node in sync shares one answer, and a node holding the same list text as the node
// before shares that node's answer, its list not read again. Not for concurrent use.
class NodeComparer {
 public:
  NodeComparer(const ServerList& consul, std::string_view serverPath);
  NodeComparer(const NodeComparer&) = delete;
  NodeComparer& operator=(const NodeComparer&) = delete;

  std::shared_ptr<const NodeSync> Compare(std::string_view doc);

 private:
  ServerList consul_;                       // in address order
  std::vector<const Server*> consulOrder_;  // consul_'s servers, as CompareServers orders them
  std::string serverPath_;
  std::vector<std::string> pathComps_;
  // The list as a push sends it (ServerList::Encode of consul_), when it reads back as consul_:
  // a node that holds these bytes is in sync without reading its servers.
  std::string pushed_;
  std::shared_ptr<const NodeSync> inSync_;
  // The last list read (when not longer than kLastListLimit) and what it gave.
  std::string lastList_;
  std::shared_ptr<const NodeSync> last_;
};

// One document compared as NodeComparer compares it.
NodeSync CompareNodeDocument(std::string_view doc, std::string_view serverPath,
                             const ServerList& consul);

}  // namespace kedo::service
