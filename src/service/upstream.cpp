// The upstream document: decoding, the JSON form of the server list and its edits.
#include "service/upstream.h"

#include <charconv>

#include "base/sprintf.h"
#include "json/decode.h"
#include "json/encode.h"

namespace kedo::service {
namespace {

// Turns the JSON text of an upstream document into an Upstream, writes server lists back as JSON,
// and edits them by building new lists, the inputs left untouched. ParseUpstream parses the text
// and passes the tree to DecodeUpstream, which hands the nested parts to DecodeServers and
// decodeHttpOpts. Decoding goes on past a bad member and reports the first error at the end, so
// the output may be partly filled when an error comes back.
Error decodeServer(const json::Value& v, Server* out) {
  if (v.IsNull())
    return Error();
  if (!v.IsObject()) {
    return Error(Sprintf("json: cannot unmarshal %s into field servers of type Server",
                         json::KindName(v.kind())));
  }
  json::FirstError first;
  first.Add(json::GetInt64(v, "fail_timeout", &out->FailTimeout));
  first.Add(json::GetString(v, "host", &out->Host));
  first.Add(json::GetInt64(v, "max_fails", &out->MaxFails));
  first.Add(json::GetInt64(v, "port", &out->Port));
  first.Add(json::GetInt64(v, "weight", &out->Weight));
  return first.Take();
}

Error decodeHttpOpts(const json::Value& obj, HttpOpts* out) {
  Result<const json::Value*> found = json::GetObject(obj, "http_opts", "HttpOpts");
  if (!found.ok())
    return found.error();
  const json::Value* v = found.value();
  // A null pointer without an error means there is nothing to decode, and `out` keeps its values.
  if (v == nullptr)
    return Error();
  json::FirstError first;
  const json::Value* statuses = first.Get(json::GetObject(*v, "statuses", "map[int]bool"));
  if (statuses != nullptr) {
    for (const json::Member& m : statuses->AsObject()) {
      int64_t code = 0;
      const char* end = m.first.data() + m.first.size();
      auto [ptr, ec] = std::from_chars(m.first.data(), end, code);
      // from_chars stops at the first character that is no digit, so "20x" parses as 20 and only
      // `ptr != end` rejects it; `ec` catches a code too large for int64_t. A bad key is recorded
      // and skipped, and the other keys are still read.
      if (m.first.empty() || ec != std::errc() || ptr != end) {
        first.Add(Error(
            Sprintf("json: cannot unmarshal number %s into field statuses of type int", m.first)));
        continue;
      }
      bool on = false;
      first.Add(json::GetBool(*statuses, m.first, &on));
      // Keys that differ as text can give one code: after "200", a key "0200" overwrites the same
      // entry.
      out->Statuses[code] = on;
    }
  }
  first.Add(json::GetString(*v, "query", &out->Query));
  return first.Take();
}

}  // namespace

Error DecodeUpstream(const json::Value& v, Upstream* out) {
  if (v.IsNull())
    return Error();
  // With several bad members, the one read first here is the one reported, so reordering these
  // calls changes the error message.
  json::FirstError first;
  first.Add(json::GetBool(v, "dns", &out->DNS));
  first.Add(json::GetOptionalBool(v, "enable", &out->Enable));
  first.Add(json::GetInt64(v, "keepalive_size", &out->KeepaliveSize));
  first.Add(json::GetInt64(v, "keepalive_timeout", &out->KeepaliveTimeout));
  first.Add(json::GetInt64(v, "pool_size", &out->PoolSize));
  first.Add(json::GetInt64(v, "read_timeout", &out->ReadTimeout));
  first.Add(json::GetInt64(v, "send_timeout", &out->SendTimeout));
  const json::Value* servers = first.Get(json::GetArray(v, "servers", "ServerList"));
  if (servers != nullptr)
    first.Add(DecodeServers(*servers, &out->Servers));
  first.Add(json::GetInt64(v, "timeout", &out->Timeout));
  first.Add(json::GetInt64(v, "try", &out->Try));
  first.Add(json::GetInt64(v, "try_timeout", &out->TryTimeout));
  first.Add(json::GetString(v, "typ", &out->Typ));
  first.Add(decodeHttpOpts(v, &out->HttpOpts));
  return first.Take();
}

Error DecodeServers(const json::Value& list, ServerList* out) {
  json::FirstError first;
  for (const json::Value& item : list.AsArray()) {
    Server s;
    first.Add(decodeServer(item, &s));
    // Appended even when decoding it failed, which keeps one server per element; callers must look
    // at the error before using the list.
    out->push_back(std::move(s));
  }
  return first.Take();
}

// NodeComparer matches these bytes against the list a node holds, so another member order or added
// blanks would cost it that shortcut.
std::string ServerList::Encode() const {
  json::Writer w;
  w.BeginArray();
  for (const Server& s : *this) {
    w.BeginObject();
    w.Key("fail_timeout");
    w.Int(s.FailTimeout);
    w.Key("host");
    w.String(s.Host);
    w.Key("max_fails");
    w.Int(s.MaxFails);
    w.Key("port");
    w.Int(s.Port);
    w.Key("weight");
    w.Int(s.Weight);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<Upstream> ParseUpstream(std::string_view text) {
  Result<json::Value> parsed = json::ParseForDecode(text);
  if (!parsed.ok())
    return parsed.error();
  Upstream u;
  if (Error err = DecodeUpstream(parsed.value(), &u))
    return err;
  // The sort is stable, so servers listed twice under one address keep their stored order.
  u.Servers.Sort();
  return u;
}

Error CheckServerSettings(const Server& s) {
  if (s.Weight < 1 || s.Weight > 50)
    return Error(Sprintf("Invalid weight %d. The weight must be from 1 to 50.", s.Weight));
  if (s.MaxFails < 1 || s.MaxFails > 50)
    return Error(Sprintf("Invalid max-fails %d. The max-fails must be from 1 to 50.", s.MaxFails));
  if (s.FailTimeout < 1 || s.FailTimeout > 600) {
    return Error(Sprintf("Invalid fail-timeout %d. The fail-timeout must be from 1 to 600 seconds.",
                         s.FailTimeout));
  }
  return Error();
}

Result<AddedServer> AddServer(const ServerList& servers, const Server& added, GivenSettings given) {
  // A setting the operator did not give keeps the value of the server being changed; the change
  // is refused when the result is what that server has already.
  AddedServer out;
  // The new server holds the front slot during the whole loop, since the others are appended
  // behind it; that is why front() can be overwritten below.
  out.Servers.push_back(added);
  for (const Server& s : servers) {
    if (!s.SameAddress(added)) {
      out.Servers.push_back(s);
      continue;
    }
    // With 10/3/5 stored as weight, max_fails and fail_timeout, and only weight 20 given, the
    // merged server is 20/3/5. Several stored servers of this address become one entry, merged
    // with the last of them.
    Server merged = added;
    if (!given.weight)
      merged.Weight = s.Weight;
    if (!given.maxFails)
      merged.MaxFails = s.MaxFails;
    if (!given.failTimeout)
      merged.FailTimeout = s.FailTimeout;
    if (merged == s)
      return Error("Server not changed.");
    out.Old = s;
    out.Servers.front() = merged;
  }
  // Copied before the sort, which may move the server away from the front.
  out.Added = out.Servers.front();
  out.Servers.Sort();
  return out;
}

// An address that is not listed leaves Removed empty, which is how a caller can tell that nothing
// matched.
PickedServers PickServer(const ServerList& servers, const Server& address) {
  PickedServers out;
  for (const Server& s : servers)
    (s.SameAddress(address) ? out.Removed : out.Kept).push_back(s);
  out.Kept.Sort();
  return out;
}

Error CheckServersLeft(const ServerList& before, const ServerList& after) {
  if (after.empty() && !before.empty())
    return Error("Need at least 1 server");
  return Error();
}

}  // namespace kedo::service
