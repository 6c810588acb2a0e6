// A node's server list against Consul's.
#include "service/node_sync.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/path.h"

namespace kedo::service {
namespace {

// Servers in the order of their addresses; servers of one address keep their listed order.
std::vector<const Server*> byAddress(const ServerList& list) {
  std::vector<const Server*> out;
  out.reserve(list.size());
  for (const Server& s : list)
    out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const Server* a, const Server* b) {
    if (a->Host != b->Host)
      return a->Host < b->Host;
    return a->Port < b->Port;
  });
  return out;
}

// Whether the address of `a` comes before that of `b`.
bool before(const Server& a, const Server& b) {
  return a.Host != b.Host ? a.Host < b.Host : a.Port < b.Port;
}

void compareOptions(const Server& node, const Server& consul, std::vector<ChangedOption>* out) {
  const std::pair<const char*, int64_t Server::*> options[] = {
      {"weight", &Server::Weight},
      {"max_fails", &Server::MaxFails},
      {"fail_timeout", &Server::FailTimeout},
  };
  for (const auto& [name, field] : options) {
    if (node.*field != consul.*field)
      out->push_back({ServerAddress(consul), name, node.*field, consul.*field});
  }
}

}  // namespace

std::string ServerAddress(const Server& s) {
  return Sprintf("%s:%d", s.Host, s.Port);
}

ServerDrift CompareServers(const ServerList& node, const ServerList& consul) {
  ServerDrift out;
  const std::vector<const Server*> n = byAddress(node);
  const std::vector<const Server*> c = byAddress(consul);
  size_t i = 0, j = 0;
  while (i < n.size() || j < c.size()) {
    if (j == c.size() || (i < n.size() && before(*n[i], *c[j]))) {
      out.Extra.push_back(ServerAddress(*n[i++]));
    } else if (i == n.size() || before(*c[j], *n[i])) {
      out.Missing.push_back(ServerAddress(*c[j++]));
    } else {
      compareOptions(*n[i++], *c[j++], &out.Changed);
    }
  }
  return out;
}

Result<ServerList> NodeServers(std::string_view doc, std::string_view serverPath) {
  Result<std::optional<std::string_view>> found = json::FindPath(doc, serverPath);
  if (!found.ok())
    return Error("invalid node document: " + found.error().message());
  const std::string noList = Sprintf("no server list at %s", serverPath);
  if (!found.value())
    return Error(noList);
  Result<json::Value> list = json::Parse(*found.value());
  if (!list.ok())  // the text was checked as a whole; only a limit of the reader is left
    return Error(Sprintf("invalid server list at %s: %s", serverPath, list.error()));
  if (list.value().IsNull())
    return Error(noList);
  if (!list.value().IsArray()) {
    return Error(Sprintf("invalid server list at %s: %s", serverPath,
                         json::UnmarshalError(list.value(), "a server list")));
  }
  ServerList servers;
  if (Error err = DecodeServers(list.value(), &servers))
    return Error(Sprintf("invalid server list at %s: %s", serverPath, err));
  return servers;
}

NodeSync CompareNodeDocument(std::string_view doc, std::string_view serverPath,
                             const ServerList& consul) {
  NodeSync out;
  Result<ServerList> held = NodeServers(doc, serverPath);
  if (!held.ok()) {
    out.Err = held.error();
    return out;
  }
  out.Drift = CompareServers(held.value(), consul);
  out.State = out.Drift.InSync() ? SyncState::kInSync : SyncState::kDiffers;
  return out;
}

}  // namespace kedo::service
