// A node's server list against Consul's.
#include "service/node_sync.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/path.h"
#include "json/value.h"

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

// The members of a server, in the order the decoder reads them.
constexpr std::string_view kServerKeys[] = {"fail_timeout", "host", "max_fails", "port", "weight"};

Error typeError(std::string_view value, std::string_view key, std::string_view type) {
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type %s",
                       json::KindName(json::KindOfText(value)), key, type));
}

// A member's text as the decoder takes it: absent and null alike leave the field as it is.
bool present(std::string_view v) {
  return !v.empty() && json::KindOfText(v) != json::Value::Kind::kNull;
}

Error intMember(std::string_view v, std::string_view key, int64_t* out) {
  if (!present(v))
    return Error();
  if (json::KindOfText(v) != json::Value::Kind::kNumber)
    return typeError(v, key, "int64");
  Result<int64_t> n = json::Int64FromText(v, key);
  if (!n.ok())
    return n.error();
  *out = n.value();
  return Error();
}

// One server read from its text as DecodeServers reads it from a tree: the same values, the same
// first error.
Error serverFromText(std::string_view item, Server* out) {
  const json::Value::Kind kind = json::KindOfText(item);
  if (kind == json::Value::Kind::kNull)
    return Error();
  if (kind != json::Value::Kind::kObject) {
    return Error(Sprintf("json: cannot unmarshal %s into field servers of type Server",
                         json::KindName(kind)));
  }
  std::string_view v[std::size(kServerKeys)];
  json::MemberTexts(item, kServerKeys, v);
  json::FirstError first;
  first.Add(intMember(v[0], kServerKeys[0], &out->FailTimeout));
  if (present(v[1])) {
    if (json::KindOfText(v[1]) == json::Value::Kind::kString)
      out->Host = json::TokenText(v[1]);
    else
      first.Add(typeError(v[1], kServerKeys[1], "string"));
  }
  first.Add(intMember(v[2], kServerKeys[2], &out->MaxFails));
  first.Add(intMember(v[3], kServerKeys[3], &out->Port));
  first.Add(intMember(v[4], kServerKeys[4], &out->Weight));
  return first.Take();
}

}  // namespace

Error ServersFromText(std::string_view list, ServerList* out) {
  json::FirstError first;
  const std::vector<std::string_view> items = json::ArrayItems(list);
  out->reserve(out->size() + items.size());
  for (std::string_view item : items) {
    Server s;
    first.Add(serverFromText(item, &s));
    out->push_back(std::move(s));
  }
  return first.Take();
}

std::string ServerAddress(const Server& s) {
  return Sprintf("%s:%d", s.Host, s.Port);
}

ServerDrift CompareServers(const ServerList& node, const ServerList& consul) {
  ServerDrift out;
  // What a push sent, in the order it sends: nothing to sort.
  if (std::equal(node.begin(), node.end(), consul.begin(), consul.end()))
    return out;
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
  const std::optional<std::string_view> list = found.value();
  const json::Value::Kind kind = list ? json::KindOfText(*list) : json::Value::Kind::kNull;
  if (kind == json::Value::Kind::kNull)
    return Error(Sprintf("no server list at %s", serverPath));
  if (kind != json::Value::Kind::kArray) {
    return Error(Sprintf("invalid server list at %s: json: cannot unmarshal %s into a server list",
                         serverPath, json::KindName(kind)));
  }
  // Read from the text itself: a tree of every answer would cost a push of the same nodes'
  // time over again.
  ServerList servers;
  if (Error err = ServersFromText(*list, &servers))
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
