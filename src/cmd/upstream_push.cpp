// The push of an upstream's server list to the nodes of its service: after add and pick, by
// upstream push again, after a rollback or an edit of the upstream document, and of every
// upstream an import changed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "cmd/upstream.h"
#include "consul/client.h"
#include "json/encode.h"
#include "json/path.h"
#include "progress/push.h"
#include "push/client.h"
#include "push/response.h"
#include "service/services.h"

namespace kedo::cmd {

using service::ServerList;

const char* const kPushJson =
    "### JSON output\n\n"
    "With `-o json` only the push result is printed on standard output, as one JSON object\n"
    "(the change diff stays on standard error). Nodes stand in the order they were chosen; a\n"
    "failed node carries the error text. Under `--preview` nothing is pushed: `preview` is\n"
    "true and each node has only `node`.\n\n"
    "```\n"
    "{\"upstream\":\"web\",\"preview\":false,\"nodes\":[{\"node\":\"192.0.2.21\",\"ok\":true},\n"
    " {\"node\":\"192.0.2.22\",\"ok\":false,\"error\":\"...\"}]}\n"
    "```";

const char* const kPushProgress =
    "### Progress\n\n"
    "When standard error is a terminal and the push to the nodes lasts more than half a second,\n"
    "a progress line on standard error shows the nodes done (failed or not), those that failed,\n"
    "the total and the time so far, e.g. `Pushing: 812/10000 nodes done, 3 failed, 1.4s`. It is\n"
    "redrawn at most ten times a second and erased before anything else is printed, so the\n"
    "output that follows is the same as without it. Nothing is drawn when standard error is not\n"
    "a terminal, or when `KEDO_DEBUG` writes the exchange log there; with `NO_COLOR` set the\n"
    "line is drawn and erased without escape sequences.";

namespace {

// Exit status of a change written to Consul that not every node took.
constexpr int kExitPartlyPushed = 3;

const char* const kUpstreamPushExample =
    "$ kedo tesk upstream push orvane\n"
    "$ kedo tesk upstream push orvane --service-host=192.0.2.21\n"
    "$ kedo tesk upstream push orvane -o json\n"
    "$ kedo tesk upstream push orvane --out-of-sync\n";

const char* const kOutOfSyncNotes =
    "### Only the nodes that differ: --out-of-sync\n\n"
    "The table and the JSON result hold the nodes that differed (OK once they took the list)\n"
    "and those that FAILED, in host order in the JSON; a node in sync is left out. When every\n"
    "node is in sync nothing is sent, the JSON result has no node, and standard error says\n"
    "`Every node holds the servers of upstream <upstream>: nothing pushed`. Under --preview the\n"
    "JSON result lists the nodes that differ, each with only `node`, then the ones that FAILED\n"
    "with `ok` false and the error; those are named on standard error, and the run ends 3.";

// Puts `responses` in the order of `nodes`: a node listed twice ranks at its first place, and
// results of one rank keep the order in which they arrived.
void inNodeOrder(const std::vector<std::string>& nodes, std::vector<push::Response>& responses) {
  std::unordered_map<std::string_view, size_t> rank;
  rank.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i)
    rank.emplace(nodes[i], i);                   // keeps the first place of a node listed twice
  std::vector<std::pair<size_t, size_t>> order;  // (rank, arrival)
  order.reserve(responses.size());
  for (size_t i = 0; i < responses.size(); ++i) {
    auto found = rank.find(responses[i].Host);
    order.emplace_back(found == rank.end() ? nodes.size() : found->second, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<push::Response> sorted;
  sorted.reserve(responses.size());
  for (const auto& [r, i] : order)
    sorted.push_back(std::move(responses[i]));
  responses = std::move(sorted);
}

// A node and how its push went; only the JSON carries the error text.
Row nodeRow(const push::Response& r) {
  Row row{Shown("node", r.Host, ShowForeign(r.Host)),
          Shown("ok", !r.Err,
                r.Err ? table::Colored("FAILED", table::RedColor)
                      : table::Colored("OK", table::GreenColor))};
  if (r.Err)
    row.push_back(Hidden("error", r.Err.message()));
  return row;
}

// Tells of the nodes of a push that failed: one line per failed node on errWriter with its
// reason, in the order the nodes were chosen, then how to send the list again. Returns whether
// any node failed.
bool tellFailed(Context& ctx, const std::string& service, const std::string& name,
                const std::vector<std::string>& nodes,
                const std::vector<push::Response>& responses) {
  std::vector<push::Response> failed;
  for (const push::Response& r : responses) {
    if (r.Err)
      failed.push_back({r.Host, "", r.Err});
  }
  if (failed.empty())
    return false;
  inNodeOrder(nodes, failed);
  ctx.outWriter->flush();
  for (const push::Response& r : failed)
    *ctx.errWriter << "Node " << ShowForeign(r.Host) << " FAILED: " << ShowForeign(r.Err) << "\n";
  // Under --preview only a look at the nodes can have failed (push --out-of-sync): nothing was
  // sent, so there is nothing to send again.
  if (!ctx.previewFlag) {
    *ctx.errWriter << "Not every node took the new list; send it again with: kedo " << service
                   << " upstream push " << ShowForeign(name) << "\n";
  }
  return true;
}

// Ends a push in which a node failed with exit status 3 (Consul holds the new list, not every
// node does), after tellFailed. Returns when every node took the list.
void endPush(Context& ctx, const std::string& service, const std::string& name,
             const std::vector<std::string>& nodes, const std::vector<push::Response>& responses) {
  if (!tellFailed(ctx, service, name, nodes, responses))
    return;
  exitWithStatus(ctx, kExitPartlyPushed);
}

// Sends `servers` to `nodes` (nothing under --preview), shows the outcome with the nodes that
// would be updated under --preview, and ends the run with status 3 when a node failed.
void pushAndShow(Context& ctx, const std::string& service, const std::string& name,
                 const std::vector<std::string>& nodes, const ServerList& servers) {
  Output out;
  showPush(ctx, out, service, name, nodes, pushServers(ctx, nodes, service, name, servers),
           /*showPreview=*/true);
}

// The options of upstream push.
struct PushOptions {
  // --out-of-sync: PUT only to the nodes whose list differs from Consul's.
  bool outOfSyncFlag = false;
};

// push --out-of-sync: one GET per node, compared with `servers`, and a PUT, made of that same
// answer, only to the nodes that differ. Shows the push's result for the nodes that differed or
// FAILED only; under --preview nothing is PUT and the nodes that differ are listed.
void pushOutOfSync(Context& ctx, const UpstreamOptions& opts, const std::string& service,
                   const std::string& name, const ServerList& servers) {
  // Nothing to push: only the JSON form has a document to print, with no node in it.
  auto nothingPushed = [&](const std::string& why) {
    Output()
        .Fields({Hidden("upstream", name), Hidden("preview", ctx.previewFlag)})
        .List("nodes", Rows{}, Form::JsonOnly)
        .Print(ctx);
    ctx.outWriter->flush();
    *ctx.errWriter << why << ": nothing pushed\n";
  };
  const ComparedNodes compared = nodesToCompare(ctx, opts, service, name);
  const std::vector<std::string>& nodes = compared.hosts;
  if (nodes.empty()) {
    nothingPushed("Not found nodes for upstream " + ShowForeign(name));
    return;
  }
  NodeLook look =
      lookAtNodes(ctx, service, name, nodes, servers, !ctx.previewFlag, progress::kPushing);
  std::vector<std::string> shown;      // the nodes that differ or FAILED, in host order
  std::vector<std::string> differing;  // those a push PUTs to
  std::unordered_map<std::string_view, bool> inSync;
  for (const size_t i : compared.inHostOrder) {
    const service::SyncState state = look.syncs[i]->State;
    inSync.emplace(nodes[i], state == service::SyncState::kInSync);
    if (state != service::SyncState::kInSync)
      shown.push_back(nodes[i]);
    if (state == service::SyncState::kDiffers)
      differing.push_back(nodes[i]);
  }
  if (shown.empty()) {
    nothingPushed("Every node holds the servers of upstream " + ShowForeign(name));
    return;
  }
  std::vector<push::Response> responses;
  for (push::Response& r : look.responses) {
    auto found = inSync.find(r.Host);
    // Under --preview only the nodes that FAILED have a result; the others are listed.
    if (found != inSync.end() && !found->second && (!ctx.previewFlag || r.Err))
      responses.push_back(std::move(r));
  }
  if (ctx.previewFlag && !differing.empty())
    ctx.notePreview(Previewed::kPushed);
  Output out;
  showPush(ctx, out, service, name, shown, responses, /*showPreview=*/true, &differing);
}

// Sends the stored server list of upstream `name` to the nodes again, without writing Consul:
// the repair for nodes that failed an earlier push, or with --out-of-sync for those that hold
// another list.
void pushStored(Context& ctx, const UpstreamOptions& opts, const PushOptions& pushOpts,
                const std::string& service, const std::string& name) {
  StoredUpstream stored = readUpstream(ctx, checkedUpstreamKey(ctx, service, name));
  if (stored.raw.empty())
    errorExitf(ctx, "Not found upstream %s", name);
  if (stored.err)
    errorExitf(ctx, "Unable get upstream %s: %s", name, ShowForeign(stored.err));
  if (stored.doc.Servers.empty())
    errorExitf(ctx, "No servers in upstream %s", name);
  if (pushOpts.outOfSyncFlag) {
    pushOutOfSync(ctx, opts, service, name, stored.doc.Servers);
    return;
  }
  std::vector<std::string> nodes = chooseNodes(ctx, opts, service, name);
  ServerList servers = stored.doc.Servers;
  servers.Sort();
  pushAndShow(ctx, service, name, nodes, servers);
}

}  // namespace

// Every node's GET goes out at once, and each node's PUT as soon as its own GET is answered,
// with a body built from that answer only: a node that is slow to answer holds up no other. The
// PUT sends the node's own document with the server list put at the service's server path,
// everything else left as the node sent it. The results come in the order the nodes finished; a
// node whose GET, edit or PUT fails carries the error.
std::vector<push::Response> pushServers(Context& ctx, const std::vector<std::string>& nodes,
                                        const std::string& service, const std::string& name,
                                        const ServerList& servers) {
  // A list that was not written to Consul must not reach the nodes either.
  if (ctx.previewFlag) {
    ctx.notePreview(Previewed::kPushed);
    return {};
  }
  const service::UpstreamInfo& info = service::UPSTREAM_INFO.at(service);
  std::string path = JoinPath({info.PathPrefix, name});
  std::string list = servers.Encode();
  // Whatever was printed before the push stands above the progress line.
  ctx.outWriter->flush();
  ctx.errWriter->flush();
  // A debug log on standard error would break into the line, so the log wins.
  const push::Client nodeClient(nodeClientOptions(ctx));
  progress::PushProgress progress(*ctx.errWriter,
                                  ::isatty(STDERR_FILENO) == 1 && !nodeClient.LogsToStderr(),
                                  ctx.env.noColor, nodes.size());
  // The list goes into each node's document in the document's own buffer: with large
  // documents, a copy per node in flight would double what the push holds.
  std::vector<push::Response> responses = nodeClient.MultiHttpGetPut(
      path, nodes, info.Port, {},
      [&](size_t, std::string body) -> Result<std::string> {
        if (Error err = json::SetPathInPlace(body, info.ServerPath, list))
          return err;
        return body;
      },
      [&](bool ok) { progress.NodeFinished(ok); });
  progress.Finish();
  return responses;
}

push::ClientOptions nodeClientOptions(Context& ctx) {
  // The nodes' requests share the exchange log and the proxy variables of Consul's.
  const http::ClientOptions& consulOptions = ctx.currentClient->HttpOptions();
  push::ClientOptions nodeOptions;
  nodeOptions.timeout = consulOptions.timeout;
  nodeOptions.log = consulOptions.log;
  nodeOptions.proxies = consulOptions.proxies;
  nodeOptions.machineRoots = consulOptions.tls.machineRoots;
  nodeOptions.answerBudget = ctx.answerBudget;
  return nodeOptions;
}

// Each node's answer is compared as soon as it arrives and then dropped, so that the look holds
// no more documents at once than the push does; a node that differs gets its PUT at once, on the
// connection its GET kept, as in a push.
NodeLook lookAtNodes(Context& ctx, const std::string& service, const std::string& name,
                     const std::vector<std::string>& nodes, const ServerList& servers,
                     bool pushDiffering, std::string_view verb) {
  const service::UpstreamInfo& info = service::UPSTREAM_INFO.at(service);
  const std::string path = JoinPath({info.PathPrefix, name});
  // In the order a push sends them: a node that took the last push matches without a sort.
  ServerList sorted = servers;
  sorted.Sort();
  const std::string list = pushDiffering ? sorted.Encode() : std::string();
  service::NodeComparer comparer(sorted, info.ServerPath);
  ctx.outWriter->flush();
  ctx.errWriter->flush();
  const push::Client nodeClient(nodeClientOptions(ctx));
  progress::PushProgress progress(*ctx.errWriter,
                                  ::isatty(STDERR_FILENO) == 1 && !nodeClient.LogsToStderr(),
                                  ctx.env.noColor, nodes.size(), progress::PushProgressLine::kDelay,
                                  progress::PushProgressLine::kInterval, verb);
  NodeLook look;
  look.syncs.resize(nodes.size());
  look.responses = nodeClient.MultiHttpGetThen(
      path, nodes, info.Port, {},
      [&](size_t i, std::string body) -> Result<std::optional<std::string>> {
        const service::NodeSync& sync = *(look.syncs[i] = comparer.Compare(body));
        if (sync.State == service::SyncState::kFailed)
          return sync.Err;
        if (!pushDiffering || sync.State == service::SyncState::kInSync)
          return std::optional<std::string>();
        if (Error err = json::SetPathInPlace(body, info.ServerPath, list))
          return err;
        return std::optional<std::string>(std::move(body));
      },
      [&](bool ok) { progress.NodeFinished(ok); });
  progress.Finish();
  // A node whose GET failed never reached the comparison: its response says why.
  const bool anyFailed = std::any_of(look.responses.begin(), look.responses.end(),
                                     [](const push::Response& r) { return bool(r.Err); });
  if (anyFailed) {
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
      index.emplace(nodes[i], i);
    for (const push::Response& r : look.responses) {
      auto found = index.find(r.Host);
      if (found == index.end() || !r.Err)
        continue;
      // A failed PUT leaves what the GET found.
      std::shared_ptr<const service::NodeSync>& sync = look.syncs[found->second];
      if (!sync || sync->State != service::SyncState::kDiffers) {
        sync = std::make_shared<const service::NodeSync>(
            service::NodeSync{service::SyncState::kFailed, {}, r.Err});
      }
    }
  }
  // Every node has an answer; one that has none would stand FAILED without a reason.
  for (std::shared_ptr<const service::NodeSync>& sync : look.syncs) {
    if (!sync)
      sync = std::make_shared<const service::NodeSync>();
  }
  return look;
}

// The JSON nodes stand in the order they were chosen, not the order they finished, so that the
// same run always prints the same document; the status table keeps the order they finished in.
// Under --preview nothing was pushed: each node carries only "node".
void showPush(Context& ctx, Output& out, const std::string& service, const std::string& name,
              const std::vector<std::string>& nodes, const std::vector<push::Response>& responses,
              bool showPreview, const std::vector<std::string>* previewNodes) {
  addPush(ctx, out, name, nodes, responses, showPreview, previewNodes);
  out.Print(ctx);
  endPush(ctx, service, name, nodes, responses);
}

void addPush(Context& ctx, Output& out, const std::string& name,
             const std::vector<std::string>& nodes, const std::vector<push::Response>& responses,
             bool showPreview, const std::vector<std::string>* previewNodes) {
  Rows previewed;
  previewed.columns = {{"HOST", "node"}};
  if (ctx.previewFlag) {
    for (const std::string& node : previewNodes != nullptr ? *previewNodes : nodes)
      previewed.rows.push_back({Shown("node", node, ShowForeign(node))});
  }
  Rows status;
  status.columns = {{"HOST", "node"}, {"STATUS", "ok"}};
  for (const push::Response& r : responses)
    status.rows.push_back(nodeRow(r));
  std::vector<push::Response> chosen = responses;
  inNodeOrder(nodes, chosen);
  Rows inOrder = previewed;
  for (const push::Response& r : chosen)
    inOrder.rows.push_back(nodeRow(r));

  out.Fields({Hidden("upstream", name), Hidden("preview", ctx.previewFlag)});
  out.List("nodes", std::move(inOrder), Form::JsonOnly);
  if (!ctx.previewFlag) {
    out.Text("\nUpdate Servers:\t\n");
    out.List("", std::move(status), Form::TableOnly);
  } else if (showPreview) {
    out.Text("\nWould Update Servers:\t\n");
    out.List("", std::move(previewed), Form::TableOnly);
  }
}

std::unique_ptr<cli::Command> upstreamPushCmd(Context& ctx, const std::string& service,
                                              const SharedUpstreamOptions& opts) {
  auto cmd = newCommand("push [Upstream]", "Push upstream servers to the nodes again");
  cmd->Long =
      "Push the server list stored in Consul to every node of the service again (or to the\n"
      "--service-host node only), without changing Consul. Use it to repair nodes that showed\n"
      "FAILED after an add or pick. With --preview nothing is pushed and the nodes that would\n"
      "be contacted are listed.\n\n"
      "With --out-of-sync each node is asked first, as `upstream status` asks it, and only the\n"
      "nodes whose server list differs from Consul's get the PUT, made of their own answer: one\n"
      "GET per node. The table then lists those nodes and the ones that FAILED; a node that\n"
      "FAILED its GET, or holds no server list, is not pushed to and ends the run with status\n"
      "3. With --preview the nodes are asked, nothing is pushed, and the nodes that differ are\n"
      "listed.";
  cmd->Args = cli::ExactArgs(1);
  cmd->Example = kUpstreamPushExample;
  cmd->DocNotes = std::string(kPushJson) + "\n\n" + kPushProgress + "\n\n" + kOutOfSyncNotes;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = upstreamNameCompletion(ctx, service);
  auto pushOpts = std::make_shared<PushOptions>();
  cmd->Flags().BoolVarP(&pushOpts->outOfSyncFlag, "out-of-sync", "", false,
                        "push only to the nodes whose server list differs from Consul's");
  cmd->Run = [service, opts, pushOpts, &ctx](cli::Command&, const cli::Args& args) {
    pushStored(ctx, *opts, *pushOpts, service, args[0]);
  };
  return cmd;
}

void printNoPush(Context& ctx, const std::string& service, const std::string& name) {
  if (!ctx.jsonOutput())
    return;
  Output out;
  showPush(ctx, out, service, name, {}, {}, /*showPreview=*/false);
}

std::function<void()> prepareUpstreamRollbackPush(Context& ctx, const std::string& service,
                                                  const std::string& name, std::string_view doc) {
  std::vector<std::string> nodes = getNodes(ctx, service);
  std::string problem;
  ServerList servers;
  Result<service::Upstream> restored = service::ParseUpstream(doc);
  if (!restored.ok())
    problem =
        Sprintf("Unable get upstream %s: %s", ShowForeign(name), ShowForeign(restored.error()));
  else if (restored.value().Servers.empty())
    problem = Sprintf("No servers in upstream %s", ShowForeign(name));
  else
    servers = std::move(restored).value().Servers;
  return [&ctx, service, name, nodes = std::move(nodes), problem = std::move(problem),
          servers = std::move(servers)] {
    if (nodes.empty()) {
      printNoPush(ctx, service, name);
      ctx.outWriter->flush();
      *ctx.errWriter << "Not found nodes for upstream " << ShowForeign(name)
                     << ": nothing pushed\n";
      return;
    }
    if (!problem.empty()) {
      printNoPush(ctx, service, name);
      ctx.outWriter->flush();
      *ctx.errWriter << problem << ": nothing pushed\n";
      ctx.errWriter->flush();
      if (!ctx.previewFlag)
        std::exit(kExitPartlyPushed);
      return;
    }
    pushAndShow(ctx, service, name, nodes, servers);
  };
}

void pushWritten(Context& ctx, const std::string& service, const std::vector<std::string>& written,
                 const std::vector<std::string>& nodes, const std::vector<UpstreamPush>& pushes) {
  bool partly = false;  // some upstream is not on every node
  ctx.outWriter->flush();
  for (const UpstreamPush& p : pushes) {
    if (nodes.empty()) {
      *ctx.errWriter << "Not found nodes for upstream " << ShowForeign(p.name)
                     << ": nothing pushed\n";
    } else if (!p.problem.empty()) {
      *ctx.errWriter << p.problem << ": nothing pushed\n";
      partly = true;
    }
  }
  // One upstream after the other: each push is a fan-out to every node already.
  std::vector<std::vector<push::Response>> results(pushes.size());
  if (!nodes.empty()) {
    for (size_t i = 0; i < pushes.size(); ++i) {
      if (pushes[i].problem.empty())
        results[i] = pushServers(ctx, nodes, service, pushes[i].name, pushes[i].servers);
    }
  }
  if (ctx.jsonOutput()) {
    json::Writer w;
    w.BeginObject();
    w.Key("written");
    w.BeginArray();
    for (const std::string& doc : written)
      w.String(doc);
    w.EndArray();
    w.Key("pushes");
    w.BeginObject();
    for (size_t i = 0; i < pushes.size(); ++i) {
      Output one;
      addPush(ctx, one, pushes[i].name, results[i].empty() ? std::vector<std::string>() : nodes,
              results[i], /*showPreview=*/false);
      w.Key(pushes[i].name);
      w.Raw(one.JsonText());
    }
    w.EndObject();
    w.EndObject();
    ctx.printJson(w);
  } else {
    Rows status;
    status.columns = {{"UPSTREAM", "upstream"}, {"HOST", "node"}, {"STATUS", "ok"}};
    for (size_t i = 0; i < pushes.size(); ++i) {
      for (const push::Response& r : results[i]) {
        Row row = nodeRow(r);
        row.insert(row.begin(), Shown("upstream", pushes[i].name, ShowForeign(pushes[i].name)));
        status.rows.push_back(std::move(row));
      }
    }
    if (!status.rows.empty()) {
      *ctx.outWriter << "\nUpdate Servers:\t\n";
      DrawRows(ctx, status);
    }
  }
  for (size_t i = 0; i < pushes.size(); ++i) {
    if (tellFailed(ctx, service, pushes[i].name, nodes, results[i]))
      partly = true;
  }
  if (partly) {
    ctx.outWriter->flush();
    ctx.errWriter->flush();
    std::exit(kExitPartlyPushed);
  }
}

}  // namespace kedo::cmd
