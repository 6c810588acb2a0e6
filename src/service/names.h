// Rules for the names and addresses an operator types: which document a name may reach and
// which addresses may be written. Pure functions, so that the commands and their completion
// apply one rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/parse.h"

namespace kedo::service {

// Checks a document name typed below a document area: an upstream name (below
// <config-prefix>/<service>/upstreams) or a document name of rollback (below
// <config-prefix>/<service>). Slashes separate segments; no segment may be empty, "." or "..",
// since the key builder would resolve them into another document. Fails with the reason.
Error CheckDocumentName(std::string_view name);

// The key of document `name` below `area`, which is `area`, "/" and `name`. Fails as
// CheckDocumentName does, and when cleaning the joined key would move it out of `area`.
Result<std::string> KeyBelow(std::string_view area, std::string_view name);

// Checks one path segment, such as the time that names a version file: not empty, not "." or
// "..", no "/". Fails with the reason.
Error CheckSegment(std::string_view segment);

using kedo::kMaxPort;

// A server address: a host that is not empty and a port from 1 to 65535.
struct HostPort {
  std::string host;
  int64_t port = 0;
};

// Parses a server address "host:port" (one colon; a decimal port from 1 to maxPort). Fails with
// the reason, such as "port 99999 out of range 1-65535".
Result<HostPort> ParseServerAddress(std::string_view addr, int64_t maxPort = kMaxPort);

}  // namespace kedo::service
