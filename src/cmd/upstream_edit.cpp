// The upstream editors: add and pick change the server list in Consul and push it to the nodes.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/upstream.h"
#include "consul/client.h"
#include "push/response.h"
#include "service/names.h"

namespace kedo::cmd {
namespace {

using service::GivenSettings;
using service::Server;
using service::ServerList;

constexpr int64_t kDefaultWeight = 1;
constexpr int64_t kDefaultMaxFails = 6;
constexpr int64_t kDefaultFailTimeout = 30;

// The options of add.
struct AddOptions {
  int64_t weightFlag = kDefaultWeight;
  int64_t maxFailsFlag = kDefaultMaxFails;
  int64_t failTimeoutFlag = kDefaultFailTimeout;
};

const char* const kUpstreamAddExample =
    "$ kedo tesk upstream add orvane 192.0.2.10:5100\n"
    "$ kedo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n";
const char* const kUpstreamPickExample = "$ kedo tesk upstream pick orvane 192.0.2.10:5100\n";

ServerList only(const Server& s) {
  ServerList list;
  list.push_back(s);
  return list;
}

// host:port with a host and a decimal port from 1 to 65535; ends the run otherwise. A port above
// 65535 was long taken without a word, so its refusal gives the reason; every other malformed
// address keeps the bare message scripts already match.
Server checkAddress(Context& ctx, const std::string& addr) {
  Result<service::HostPort> parsed = service::ParseServerAddress(addr);
  if (!parsed.ok()) {
    if (service::ParseServerAddress(addr, std::numeric_limits<int64_t>::max()).ok())
      errorExitf(ctx, "Invalid addr %s: %s", addr, parsed.error());
    errorExitf(ctx, "Invalid addr %s", addr);
  }
  Server s;
  s.Host = parsed.value().host;
  s.Port = parsed.value().port;
  return s;
}

// What every change needs before it computes the new list.
struct Change {
  std::string key;  // of the upstream document
  StoredUpstream stored;
  std::vector<std::string> nodes;  // the nodes the push goes to
  Server address;                  // host and port of the address argument
};

Change prepare(Context& ctx, const UpstreamOptions& opts, const std::string& service,
               const std::string& name, const std::string& addr) {
  Change c;
  c.key = checkedUpstreamKey(ctx, service, name);
  c.stored = readUpstream(ctx, c.key);
  if (c.stored.err)
    errorExitf(ctx, "Unable get upstream %s: %s", name, ShowForeign(c.stored.err));
  c.nodes = chooseNodes(ctx, opts, service, name);
  c.address = checkAddress(ctx, addr);
  return c;
}

// Writes `servers` as the `servers` member of the stored document; returns the diff text.
std::string writeServers(Context& ctx, const Change& c, const ServerList& servers) {
  return setJsonValue(ctx, *ctx.currentClient, c.key, "servers", servers.Encode(), c.stored.raw,
                      "Unable Set upstream");
}

void addServer(Context& ctx, const UpstreamOptions& opts, const AddOptions& add,
               const std::string& service, const std::string& name, const std::string& addr,
               GivenSettings given) {
  Change c = prepare(ctx, opts, service, name, addr);
  Server added = c.address;
  added.Weight = add.weightFlag;
  added.MaxFails = add.maxFailsFlag;
  added.FailTimeout = add.failTimeoutFlag;
  if (Error err = service::CheckServerSettings(added))
    exitWithMessage(ctx, err.message());
  Result<service::AddedServer> result = service::AddServer(c.stored.doc.Servers, added, given);
  if (!result.ok())
    exitWithMessage(ctx, result.error().message());
  const ServerList& servers = result.value().Servers;
  const std::optional<Server>& old = result.value().Old;

  *ctx.errWriter << writeServers(ctx, c, servers) << "\n";
  std::vector<push::Response> responses = pushServers(ctx, c.nodes, service, name, servers);
  Output out;
  out.Text("\nBefore:\t\n");
  if (old)
    out.List("", serverRows(only(*old), table::RedColor), Form::TableOnly);
  out.Text("\nAfter:\t\n");
  out.List("", serverRows(only(result.value().Added), table::GreenColor), Form::TableOnly);
  showPush(ctx, out, service, name, c.nodes, responses, /*showPreview=*/false);
}

void pickServer(Context& ctx, const UpstreamOptions& opts, const std::string& service,
                const std::string& name, const std::string& addr) {
  Change c = prepare(ctx, opts, service, name, addr);
  service::PickedServers picked = service::PickServer(c.stored.doc.Servers, c.address);
  const ServerList& servers = picked.Kept;
  if (picked.Removed.empty())
    errorExitf(ctx, "Unable get address %s in upstream %s", addr, name);
  if (Error err = service::CheckServersLeft(c.stored.doc.Servers, servers))
    exitWithMessage(ctx, err.message());

  std::string diff = writeServers(ctx, c, servers);
  std::vector<push::Response> responses = pushServers(ctx, c.nodes, service, name, servers);
  *ctx.errWriter << diff << "\n";
  Output out;
  out.List("", serverRows(servers, {}, picked.Removed, ctx.env.noColor), Form::TableOnly);
  showPush(ctx, out, service, name, c.nodes, responses, /*showPreview=*/false);
}

// An editor of one server of an upstream: the upstream and the address as arguments, the push
// result under -o json.
std::unique_ptr<cli::Command> serverEditCmd(Context& ctx, const std::string& service,
                                            std::string use, std::string short_,
                                            const char* example) {
  auto cmd = newCommand(std::move(use), std::move(short_));
  cmd->Args = cli::ExactArgs(2);
  cmd->Example = example;
  cmd->DocNotes = std::string(kPushJson) + "\n\n" + kPushProgress;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = changeCompletion(ctx, service);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> upstreamAddCmd(Context& ctx, const std::string& service,
                                             const SharedUpstreamOptions& opts) {
  auto cmd = serverEditCmd(ctx, service, "add [Upstream] [Address]", "Add address to upstream",
                           kUpstreamAddExample);
  auto add = std::make_shared<AddOptions>();
  cmd->Flags().IntVarP(&add->weightFlag, "weight", "w", kDefaultWeight, "server weight");
  cmd->Flags().IntVarP(&add->maxFailsFlag, "max-fails", "", kDefaultMaxFails, "server max fails");
  cmd->Flags().IntVarP(&add->failTimeoutFlag, "fail-timeout", "", kDefaultFailTimeout,
                       "server fail timeout second");
  cmd->Run = [service, opts, add, &ctx](cli::Command& c, const cli::Args& args) {
    GivenSettings given;
    given.weight = c.Flags().Changed("weight");
    given.maxFails = c.Flags().Changed("max-fails");
    given.failTimeout = c.Flags().Changed("fail-timeout");
    addServer(ctx, *opts, *add, service, args[0], args[1], given);
  };
  return cmd;
}

std::unique_ptr<cli::Command> upstreamPickCmd(Context& ctx, const std::string& service,
                                              const SharedUpstreamOptions& opts) {
  auto cmd = serverEditCmd(ctx, service, "pick [Upstream] [Address]", "Pick address from upstream",
                           kUpstreamPickExample);
  cmd->Run = [service, opts, &ctx](cli::Command&, const cli::Args& args) {
    pickServer(ctx, *opts, service, args[0], args[1]);
  };
  return cmd;
}

}  // namespace kedo::cmd
