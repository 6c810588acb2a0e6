// The upstream document of a service: its servers and settings, their JSON form, and the edits
// of its server list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace kedo::service {

struct HttpOpts {
  std::map<int64_t, bool> Statuses;
  std::string Query;
};

struct Server {
  int64_t FailTimeout = 0;
  std::string Host;
  int64_t MaxFails = 0;
  int64_t Port = 0;
  int64_t Weight = 0;

  bool operator==(const Server&) const = default;
  bool SameAddress(const Server& o) const { return Host == o.Host && Port == o.Port; }
};

struct ServerList : std::vector<Server> {
  // Ascending by host, byte by byte; servers of one host by port, so that the same command
  // always writes the same document.
  void Sort() {
    std::stable_sort(begin(), end(), [](const Server& a, const Server& b) {
      if (a.Host != b.Host)
        return a.Host < b.Host;
      return a.Port < b.Port;
    });
  }
  // The compact JSON array, members of each server in the order fail_timeout, host, max_fails,
  // port, weight.
  std::string Encode() const;
};

struct Upstream {
  bool DNS = false;
  std::optional<bool> Enable;
  int64_t KeepaliveSize = 0;
  int64_t KeepaliveTimeout = 0;
  int64_t PoolSize = 0;
  int64_t ReadTimeout = 0;
  int64_t SendTimeout = 0;
  ServerList Servers;
  int64_t Timeout = 0;
  int64_t Try = 0;
  int64_t TryTimeout = 0;
  std::string Typ;
  service::HttpOpts HttpOpts;

  // Absent or null `enable` means enabled.
  bool IsEnable() const { return Enable.value_or(true); }
};

// Decodes a stored upstream document; `null` leaves `out` as it is. Members of the wrong JSON type
// fail as the decoder reports them.
Error DecodeUpstream(const json::Value& v, Upstream* out);

// Decodes the servers of the JSON array `list` onto the end of `out`; a null element is a server
// of zero values. The first error is returned, after every element was read.
Error DecodeServers(const json::Value& list, ServerList* out);

// Reads the stored text of an upstream document, its servers sorted: the form a rollback to that
// text pushes. Fails with the parse error ("unexpected end of JSON input" for empty text) or the
// decode error; a `null` document is an empty upstream.
Result<Upstream> ParseUpstream(std::string_view text);

// The accepted ranges of a server's settings: weight and max_fails 1 to 50, fail_timeout 1 to 600
// (seconds). Fails with "Invalid weight <n>", "Invalid max-fails <n>" or "Invalid fail-timeout
// <n>", checked in that order, each followed by a sentence that gives the range.
Error CheckServerSettings(const Server& s);

// Which server settings the operator gave; the others come from the server being changed.
struct GivenSettings {
  bool weight = false;
  bool maxFails = false;
  bool failTimeout = false;
};

// The outcome of adding a server: the new list (sorted), the server as it is written, and the
// server it replaced, if one had its address.
struct AddedServer {
  ServerList Servers;
  Server Added;
  std::optional<Server> Old;
};

// Adds `added` to `servers`. A server of the same address is replaced; a setting the operator did
// not give keeps that server's value. Fails with "Server not changed." when the result is what
// that server has already.
Result<AddedServer> AddServer(const ServerList& servers, const Server& added, GivenSettings given);

// A server list split by one address: the servers kept (sorted) and those of that address, in
// stored order.
struct PickedServers {
  ServerList Kept;
  ServerList Removed;
};

// Takes the servers of the address of `address` (host and port) out of `servers`.
PickedServers PickServer(const ServerList& servers, const Server& address);

// Whether a change may turn the server list `before` into `after`: a node cannot serve an
// upstream without servers, so no change takes the last server away. An upstream that has no
// servers already may keep none (only adding one changes that). Fails with "Need at least 1
// server".
Error CheckServersLeft(const ServerList& before, const ServerList& after);

}  // namespace kedo::service
