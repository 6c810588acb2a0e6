// The upstream command group of a service: server lists and the push to every node.
#include "service/upstream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/color.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "consul/client.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/parse.h"
#include "json/path.h"
#include "service/names.h"
#include "table/table.h"
#include "utils/json.h"
#include "utils/path.h"
#include "utils/response.h"

namespace kedo::cmd {
namespace {

using service::GivenSettings;
using service::Server;
using service::ServerList;
using service::Upstream;

// Where and how the nodes of a service serve the live configuration of an upstream.
struct UpstreamInfo {
  int Port;
  std::string PathPrefix;
  std::string ServerPath;
};

const std::map<std::string, UpstreamInfo> UPSTREAM_INFO = {
    {"orvane", {1994, "upstream", "cluster.0.servers"}},
    {"tesk", {1992, "upstream", "cluster.0.servers"}},
};

// Option values shared by every command instance that declares them.
std::string serviceHostFlag;
int64_t weightFlag = 1;
int64_t maxFailsFlag = 6;
int64_t failTimeoutFlag = 30;

// Exit status of a change written to Consul that not every node took.
constexpr int kExitPartlyPushed = 3;

constexpr int64_t kDefaultWeight = 1;
constexpr int64_t kDefaultMaxFails = 6;
constexpr int64_t kDefaultFailTimeout = 30;

const char* const kUpstreamAddExample =
    "$ kedo tesk upstream add orvane 192.0.2.10:5100\n"
    "$ kedo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n";
const char* const kUpstreamPickExample = "$ kedo tesk upstream pick orvane 192.0.2.10:5100\n";
const char* const kUpstreamPushExample =
    "$ kedo tesk upstream push orvane\n"
    "$ kedo tesk upstream push orvane --service-host=192.0.2.21\n"
    "$ kedo tesk upstream push orvane -o json\n";

// What the commands print with -o json (--output json), for their reference pages.
const char* const kUpstreamLsJson =
    "### JSON output\n\n"
    "With `-o json` the names are printed as one JSON array of strings, in the order Consul\n"
    "lists them:\n\n"
    "```\n[\"api/v2\",\"web\"]\n```";
const char* const kUpstreamGetJson =
    "### JSON output\n\n"
    "With `-o json` the upstream is printed as one JSON object. `enable` is true when the\n"
    "stored member is absent or null; times are in seconds; `servers` are sorted by host:\n\n"
    "```\n"
    "{\"name\":\"web\",\"enable\":true,\"dns\":false,\"try\":3,\"try_timeout\":10,\"timeout\":5,\n"
    " \"read_timeout\":60,\"send_timeout\":60,\"keepalive_size\":64,\"keepalive_timeout\":60,\n"
    " \"pool_size\":128,\"servers\":[{\"fail_timeout\":30,\"host\":\"192.0.2.10\",\"max_fails\":6,"
    "\n"
    " \"port\":5100,\"weight\":1}]}\n"
    "```";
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

const std::vector<std::string> kServerHeader = {"HOST", "PORT", "WEIGHT", "MAX_FAILS",
                                                "FAIL_TIMEOUT"};

// Decoding of the stored document.

// The upstream document `name` of `service` with its raw stored bytes.
struct StoredUpstream {
  Upstream doc;
  std::string raw;
  Error err;
};

// The key of upstream `name` of `service`, or why the name would reach another document.
Result<std::string> upstreamKey(const std::string& service, const std::string& name) {
  return service::KeyBelow(getKey(service, {"upstreams"}), name);
}

// The key of upstream `name`; ends the run, before anything is read or written, when the name
// would reach another document.
std::string checkedUpstreamKey(const std::string& service, const std::string& name) {
  Result<std::string> key = upstreamKey(service, name);
  if (!key.ok())
    errorExitf("Invalid upstream name %q: %s", name, key.error());
  return std::move(key).value();
}

StoredUpstream readUpstream(const std::string& key) {
  StoredUpstream out;
  consul::RawResult read = currentClient->GetJsonValue(
      key, [&](const json::Value& v) { return service::DecodeUpstream(v, &out.doc); });
  out.raw = std::move(read.raw);
  out.err = std::move(read.err);
  return out;
}

// Tables.

std::vector<table::Cell> serverCells(const Server& s, const std::vector<int>& colors) {
  return {{ShowForeign(s.Host), colors},
          {Sprintf("%d", s.Port), colors},
          {Sprintf("%d", s.Weight), colors},
          {Sprintf("%d", s.MaxFails), colors},
          {Sprintf("%ds", s.FailTimeout), colors}};
}

// A server table of the one server `s`, every cell in `colors`.
void serverTable(const Server& s, const std::vector<int>& colors) {
  table::Table t(*outWriter);
  t.SetHeader(kServerHeader);
  t.AppendCells(serverCells(s, colors));
  t.Render();
}

// The server table: the servers of `list` plain, then those of `remove` in red.
void serverListTable(const ServerList& list, const ServerList& remove) {
  // Without colour the red of a removed server is lost: a last column says it in words.
  const bool mark = NoColor() && !remove.empty();
  std::vector<std::string> header = kServerHeader;
  if (mark)
    header.emplace_back();
  table::Table t(*outWriter);
  t.SetHeader(header);
  for (const Server& s : list) {
    std::vector<table::Cell> cells = serverCells(s, {});
    if (mark)
      cells.push_back({"", {}});
    t.AppendCells(std::move(cells));
  }
  for (const Server& s : remove) {
    std::vector<table::Cell> cells = serverCells(s, table::RedColor);
    if (mark)
      cells.push_back({"(removed)", {}});
    t.AppendCells(std::move(cells));
  }
  t.Render();
}

// The settings table of upstream `u`.
void configTable(const Upstream& u) {
  table::Table t(*outWriter);
  t.SetHeader({"ENABLE", "DNS", "TRY", "TIMEOUT", "KEEPALIVE", "POOL"});
  t.Append({Sprintf("%t", u.IsEnable()), Sprintf("%t", u.DNS),
            Sprintf("%d(%ds)", u.Try, u.TryTimeout),
            Sprintf("%ds:%ds:%ds", u.Timeout, u.ReadTimeout, u.SendTimeout),
            Sprintf("%d(%ds)", u.KeepaliveSize, u.KeepaliveTimeout), Sprintf("%d", u.PoolSize)});
  t.Render();
}

// Completion.

Result<std::vector<std::string>> validServerArgs(const std::string& key) {
  StoredUpstream read = readUpstream(key);
  if (read.err)
    return read.err;
  std::vector<std::string> out;
  for (const Server& s : read.doc.Servers)
    out.push_back(Sprintf("%s:%d", s.Host, s.Port));
  return out;
}

std::vector<std::string> listUpstreams(const std::string& service) {
  Result<std::vector<std::string>> names = validUpstreams(service);
  if (!names.ok())
    errorExitf("Unable list upstream: %s", ShowForeign(names.error()));
  return std::move(names).value();
}

cli::Completions validGetUpstreamArgs(const std::string& serviceName, cli::Command&,
                                      const cli::Args&, const std::string&) {
  return {listUpstreams(serviceName), cli::kCompNoFileComp};
}

cli::Completions validChangeUpstreamArgs(const std::string& serviceName, cli::Command&,
                                         const cli::Args& args, const std::string&) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    out.items = listUpstreams(serviceName);
  } else if (args.size() == 1) {
    // A name that would reach another document is offered nothing.
    Result<std::string> key = upstreamKey(serviceName, args[0]);
    if (!key.ok())
      return out;
    Result<std::vector<std::string>> servers = validServerArgs(key.value());
    if (!servers.ok())
      errorExitf("Unable get upstream %s: %s", args[0], ShowForeign(servers.error()));
    out.items = std::move(servers).value();
  }
  return out;
}

// Changes.

// host:port with a host and a decimal port from 1 to 65535; ends the run otherwise. A port above
// 65535 was long taken without a word, so its refusal gives the reason; every other malformed
// address keeps the bare message scripts already match.
Server checkAddress(const std::string& addr) {
  Result<service::HostPort> parsed = service::ParseServerAddress(addr);
  if (!parsed.ok()) {
    if (service::ParseServerAddress(addr, std::numeric_limits<int64_t>::max()).ok())
      errorExitf("Invalid addr %s: %s", addr, parsed.error());
    errorExitf("Invalid addr %s", addr);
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

// The nodes the push of a change to upstream `name` goes to: every node of the service, or the
// one that --service-host names. Ends the run when there is none or the named one is not a node.
std::vector<std::string> chooseNodes(const std::string& service, const std::string& name) {
  std::vector<std::string> nodes = getNodes(service);
  if (nodes.empty())
    errorExitf("Not found nodes for upstream %s", name);
  if (!serviceHostFlag.empty()) {
    if (std::find(nodes.begin(), nodes.end(), serviceHostFlag) == nodes.end())
      errorExitf("Not found host %s for upstream %s", serviceHostFlag, name);
    nodes = {serviceHostFlag};
  }
  return nodes;
}

Change prepare(const std::string& service, const std::string& name, const std::string& addr) {
  Change c;
  c.key = checkedUpstreamKey(service, name);
  c.stored = readUpstream(c.key);
  if (c.stored.err)
    errorExitf("Unable get upstream %s: %s", name, ShowForeign(c.stored.err));
  c.nodes = chooseNodes(service, name);
  c.address = checkAddress(addr);
  return c;
}

// Writes `servers` as the `servers` member of the stored document; returns the diff text.
std::string writeServers(const Change& c, const ServerList& servers) {
  return setJsonValue(*currentClient, c.key, "servers", servers.Encode(), c.stored.raw,
                      "Unable Set upstream");
}

// Sends `servers` to every one of `nodes` for the upstream `key`: a GET of the node's own
// document, the server list put at the service's server path in that text (everything else
// left as the node sent it), and a PUT of the result. Returns one Response per node, in the
// order the nodes finished; a node whose GET, edit or PUT fails carries the error.
//
// Every node's GET goes out at once, and each node's PUT as soon as its own GET is answered,
// with a body built from that answer only: a node that is slow to answer holds up no other.
std::vector<utils::Response> changeUpstream(const std::vector<std::string>& nodes,
                                            const std::string& service, const std::string& key,
                                            const ServerList& servers) {
  const UpstreamInfo& info = UPSTREAM_INFO.at(service);
  std::string path = utils::JoinPath({info.PathPrefix, key});
  std::string list = servers.Encode();
  return currentClient->MultiHttpGetPut(
      path, nodes, info.Port, {},
      [&](size_t, const std::string& body) { return json::SetPath(body, info.ServerPath, list); });
}

void showtable(const std::vector<utils::Response>& responses) {
  *outWriter << "\nUpdate Servers:\t\n";
  table::Table t(*outWriter);
  t.SetHeader({"HOST", "STATUS"});
  for (const utils::Response& r : responses) {
    t.AppendCells({{ShowForeign(r.Host), {}},
                   r.Err ? table::Colored("FAILED", table::RedColor)
                         : table::Colored("OK", table::GreenColor)});
  }
  t.Render();
}

// Puts `responses` in the order of `nodes`: a node listed twice ranks at its first place, and
// results of one rank keep the order in which they arrived.
void inNodeOrder(const std::vector<std::string>& nodes, std::vector<utils::Response>& responses) {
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
  std::vector<utils::Response> sorted;
  sorted.reserve(responses.size());
  for (const auto& [r, i] : order)
    sorted.push_back(std::move(responses[i]));
  responses = std::move(sorted);
}

// The push result under -o json:
//   {"upstream": name, "preview": false, "nodes": [{"node": host, "ok": true}, ...]}
// with "error" added to a failed node. Nodes stand in the order they were chosen, not the order
// they finished, so that the same run always prints the same document. Under --preview nothing
// was pushed: "preview" is true and each node carries only "node".
void printPushJson(const std::string& name, const std::vector<std::string>& nodes,
                   std::vector<utils::Response>& responses) {
  inNodeOrder(nodes, responses);
  json::Writer w;
  w.BeginObject();
  w.Key("upstream");
  w.String(name);
  w.Key("preview");
  w.Bool(previewFlag);
  w.Key("nodes");
  w.BeginArray();
  if (previewFlag) {
    for (const std::string& node : nodes) {
      w.BeginObject();
      w.Key("node");
      w.String(node);
      w.EndObject();
    }
  }
  for (const utils::Response& r : responses) {
    w.BeginObject();
    w.Key("node");
    w.String(r.Host);
    w.Key("ok");
    w.Bool(!r.Err);
    if (r.Err) {
      w.Key("error");
      w.String(r.Err.message());
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  printJson(w);
}

// Ends a push in which a node failed: one line per failed node on errWriter with its reason, in
// the order the nodes were chosen, then how to send the list again, and exit status 3 (Consul
// holds the new list, not every node does). Returns when every node took the list.
void endPush(const std::string& service, const std::string& name,
             const std::vector<std::string>& nodes, const std::vector<utils::Response>& responses) {
  std::vector<utils::Response> failed;
  for (const utils::Response& r : responses) {
    if (r.Err)
      failed.push_back({r.Host, "", r.Err});
  }
  if (failed.empty())
    return;
  inNodeOrder(nodes, failed);
  outWriter->flush();
  for (const utils::Response& r : failed)
    *errWriter << "Node " << ShowForeign(r.Host) << " FAILED: " << ShowForeign(r.Err) << "\n";
  *errWriter << "Not every node took the new list; send it again with: kedo " << service
             << " upstream push " << ShowForeign(name) << "\n";
  errWriter->flush();
  std::exit(kExitPartlyPushed);
}

// Sends `servers` to `nodes` (nothing under --preview) and shows the outcome: the push result
// under -o json, the nodes that would be updated under --preview, else the status table. Ends
// the run with status 3 when a node failed.
void pushAndShow(const std::string& service, const std::string& name,
                 const std::vector<std::string>& nodes, const ServerList& servers) {
  std::vector<utils::Response> responses;
  if (!previewFlag)
    responses = changeUpstream(nodes, service, name, servers);
  if (jsonOutput()) {
    printPushJson(name, nodes, responses);
  } else if (previewFlag) {
    *outWriter << "\nWould Update Servers:\t\n";
    table::Table t(*outWriter);
    t.SetHeader({"HOST"});
    for (const std::string& node : nodes)
      t.Append({ShowForeign(node)});
    t.Render();
  } else {
    showtable(responses);
  }
  endPush(service, name, nodes, responses);
}

// Pushes the new list unless the change is only previewed: a list that was not written to
// Consul must not reach the nodes either.
std::vector<utils::Response> push(const Change& c, const std::string& service,
                                  const std::string& name, const ServerList& servers) {
  if (previewFlag)
    return {};
  return changeUpstream(c.nodes, service, name, servers);
}

void addServer(const std::string& service, const std::string& name, const std::string& addr,
               GivenSettings given) {
  Change c = prepare(service, name, addr);
  Server added = c.address;
  added.Weight = weightFlag;
  added.MaxFails = maxFailsFlag;
  added.FailTimeout = failTimeoutFlag;
  if (Error err = service::CheckServerSettings(added))
    exitWithMessage(err.message());
  Result<service::AddedServer> result = service::AddServer(c.stored.doc.Servers, added, given);
  if (!result.ok())
    exitWithMessage(result.error().message());
  const ServerList& servers = result.value().Servers;
  const Server& merged = result.value().Added;
  const std::optional<Server>& old = result.value().Old;

  std::string diff = writeServers(c, servers);
  *errWriter << diff << "\n";
  std::vector<utils::Response> responses = push(c, service, name, servers);
  if (jsonOutput()) {
    printPushJson(name, c.nodes, responses);
  } else {
    *outWriter << "\nBefore:\t\n";
    if (old)
      serverTable(*old, table::RedColor);
    *outWriter << "\nAfter:\t\n";
    serverTable(merged, table::GreenColor);
    if (!previewFlag)
      showtable(responses);
  }
  endPush(service, name, c.nodes, responses);
}

void pickServer(const std::string& service, const std::string& name, const std::string& addr) {
  Change c = prepare(service, name, addr);
  service::PickedServers picked = service::PickServer(c.stored.doc.Servers, c.address);
  const ServerList& servers = picked.Kept;
  const ServerList& removed = picked.Removed;
  if (removed.empty())
    errorExitf("Unable get address %s in upstream %s", addr, name);
  if (servers.empty())
    errorExitf("Need at least 1 server");

  std::string diff = writeServers(c, servers);
  std::vector<utils::Response> responses = push(c, service, name, servers);
  *errWriter << diff << "\n";
  if (jsonOutput()) {
    printPushJson(name, c.nodes, responses);
  } else {
    serverListTable(servers, removed);
    if (!previewFlag)
      showtable(responses);
  }
  endPush(service, name, c.nodes, responses);
}

// Sends the stored server list of upstream `name` to the nodes again, without writing Consul:
// the repair for nodes that failed an earlier push.
void pushServers(const std::string& service, const std::string& name) {
  StoredUpstream stored = readUpstream(checkedUpstreamKey(service, name));
  if (stored.raw.empty())
    errorExitf("Not found upstream %s", name);
  if (stored.err)
    errorExitf("Unable get upstream %s: %s", name, ShowForeign(stored.err));
  if (stored.doc.Servers.empty())
    errorExitf("No servers in upstream %s", name);
  std::vector<std::string> nodes = chooseNodes(service, name);
  ServerList servers = stored.doc.Servers;
  servers.Sort();
  pushAndShow(service, name, nodes, servers);
}

void printUpstreamJson(const std::string& name, const Upstream& u) {
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("enable");
  w.Bool(u.IsEnable());
  w.Key("dns");
  w.Bool(u.DNS);
  const std::pair<const char*, int64_t> numbers[] = {
      {"try", u.Try},
      {"try_timeout", u.TryTimeout},
      {"timeout", u.Timeout},
      {"read_timeout", u.ReadTimeout},
      {"send_timeout", u.SendTimeout},
      {"keepalive_size", u.KeepaliveSize},
      {"keepalive_timeout", u.KeepaliveTimeout},
      {"pool_size", u.PoolSize},
  };
  for (const auto& [key, value] : numbers) {
    w.Key(key);
    w.Int(value);
  }
  w.Key("servers");
  w.Raw(u.Servers.Encode());
  w.EndObject();
  printJson(w);
}

// Commands.

std::unique_ptr<cli::Command> upstreamLsCmd(const std::string& service) {
  auto cmd = newCommand("ls", "List upstream");
  cmd->Args = cli::ExactArgs(0);
  cmd->DisableFlagsInUseLine = true;
  cmd->DocNotes = kUpstreamLsJson;
  withJsonOutput(*cmd);
  cmd->Run = [service](cli::Command&, const cli::Args&) {
    std::vector<std::string> names = listUpstreams(service);
    if (jsonOutput()) {
      *outWriter << utils::EncodeStringList(names) << "\n";
      return;
    }
    for (const std::string& name : names)
      *outWriter << ShowForeign(name) << "\n";
  };
  return cmd;
}

std::unique_ptr<cli::Command> upstreamGetCmd(const std::string& service) {
  auto cmd = newCommand("get [Upstream]", "Display upstream info");
  cmd->Args = cli::ExactArgs(1);
  cmd->DocNotes = kUpstreamGetJson;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = [service](cli::Command& c, const cli::Args& args,
                                     const std::string& toComplete) {
    return validGetUpstreamArgs(service, c, args, toComplete);
  };
  cmd->Run = [service](cli::Command&, const cli::Args& args) {
    StoredUpstream read = readUpstream(checkedUpstreamKey(service, args[0]));
    if (read.err)
      errorExitf("Unable Get Upstream: %s", ShowForeign(read.err));
    if (jsonOutput()) {
      read.doc.Servers.Sort();
      printUpstreamJson(args[0], read.doc);
      return;
    }
    *outWriter << "\nConfig:\t\n";
    configTable(read.doc);
    *outWriter << "\nUpstreams:\t\n";
    read.doc.Servers.Sort();
    serverListTable(read.doc.Servers, {});
  };
  return cmd;
}

cli::CompletionFunc changeCompletion(const std::string& service) {
  return [service](cli::Command& c, const cli::Args& args, const std::string& toComplete) {
    return validChangeUpstreamArgs(service, c, args, toComplete);
  };
}

std::unique_ptr<cli::Command> upstreamAddCmd(const std::string& service) {
  auto cmd = newCommand("add [Upstream] [Address]", "Add address to upstream");
  cmd->Args = cli::ExactArgs(2);
  cmd->Example = kUpstreamAddExample;
  cmd->DocNotes = kPushJson;
  withJsonOutput(*cmd);
  cmd->Flags().IntVarP(&weightFlag, "weight", "w", kDefaultWeight, "server weight");
  cmd->Flags().IntVarP(&maxFailsFlag, "max-fails", "", kDefaultMaxFails, "server max fails");
  cmd->Flags().IntVarP(&failTimeoutFlag, "fail-timeout", "", kDefaultFailTimeout,
                       "server fail timeout second");
  cmd->ValidArgsFunction = changeCompletion(service);
  cmd->Run = [service](cli::Command& c, const cli::Args& args) {
    GivenSettings given;
    given.weight = c.Flags().Changed("weight");
    given.maxFails = c.Flags().Changed("max-fails");
    given.failTimeout = c.Flags().Changed("fail-timeout");
    addServer(service, args[0], args[1], given);
  };
  return cmd;
}

std::unique_ptr<cli::Command> upstreamPickCmd(const std::string& service) {
  auto cmd = newCommand("pick [Upstream] [Address]", "Pick address from upstream");
  cmd->Args = cli::ExactArgs(2);
  cmd->Example = kUpstreamPickExample;
  cmd->DocNotes = kPushJson;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = changeCompletion(service);
  cmd->Run = [service](cli::Command&, const cli::Args& args) {
    pickServer(service, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<cli::Command> upstreamPushCmd(const std::string& service) {
  auto cmd = newCommand("push [Upstream]", "Push upstream servers to the nodes again");
  cmd->Long =
      "Push the server list stored in Consul to every node of the service again (or to the\n"
      "--service-host node only), without changing Consul. Use it to repair nodes that showed\n"
      "FAILED after an add or pick. With --preview nothing is pushed and the nodes that would\n"
      "be contacted are listed.";
  cmd->Args = cli::ExactArgs(1);
  cmd->Example = kUpstreamPushExample;
  cmd->DocNotes = kPushJson;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = [service](cli::Command&, const cli::Args& args, const std::string&) {
    cli::Completions out{{}, cli::kCompNoFileComp};
    if (args.empty())
      out.items = listUpstreams(service);
    return out;
  };
  cmd->Run = [service](cli::Command&, const cli::Args& args) { pushServers(service, args[0]); };
  return cmd;
}

}  // namespace

Result<std::vector<std::string>> validUpstreams(const std::string& service) {
  Result<std::vector<std::string>> keys =
      currentClient->ListKey(getKey(service, {"upstreams"}) + "/");
  if (!keys.ok())
    return keys.error();
  std::vector<std::string> names;
  for (std::string& key : keys.value()) {
    if (!key.empty())
      names.push_back(std::move(key));
  }
  return names;
}

std::function<void()> prepareUpstreamRollbackPush(const std::string& service,
                                                  const std::string& name, std::string_view doc) {
  std::vector<std::string> nodes = getNodes(service);
  std::string problem;
  Upstream restored;
  Result<json::Value> parsed = json::ParseForDecode(doc);
  if (!parsed.ok()) {
    problem = Sprintf("Unable get upstream %s: %s", ShowForeign(name), ShowForeign(parsed.error()));
  } else if (Error err = service::DecodeUpstream(parsed.value(), &restored)) {
    problem = Sprintf("Unable get upstream %s: %s", ShowForeign(name), ShowForeign(err));
  } else if (restored.Servers.empty()) {
    problem = Sprintf("No servers in upstream %s", ShowForeign(name));
  }
  ServerList servers = std::move(restored.Servers);
  servers.Sort();
  return [service, name, nodes = std::move(nodes), problem = std::move(problem),
          servers = std::move(servers)] {
    if (nodes.empty()) {
      outWriter->flush();
      *errWriter << "Not found nodes for upstream " << ShowForeign(name) << ": nothing pushed\n";
      return;
    }
    if (!problem.empty()) {
      outWriter->flush();
      *errWriter << problem << ": nothing pushed\n";
      errWriter->flush();
      if (!previewFlag)
        std::exit(kExitPartlyPushed);
      return;
    }
    pushAndShow(service, name, nodes, servers);
  };
}

std::unique_ptr<cli::Command> upstreamCmd(const std::string& service) {
  auto upstream = newCommand("upstream", "Handle upstream config");
  upstream->PersistentFlags().StringVarP(&serviceHostFlag, "service-host", "", "",
                                         "specific service host");
  upstream->PersistentFlags().Lookup("service-host")->Completion =
      [service](cli::Command&, const cli::Args&, const std::string&) {
        return validServiceHostArgs(service);
      };
  upstream->AddCommand(upstreamLsCmd(service));
  upstream->AddCommand(upstreamGetCmd(service));
  upstream->AddCommand(upstreamAddCmd(service));
  upstream->AddCommand(upstreamPickCmd(service));
  upstream->AddCommand(upstreamPushCmd(service));
  return upstream;
}

}  // namespace kedo::cmd
