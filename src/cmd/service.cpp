// The service sub-trees, node lookup and the ls command of a service.
#include "cmd/service.h"

#include <algorithm>
#include <map>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "consul/client.h"
#include "json/encode.h"
#include "json/layout.h"

namespace kedo::cmd {
namespace {

// The instances the global record names for `service`.
NodeMap getServiceFromGlobalConfig(Context& ctx, const std::string& service) {
  // The match is on the prefix: for service `tesk` both `tesk` and `tesk-edge` are taken. A name
  // shorter than the service compares unequal, so it needs no length check of its own.
  NodeMap nodes;
  for (const auto& [name, hosts] : ctx.global.Services) {
    if (name.compare(0, service.size(), service) == 0)
      nodes[name] = hosts;
  }
  return nodes;
}

// The instances Consul's catalogue lists for `service`.
NodeMap getServiceFromConsul(Context& ctx, const std::string& service) {
  Result<std::vector<std::string>> names = ctx.currentClient->ListServices(service);
  if (!names.ok())
    errorExitf(ctx, "Unable list services: %s", names.error());
  // The listing goes to the error stream, which keeps the standard output of `ls -o json` a single
  // JSON document.
  if (ctx.verboseFlag) {
    Result<std::string> text = json::PrettyJson(json::EncodeStringList(names.value()));
    if (!text.ok())
      errorExitf(ctx, "verbose failed, %s", text.error());
    *ctx.errWriter << text.value() << "\n";
  }
  NodeMap nodes;
  for (const std::string& name : names.value()) {
    // Each listed name is looked up by itself, and one failed lookup ends the run, so callers
    // never get a partial node map.
    Result<std::vector<std::string>> hosts = ctx.currentClient->GetService(name);
    if (!hosts.ok())
      errorExitf(ctx, "Unable get service %s: %s", name, hosts.error());
    // A name without hosts gets no entry here, unlike in the global record's map, where an empty
    // host list is kept.
    if (!hosts.value().empty())
      nodes[name] = std::move(hosts).value();
  }
  return nodes;
}

NodeMap lookupNodes(Context& ctx, const std::string& service) {
  // The two sources are never merged. One matching name in the global record is enough to leave
  // Consul unasked, even when its host list is empty, because the test is on the map and not on
  // the addresses.
  NodeMap nodes = getServiceFromGlobalConfig(ctx, service);
  if (nodes.empty())
    nodes = getServiceFromConsul(ctx, service);
  return nodes;
}

// The run callback outlives this call, so it holds its own copy of `service`; `ctx` is held by
// reference and must outlive the command.
std::unique_ptr<cli::Command> serviceLsCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("ls", "Displays the service info");
  cmd->Args = cli::ExactArgs(0);
  cmd->DisableFlagsInUseLine = true;
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the nodes are printed as one JSON array, one object per node address with\n"
      "the instance it belongs to, in the order of the table:\n\n"
      "```\n[{\"address\":\"192.0.2.21\",\"locate\":\"tesk\"},"
      "{\"address\":\"192.0.2.22\",\"locate\":\"tesk-edge\"}]\n```";
  withJsonOutput(*cmd);
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args&) {
    Rows rows;
    rows.columns = {{"ADDRESS", "address"}, {"LOCATE", "locate"}};
    // Names and addresses come from Consul: control characters are shown escaped.
    for (const auto& [name, hosts] : lookupNodes(ctx, service)) {
      // One row per address, grouped by instance in the map's name order: `tesk` with two hosts
      // and `tesk-edge` with one give three rows. An instance without hosts gives none.
      for (const std::string& host : hosts) {
        rows.rows.push_back({Shown("address", host, ShowForeign(host, 0)),
                             Shown("locate", name, ShowForeign(name, 0))});
      }
    }
    Output().List("", std::move(rows)).Print(ctx);
  };
  return cmd;
}

}  // namespace

std::vector<std::string> getNodes(Context& ctx, const std::string& service) {
  std::vector<std::string> out;
  // Addresses are joined in instance name order and not deduplicated, so a host listed under two
  // instances appears twice.
  for (const auto& [name, hosts] : lookupNodes(ctx, service)) {
    out.insert(out.end(), hosts.begin(), hosts.end());
  }
  return out;
}

cli::Completions validServiceHostArgs(Context& ctx, const std::string& service) {
  // This must come before getNodes, whose lookup reads `ctx.global.Services`.
  ctx.global = globalForCompletion(ctx);
  std::vector<std::string> nodes = getNodes(ctx, service);
  // std::unique drops only adjacent repeats, hence the sort first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return {std::move(nodes), cli::kCompNoFileComp};
}

std::unique_ptr<cli::Command> serviceCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand(service, "Handle " + service + " config");
  // `rollback ls` and `rollback diff` set a hook of their own; `diff` calls validServiceCluster
  // itself when it is given a single time.
  cmd->PersistentPreRun = withContext(ctx, validServiceCluster);

  auto ls = serviceLsCmd(ctx, service);

  auto limit = limitCmd(ctx, service);
  auto upstream = upstreamCmd(ctx, service);

  auto rollback = newCommand("rollback", "rollback config");
  rollback->Long =
      "rollback config.\n\n"
      "Every change kedo writes first stores the value that the document held before it as a\n"
      "local version, named by the time of the change. A version therefore holds the value from\n"
      "before the command in its row of `rollback ls`, not the value that command wrote.\n\n"
      "`rollback diff Name New-Time [Old-Time]` takes the version to go back to first: it shows\n"
      "the change from Old-Time's version, or from the value in Consul now, to New-Time's.\n"
      "`rollback set Name Time` writes that version back.";
  // The rollback commands are attached while `rollback` still owns its group; the move into `cmd`
  // further down leaves that pointer null.
  rollback->AddCommand(rollbackVersionsCmd(ctx, service));
  rollback->AddCommand(rollbackDiffCmd(ctx, service));
  rollback->AddCommand(rollbackSetCmd(ctx, service));

  cmd->AddCommand(std::move(ls));
  cmd->AddCommand(std::move(limit));
  cmd->AddCommand(std::move(upstream));
  cmd->AddCommand(std::move(rollback));
  cmd->AddCommand(documentGetCmd(ctx, service));
  cmd->AddCommand(documentEditCmd(ctx, service));
  cmd->AddCommand(documentApplyCmd(ctx, service));
  cmd->AddCommand(documentDiffCmd(ctx, service));
  cmd->AddCommand(exportCmd(ctx, service));
  cmd->AddCommand(importCmd(ctx, service));
  cmd->AddCommand(watchCmd(ctx, service));
  return cmd;
}

}  // namespace kedo::cmd
