// What the files of the upstream command group share: the stored document, the server table,
// the node choice and the push.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cmd/output.h"
#include "push/response.h"
#include "service/node_sync.h"
#include "service/upstream.h"

namespace kedo::push {
struct ClientOptions;
}

namespace kedo::cmd {

struct Context;

// The options of the upstream commands, declared by `upstream` for all its subcommands.
struct UpstreamOptions {
  // --service-host: the one node a push goes to, when given.
  std::string serviceHostFlag;
};
using SharedUpstreamOptions = std::shared_ptr<const UpstreamOptions>;

// What the editors print with -o json, for their reference pages.
extern const char* const kPushJson;
// The progress line of a push on a terminal, for the reference pages of the commands that push.
extern const char* const kPushProgress;

// The upstream document `name` of `service` with its raw stored bytes.
struct StoredUpstream {
  service::Upstream doc;
  std::string raw;
  Error err;
};

// The key of upstream `name` of `service`, or why the name would reach another document.
Result<std::string> upstreamKey(Context& ctx, const std::string& service, const std::string& name);
// The key of upstream `name`; ends the run, before anything is read or written, when the name
// would reach another document.
std::string checkedUpstreamKey(Context& ctx, const std::string& service, const std::string& name);
StoredUpstream readUpstream(Context& ctx, const std::string& key);

// The upstream names of `service`; ends the run when they cannot be listed.
std::vector<std::string> listUpstreams(Context& ctx, const std::string& service);
// Completion of an upstream name argument: the upstreams of `service`, for the first argument
// only.
cli::CompletionFunc upstreamNameCompletion(Context& ctx, const std::string& service);

// Completion of the upstream name and then one of its server addresses.
cli::CompletionFunc changeCompletion(Context& ctx, const std::string& service);

// The nodes the push of a change to upstream `name` goes to: every node of the service, or the
// one that --service-host names. Ends the run when there is none or the named one is not a node.
std::vector<std::string> chooseNodes(Context& ctx, const UpstreamOptions& opts,
                                     const std::string& service, const std::string& name);

// The nodes a look at what they hold goes to (upstream status, push --out-of-sync): every node
// of the service once, in the order a push asks them (the service's record; a node named twice
// at its first place), or the --service-host one; none when the service has none.
struct ComparedNodes {
  std::vector<std::string> hosts;
  std::vector<size_t> inHostOrder;  // the places of hosts in host order (byte by byte)
};
// Ends the run when the --service-host one is not a node.
ComparedNodes nodesToCompare(Context& ctx, const UpstreamOptions& opts, const std::string& service,
                             const std::string& name);

// The server table: the servers of `list` in `colors`, then those of `removed` in red. Without
// colour (`plain`, NO_COLOR) the red of a removed server is lost: a last column then says it in
// words. The JSON form of each server is its stored one.
Rows serverRows(const service::ServerList& list, const std::vector<int>& colors,
                const service::ServerList& removed = {}, bool plain = false);

// Sends `servers` to every one of `nodes` for the upstream `name`; nothing under --preview.
std::vector<push::Response> pushServers(Context& ctx, const std::vector<std::string>& nodes,
                                        const std::string& service, const std::string& name,
                                        const service::ServerList& servers);

// The options of the run's node requests: the time limit, exchange log, proxies and trust roots
// of Consul's client, and the answer budget.
push::ClientOptions nodeClientOptions(Context& ctx);

// What the nodes hold against the servers Consul holds, from one GET per node.
struct NodeLook {
  // Per node, in the order of the nodes, never null; nodes that hold one list share one.
  std::vector<std::shared_ptr<const service::NodeSync>> syncs;
  std::vector<push::Response> responses;  // per node, in the order they finished
};

// GETs the upstream `name` from every one of `nodes` (each listed once) as the push does, with
// the progress line of `verb` on a terminal, and compares each node's list with `servers`. With
// `pushDiffering`, a node that differs gets the push's PUT of `servers` at once, made of its
// own answer; its response then tells how that PUT went. A node whose answer cannot be compared
// is FAILED, with the reason in its response too.
NodeLook lookAtNodes(Context& ctx, const std::string& service, const std::string& name,
                     const std::vector<std::string>& nodes, const service::ServerList& servers,
                     bool pushDiffering, std::string_view verb);

// Adds the push result to `out` and prints it: under -o json {"upstream": name, "preview": ...,
// "nodes": [...]}; in the table form the status table unless previewed, or under --preview the
// nodes that would be updated (`previewNodes` when given, else `nodes`) when `showPreview`.
// Then ends the run with status 3 when a node failed, naming the failed ones in the order of
// `nodes`.
void showPush(Context& ctx, Output& out, const std::string& service, const std::string& name,
              const std::vector<std::string>& nodes, const std::vector<push::Response>& responses,
              bool showPreview, const std::vector<std::string>* previewNodes = nullptr);

// Under -o json, prints the push result of a change after which nothing was pushed to any node:
// {"upstream": name, "preview": ..., "nodes": []}. Prints nothing in the table form.
void printNoPush(Context& ctx, const std::string& service, const std::string& name);

// The parts of showPush without printing them: the push result of upstream `name` added to `out`.
void addPush(Context& ctx, Output& out, const std::string& name,
             const std::vector<std::string>& nodes, const std::vector<push::Response>& responses,
             bool showPreview, const std::vector<std::string>* previewNodes = nullptr);

// One upstream whose new server list goes to the nodes after a write of several documents.
struct UpstreamPush {
  std::string name;
  service::ServerList servers;
  // Why nothing can be pushed for it ("No servers in upstream <name>"); empty when it can.
  std::string problem;
};

// Pushes each of `pushes` to `nodes`, one after the other, once Consul holds them all. Outside
// JSON it prints one status table of every node of every upstream, with an UPSTREAM column.
// Under -o json it prints one document, {"written": [`written`...], "pushes": {"<upstream>":
// <its push result, as showPush prints it>}}. Then each upstream with FAILED nodes gets its
// lines on errWriter as after showPush, and the run ends with status 3 when a node failed or an
// upstream had nothing to push. Without nodes it pushes nothing and says so on errWriter.
void pushWritten(Context& ctx, const std::string& service, const std::vector<std::string>& written,
                 const std::vector<std::string>& nodes, const std::vector<UpstreamPush>& pushes);

std::unique_ptr<cli::Command> upstreamLsCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> upstreamGetCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> upstreamAddCmd(Context& ctx, const std::string& service,
                                             const SharedUpstreamOptions& opts);
std::unique_ptr<cli::Command> upstreamPickCmd(Context& ctx, const std::string& service,
                                              const SharedUpstreamOptions& opts);
std::unique_ptr<cli::Command> upstreamPushCmd(Context& ctx, const std::string& service,
                                              const SharedUpstreamOptions& opts);
std::unique_ptr<cli::Command> upstreamStatusCmd(Context& ctx, const std::string& service,
                                                const SharedUpstreamOptions& opts);

}  // namespace kedo::cmd
