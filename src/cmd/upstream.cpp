// The upstream command group of a service: the stored document, the server table, completion
// and the assembly of the subcommands (each in an upstream_*.cpp of its own).
#include "cmd/upstream.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "consul/client.h"
#include "json/value.h"
#include "service/names.h"

namespace kedo::cmd {

using service::Server;
using service::ServerList;

namespace {

// Gives the upstream subcommands their common steps: turning a name into a Consul key, reading the
// document stored there, choosing nodes, building table rows and offering completions. Data runs
// from key to document to rows, and a name has to pass the key check before it is used for a read.
// Functions that return a Result or an err leave the failure to their caller; the others call
// errorExitf, and the code behind such a call relies on it not returning.
const std::vector<Column> kServerColumns = {{"HOST", "host"},
                                            {"PORT", "port"},
                                            {"WEIGHT", "weight"},
                                            {"MAX_FAILS", "max_fails"},
                                            {"FAIL_TIMEOUT", "fail_timeout"}};

// The fields of `s` in the member order of the stored document, its cells in `colors`.
Row serverRow(const Server& s, const std::vector<int>& colors) {
  // Each entry pairs the raw value with its table text: a FailTimeout of 30 stays a number beside
  // the cell "30s". Only the cell of the host passes through ShowForeign. kServerColumns refers to
  // these names, so a rename has to be made in both places.
  return {Shown("fail_timeout", s.FailTimeout, table::Cell{Sprintf("%ds", s.FailTimeout), colors}),
          Shown("host", s.Host, table::Cell{ShowForeign(s.Host), colors}),
          Shown("max_fails", s.MaxFails, table::Cell{Sprintf("%d", s.MaxFails), colors}),
          Shown("port", s.Port, table::Cell{Sprintf("%d", s.Port), colors}),
          Shown("weight", s.Weight, table::Cell{Sprintf("%d", s.Weight), colors})};
}

Result<std::vector<std::string>> validServerArgs(Context& ctx, const std::string& key) {
  StoredUpstream read = readUpstream(ctx, key);
  if (read.err)
    return read.err;
  std::vector<std::string> out;
  for (const Server& s : read.doc.Servers)
    out.push_back(Sprintf("%s:%d", s.Host, s.Port));
  return out;
}

// The number of arguments already typed selects the candidates: none gives upstream names, one
// gives the servers of that upstream, more give an empty list. A failed read ends the run, unlike
// a refused name.
cli::Completions validChangeUpstreamArgs(Context& ctx, const std::string& serviceName,
                                         const cli::Args& args) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    out.items = listUpstreams(ctx, serviceName);
  } else if (args.size() == 1) {
    // A name that would reach another document is offered nothing.
    Result<std::string> key = upstreamKey(ctx, serviceName, args[0]);
    if (!key.ok())
      return out;
    Result<std::vector<std::string>> servers = validServerArgs(ctx, key.value());
    if (!servers.ok())
      errorExitf(ctx, "Unable get upstream %s: %s", args[0], ShowForeign(servers.error()));
    out.items = std::move(servers).value();
  }
  return out;
}

}  // namespace

Result<std::string> upstreamKey(Context& ctx, const std::string& service, const std::string& name) {
  return service::KeyBelow(getKey(ctx, service, {"upstreams"}), name);
}

std::string checkedUpstreamKey(Context& ctx, const std::string& service, const std::string& name) {
  Result<std::string> key = upstreamKey(ctx, service, name);
  if (!key.ok())
    errorExitf(ctx, "Invalid upstream name %q: %s", name, key.error());
  return std::move(key).value();
}

StoredUpstream readUpstream(Context& ctx, const std::string& key) {
  StoredUpstream out;
  // The decoder writes straight into out.doc while the raw bytes come back beside it; the editors
  // hand those bytes to setJsonValue when they write. Callers test err before they use doc.
  consul::RawResult read = ctx.currentClient->GetJsonValue(
      key, [&](const json::Value& v) { return service::DecodeUpstream(v, &out.doc); });
  out.raw = std::move(read.raw);
  out.err = std::move(read.err);
  return out;
}

std::vector<std::string> listUpstreams(Context& ctx, const std::string& service) {
  Result<std::vector<std::string>> names = validUpstreams(ctx, service);
  if (!names.ok())
    errorExitf(ctx, "Unable list upstream: %s", ShowForeign(names.error()));
  return std::move(names).value();
}

cli::CompletionFunc upstreamNameCompletion(Context& ctx, const std::string& service) {
  // The closure copies the service name but holds ctx by reference, so ctx must outlive the
  // command.
  return [service, &ctx](cli::Command&, const cli::Args& args, const std::string&) {
    cli::Completions out{{}, cli::kCompNoFileComp};
    if (args.empty())
      out.items = listUpstreams(ctx, service);
    return out;
  };
}

cli::CompletionFunc changeCompletion(Context& ctx, const std::string& service) {
  return [service, &ctx](cli::Command&, const cli::Args& args, const std::string&) {
    return validChangeUpstreamArgs(ctx, service, args);
  };
}

std::vector<std::string> chooseNodes(Context& ctx, const UpstreamOptions& opts,
                                     const std::string& service, const std::string& name) {
  std::vector<std::string> nodes = getNodes(ctx, service);
  // Tested before the flag, so a service without nodes gets this message even when --service-host
  // is given.
  if (nodes.empty())
    errorExitf(ctx, "Not found nodes for upstream %s", name);
  if (!opts.serviceHostFlag.empty()) {
    if (std::find(nodes.begin(), nodes.end(), opts.serviceHostFlag) == nodes.end())
      errorExitf(ctx, "Not found host %s for upstream %s", opts.serviceHostFlag, name);
    nodes = {opts.serviceHostFlag};
  }
  return nodes;
}

ComparedNodes nodesToCompare(Context& ctx, const UpstreamOptions& opts, const std::string& service,
                             const std::string& name) {
  ComparedNodes out;
  out.hosts = getNodes(ctx, service);
  if (!opts.serviceHostFlag.empty()) {
    if (std::find(out.hosts.begin(), out.hosts.end(), opts.serviceHostFlag) == out.hosts.end())
      errorExitf(ctx, "Not found host %s for upstream %s", opts.serviceHostFlag, name);
    return {{opts.serviceHostFlag}, {0}};
  }
  // One sort gives the host order, and puts the places of a node named twice side by side.
  std::vector<std::pair<std::string_view, size_t>> sorted(out.hosts.size());
  // The views point into out.hosts, so its strings must stay in place until the last loop over
  // sorted is done.
  for (size_t i = 0; i < sorted.size(); ++i)
    sorted[i] = {out.hosts[i], i};
  std::sort(sorted.begin(), sorted.end());
  // A node that two instances name holds one list: it is asked, and shown, once, at its first
  // place.
  std::vector<char> again(out.hosts.size(), 0);
  bool twice = false;
  for (size_t k = 1; k < sorted.size(); ++k) {
    if (sorted[k].first == sorted[k - 1].first) {
      // Equal names are ordered by index, so the first place leads its group and the later ones
      // are marked. For hosts b, b, a the sorted pairs are (a,2), (b,0), (b,1), and only index 1
      // is marked.
      again[sorted[k].second] = 1;
      twice = true;
    }
  }
  std::vector<size_t> place(out.hosts.size());  // each kept node's place once the others go
  // kept counts the unmarked hosts before i. With b, b, a the places are 0, 1, 1, so a moves from
  // 2 to 1 and inHostOrder becomes 1, 0.
  for (size_t i = 0, kept = 0; i < place.size(); ++i) {
    place[i] = kept;
    kept += again[i] ? 0 : 1;
  }
  out.inHostOrder.reserve(sorted.size());
  for (const auto& [host, i] : sorted) {
    if (!again[i])
      out.inHostOrder.push_back(place[i]);
  }
  if (twice) {
    std::vector<std::string> once;
    for (size_t i = 0; i < out.hosts.size(); ++i) {
      if (!again[i])
        once.push_back(std::move(out.hosts[i]));
    }
    out.hosts = std::move(once);
  }
  return out;
}

Rows serverRows(const ServerList& list, const std::vector<int>& colors, const ServerList& removed,
                bool plain) {
  // Once the column is added, every row gets a mark cell, blank for kept servers, so that the rows
  // stay equally long: three kept and one removed give four rows of six cells.
  const bool mark = plain && !removed.empty();
  Rows rows;
  rows.columns = kServerColumns;
  if (mark)
    rows.columns.push_back({"", "mark"});
  for (const Server& s : list) {
    rows.rows.push_back(serverRow(s, colors));
    if (mark)
      rows.rows.back().push_back(Shown("mark", std::monostate(), ""));
  }
  for (const Server& s : removed) {
    rows.rows.push_back(serverRow(s, table::RedColor));
    if (mark)
      rows.rows.back().push_back(Shown("mark", std::monostate(), "(removed)"));
  }
  return rows;
}

Result<std::vector<std::string>> validUpstreams(Context& ctx, const std::string& service) {
  // Consul lists by text prefix; the closing slash keeps out keys that merely begin with the same
  // text as the folder. An empty entry names no upstream and is dropped below.
  Result<std::vector<std::string>> keys =
      ctx.currentClient->ListKey(getKey(ctx, service, {"upstreams"}) + "/");
  if (!keys.ok())
    return keys.error();
  std::vector<std::string> names;
  for (std::string& key : keys.value()) {
    if (!key.empty())
      names.push_back(std::move(key));
  }
  return names;
}

std::unique_ptr<cli::Command> upstreamCmd(Context& ctx, const std::string& service) {
  auto upstream = newCommand("upstream", "Handle upstream config");
  // The flag parser writes through a raw pointer into this object, and the commands read it only
  // when they run. The closures of add and pick hold the shared pointer, which keeps the string
  // alive after this function returns.
  auto opts = std::make_shared<UpstreamOptions>();
  upstream->PersistentFlags().StringVarP(&opts->serviceHostFlag, "service-host", "", "",
                                         "specific service host");
  upstream->PersistentFlags().Lookup("service-host")->Completion =
      [service, &ctx](cli::Command&, const cli::Args&, const std::string&) {
        return validServiceHostArgs(ctx, service);
      };
  upstream->AddCommand(upstreamLsCmd(ctx, service));
  upstream->AddCommand(upstreamGetCmd(ctx, service));
  upstream->AddCommand(upstreamAddCmd(ctx, service, opts));
  upstream->AddCommand(upstreamPickCmd(ctx, service, opts));
  upstream->AddCommand(upstreamPushCmd(ctx, service, opts));
  upstream->AddCommand(upstreamStatusCmd(ctx, service, opts));
  return upstream;
}

}  // namespace kedo::cmd
