// Service commands shared between families: node lookup and the rollback constructors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "service/document.h"

namespace kedo::cmd {

struct Context;

// Instance name to node addresses.
using NodeMap = std::map<std::string, std::vector<std::string>>;

// Every node address of `service`: from the global record when it names any instance of the
// service, else from Consul's catalogue. Ends the run on a Consul error.
std::vector<std::string> getNodes(Context& ctx, const std::string& service);

// Completion of --service-host: the node addresses of `service`, sorted, each once. The gate
// does not run for completion, so the global record is read here to find the same nodes.
cli::Completions validServiceHostArgs(Context& ctx, const std::string& service);

// Service sub-groups, each in its own file (limit.cpp, upstream.cpp).
std::unique_ptr<cli::Command> limitCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> upstreamCmd(Context& ctx, const std::string& service);

// The upstream names of `service`: the keys under <config-prefix>/<service>/upstreams/, in
// Consul's order, nested names with their slashes.
Result<std::vector<std::string>> validUpstreams(Context& ctx, const std::string& service);

// The push that follows a rollback of the upstream document `name` of `service` to the text
// `doc`. The nodes and the servers of `doc` are read now, before anything is written, so that a
// failing lookup stops the rollback; the returned action pushes them the way `upstream push`
// does (status table, or the nodes it would update under --preview) and ends the run with status
// 3 when a node failed. Without nodes, or without servers in `doc`, it pushes nothing and says
// so on the error stream (under -o json printing the push result with no nodes as well).
std::function<void()> prepareUpstreamRollbackPush(Context& ctx, const std::string& service,
                                                  const std::string& name, std::string_view doc);

// A document of a service as the one recursive read of the service found it.
struct StoredDocument {
  service::DocumentRef ref;
  std::string key;
  std::string value;   // the stored bytes
  uint64_t index = 0;  // its ModifyIndex
};

// Every document of `service`, read in one request (every key below
// <config-prefix>/<service>/), in Consul's order. A key that cannot be a file of a folder (an
// empty, "." or ".." segment) or names no document of the service is left out; with `warn`, a
// warning line on errWriter says so, adding that its file would lie outside `folder` when one is
// given. Ends the run when the read fails.
std::vector<StoredDocument> readServiceDocuments(Context& ctx, const std::string& service,
                                                 bool warn, std::string_view folder = "");

// A whole service to a folder and back (export.cpp, import.cpp).
std::unique_ptr<cli::Command> exportCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> importCmd(Context& ctx, const std::string& service);

// `get` and `edit` of a whole document (document.cpp), `apply` and `diff` of one from a file or
// another cluster (document_apply.cpp).
std::unique_ptr<cli::Command> documentGetCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> documentEditCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> documentApplyCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> documentDiffCmd(Context& ctx, const std::string& service);

// `watch` of one document or of every document of a service (watch.cpp).
std::unique_ptr<cli::Command> watchCmd(Context& ctx, const std::string& service);

std::unique_ptr<cli::Command> rollbackVersionsCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> rollbackDiffCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> rollbackSetCmd(Context& ctx, const std::string& service);

}  // namespace kedo::cmd
