// The services kedo manages and the fixed facts about each: one table, read everywhere.
#pragma once

#include <string_view>

namespace kedo::service {

// Where and how the nodes of a service serve the live configuration of an upstream.
struct UpstreamInfo {
  int Port;                     // the port every node of the service listens on
  std::string_view PathPrefix;  // an upstream's path on a node: <PathPrefix>/<upstream>
  std::string_view ServerPath;  // the JSON path of the server list in a node's upstream
};

// One service.
struct ServiceInfo {
  std::string_view Name;
  bool HasBlocks;         // keeps the block document "clusters" and has the block commands
  UpstreamInfo Upstream;  // its nodes, as UPSTREAM_INFO gives them
};

// Every service, in the order the commands list them.
inline constexpr ServiceInfo SERVICES[] = {
    {"orvane", /*HasBlocks=*/true, {1994, "upstream", "cluster.0.servers"}},
    {"tesk", /*HasBlocks=*/false, {1992, "upstream", "cluster.0.servers"}},
};

// The row of SERVICES named `name` (compared exactly); nullptr for any other name.
const ServiceInfo* FindService(std::string_view name);

// Whether `name` is a service of SERVICES.
inline bool IsService(std::string_view name) {
  return FindService(name) != nullptr;
}

// Whether the service `name` keeps blocks; false for a name that is no service.
bool HasBlocks(std::string_view name);

// The service that keeps blocks, which the block commands work on.
std::string_view BlockService();

// UPSTREAM_INFO.at(service): the upstream column of SERVICES, looked up by service name.
struct UpstreamInfoTable {
  // The facts of `service`, which must be one of SERVICES: any other name is a programming
  // error and aborts.
  const UpstreamInfo& at(std::string_view service) const;
};
inline constexpr UpstreamInfoTable UPSTREAM_INFO{};

}  // namespace kedo::service
