// A node's server list against Consul's.
#include "service/node_sync.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include "base/sprintf.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/path.h"
#include "json/value.h"

namespace kedo::service {
namespace {

// The longest list text a NodeComparer keeps to answer the next node holding the same.
constexpr size_t kLastListLimit = 64 * 1024;

// Whether the address of `a` comes before that of `b`.
bool before(const Server& a, const Server& b) {
  return a.Host != b.Host ? a.Host < b.Host : a.Port < b.Port;
}

// Servers in the order of their addresses; servers of one address keep their listed order (the
// pointers into the list break ties).
std::vector<const Server*> byAddress(const ServerList& list) {
  std::vector<const Server*> out;
  out.reserve(list.size());
  for (const Server& s : list)
    out.push_back(&s);
  std::sort(out.begin(), out.end(), [](const Server* a, const Server* b) {
    if (a->Host != b->Host)
      return a->Host < b->Host;
    return a->Port != b->Port ? a->Port < b->Port : a < b;
  });
  return out;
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
  char port[24];
  const std::to_chars_result r = std::to_chars(port, port + sizeof port, s.Port);
  std::string out;
  out.reserve(s.Host.size() + 1 + static_cast<size_t>(r.ptr - port));
  out += s.Host;
  out += ':';
  out.append(port, r.ptr);
  return out;
}

namespace {

// CompareServers with Consul's servers in address order already (`c`).
ServerDrift compareWith(const ServerList& node, const ServerList& consul,
                        const std::vector<const Server*>& c) {
  ServerDrift out;
  // What a push sent, in the order it sends: nothing to sort.
  if (std::equal(node.begin(), node.end(), consul.begin(), consul.end()))
    return out;
  const std::vector<const Server*> n = byAddress(node);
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

// The components of `serverPath`; none for an empty path, the whole document.
std::vector<std::string> pathComps(std::string_view serverPath) {
  return serverPath.empty() ? std::vector<std::string>() : json::SplitPath(serverPath);
}

// The text of the value at the server path of `doc`: fails as NodeServers fails when there is
// no list there.
Result<std::string_view> listText(std::string_view doc, std::span<const std::string> pathComps,
                                  std::string_view serverPath) {
  Result<std::optional<std::string_view>> found = json::FindPath(doc, pathComps);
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
  return *list;
}

// The servers of the list text at `serverPath`.
Result<ServerList> listServers(std::string_view list, std::string_view serverPath) {
  // Read from the text itself: a tree of every answer would cost a push of the same nodes'
  // time over again.
  ServerList servers;
  if (Error err = ServersFromText(list, &servers))
    return Error(Sprintf("invalid server list at %s: %s", serverPath, err));
  return servers;
}

}  // namespace

ServerDrift CompareServers(const ServerList& node, const ServerList& consul) {
  return compareWith(node, consul, byAddress(consul));
}

Result<ServerList> NodeServers(std::string_view doc, std::string_view serverPath) {
  const std::vector<std::string> comps = pathComps(serverPath);
  Result<std::string_view> list = listText(doc, comps, serverPath);
  if (!list.ok())
    return list.error();
  return listServers(list.value(), serverPath);
}

NodeComparer::NodeComparer(const ServerList& consul, std::string_view serverPath)
    : consul_(consul),
      serverPath_(serverPath),
      pathComps_(pathComps(serverPath)),
      inSync_(std::make_shared<const NodeSync>(NodeSync{SyncState::kInSync, {}, {}})) {
  consul_.Sort();
  consulOrder_ = byAddress(consul_);
  pushed_ = consul_.Encode();
  ServerList back;
  if (ServersFromText(pushed_, &back) || back != consul_)
    pushed_.clear();
}

std::shared_ptr<const NodeSync> NodeComparer::Compare(std::string_view doc) {
  Result<std::string_view> list = listText(doc, pathComps_, serverPath_);
  if (!list.ok())
    return std::make_shared<const NodeSync>(NodeSync{SyncState::kFailed, {}, list.error()});
  if (!pushed_.empty() && list.value() == pushed_)
    return inSync_;
  if (last_ && list.value() == lastList_)
    return last_;
  std::shared_ptr<const NodeSync> out;
  Result<ServerList> held = listServers(list.value(), serverPath_);
  if (!held.ok()) {
    out = std::make_shared<const NodeSync>(NodeSync{SyncState::kFailed, {}, held.error()});
  } else {
    ServerDrift drift = compareWith(held.value(), consul_, consulOrder_);
    out =
        drift.InSync()
            ? inSync_
            : std::make_shared<const NodeSync>(NodeSync{SyncState::kDiffers, std::move(drift), {}});
  }
  // A list of a large document is not kept: the look holds no more than a push does.
  last_ = list.value().size() <= kLastListLimit ? out : nullptr;
  if (last_)
    lastList_.assign(list.value());
  return out;
}

NodeSync CompareNodeDocument(std::string_view doc, std::string_view serverPath,
                             const ServerList& consul) {
  return *NodeComparer(consul, serverPath).Compare(doc);
}

}  // namespace kedo::service
