// The service sub-trees, node lookup and the ls command of a service.
#include "cmd/service.h"

#include <map>

#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "consul/client.h"
#include "table/table.h"
#include "utils/json.h"

namespace kedo::cmd {
namespace {

// Option values shared by every command instance that declares them.
std::string serviceHostFlag;
int64_t weightFlag = 1;
int64_t maxFailsFlag = 6;
int64_t failTimeoutFlag = 30;

const char* const kLimitGetExample =
    "$ kedo tesk limit bucket get default\n"
    "$ kedo tesk limit bucket get default GET\n"
    "$ kedo tesk limit bucket get pixbank -p\n"
    "$ kedo tesk limit bucket get pixbank PUT -v\n";
const char* const kLimitSetExample =
    "$ kedo tesk limit bucket set-multiplier default POST 0.5\n"
    "$ kedo tesk limit bucket set-multiplier default DELETE 2 -p\n"
    "$ kedo tesk limit bucket set-multiplier pixbank GET 0.5 -v\n"
    "$ kedo tesk limit bucket set-multiplier pixbank HEAD 2 -p -v\n";
const char* const kUpstreamAddExample =
    "$ kedo tesk upstream add orvane 192.0.2.10:5100\n"
    "$ kedo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n";
const char* const kUpstreamPickExample = "$ kedo tesk upstream pick orvane 192.0.2.10:5100\n";

std::unique_ptr<cli::Command> limitLsCommand(const std::string& service,
                                             const std::string& limitType) {
  (void)service;
  auto cmd =
      newCommand("get [Bucket] [Method]", "Displays " + limitType + " limit value by bucket");
  cmd->Args = cli::RangeArgs(1, 2);
  cmd->DisableFlagsInUseLine = true;
  cmd->Example = kLimitGetExample;
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> limitSetCommand(const std::string& service,
                                              const std::string& limitType) {
  (void)service;
  auto cmd = newCommand("set-multiplier [Bucket] [Method] [Multiplier]",
                        "Set " + limitType + " limit value by multiplier");
  cmd->Args = cli::ExactArgs(3);
  cmd->Example = kLimitSetExample;
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> upstreamLsCmd(const std::string&) {
  auto cmd = newCommand("ls", "List upstream");
  cmd->Args = cli::ExactArgs(0);
  cmd->DisableFlagsInUseLine = true;
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> upstreamGetCmd(const std::string&) {
  auto cmd = newCommand("get [Upstream]", "Display upstream info");
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> upstreamAddCmd(const std::string&) {
  auto cmd = newCommand("add [Upstream] [Address]", "Add address to upstream");
  cmd->Args = cli::ExactArgs(2);
  cmd->Example = kUpstreamAddExample;
  cmd->Flags().IntVarP(&weightFlag, "weight", "w", 1, "server weight");
  cmd->Flags().IntVarP(&maxFailsFlag, "max-fails", "", 6, "server max fails");
  cmd->Flags().IntVarP(&failTimeoutFlag, "fail-timeout", "", 30, "server fail timeout second");
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> upstreamPickCmd(const std::string&) {
  auto cmd = newCommand("pick [Upstream] [Address]", "Pick address from upstream");
  cmd->Args = cli::ExactArgs(2);
  cmd->Example = kUpstreamPickExample;
  cmd->Run = notAvailable;
  return cmd;
}

// The instances the global record names for `service`.
NodeMap getServiceFromGlobalConfig(const std::string& service) {
  NodeMap nodes;
  for (const auto& [name, hosts] : global.Services) {
    if (name.compare(0, service.size(), service) == 0)
      nodes[name] = hosts;
  }
  return nodes;
}

// The instances Consul's catalogue lists for `service`.
NodeMap getServiceFromConsul(const std::string& service) {
  Result<std::vector<std::string>> names = currentClient->ListServices(service);
  if (!names.ok())
    errorExitf("Unable list services: %s", names.error());
  if (verboseFlag) {
    Result<std::string> text = utils::PrettyJson(utils::EncodeStringList(names.value()));
    if (!text.ok())
      errorExitf("verbose failed, %s", text.error());
    *errWriter << text.value() << "\n";
  }
  NodeMap nodes;
  for (const std::string& name : names.value()) {
    Result<std::vector<std::string>> hosts = currentClient->GetService(name);
    if (!hosts.ok())
      errorExitf("Unable get service %s: %s", name, hosts.error());
    if (!hosts.value().empty())
      nodes[name] = std::move(hosts).value();
  }
  return nodes;
}

NodeMap lookupNodes(const std::string& service) {
  NodeMap nodes = getServiceFromGlobalConfig(service);
  if (nodes.empty())
    nodes = getServiceFromConsul(service);
  return nodes;
}

std::unique_ptr<cli::Command> serviceLsCmd(const std::string& service) {
  auto cmd = newCommand("ls", "Displays the service info");
  cmd->Args = cli::ExactArgs(0);
  cmd->DisableFlagsInUseLine = true;
  cmd->Run = [service](cli::Command&, const cli::Args&) {
    NodeMap nodes = lookupNodes(service);
    table::Table t(*outWriter);
    t.SetHeader({"ADDRESS", "LOCATE"});
    for (const auto& [name, hosts] : nodes) {
      for (const std::string& host : hosts)
        t.Append({host, name});
    }
    t.Render();
  };
  return cmd;
}

}  // namespace

std::vector<std::string> getNodes(const std::string& service) {
  std::vector<std::string> out;
  for (const auto& [name, hosts] : lookupNodes(service)) {
    out.insert(out.end(), hosts.begin(), hosts.end());
  }
  return out;
}

std::unique_ptr<cli::Command> serviceCmd(const std::string& service) {
  auto cmd = newCommand(service, "Handle " + service + " config");
  cmd->PersistentPreRun = validCurrentCluster;

  auto ls = serviceLsCmd(service);

  auto limit = newCommand("limit", "Limit reqs on service");
  auto bucket = newCommand("bucket", "Displays bucket limit value by bucket");
  bucket->AddCommand(limitLsCommand(service, "bucket"));
  bucket->AddCommand(limitSetCommand(service, "bucket"));
  limit->AddCommand(std::move(bucket));
  auto uri = newCommand("uri", "Displays uri limit value by bucket");
  uri->AddCommand(limitLsCommand(service, "url"));
  uri->AddCommand(limitSetCommand(service, "url"));
  limit->AddCommand(std::move(uri));

  auto upstream = newCommand("upstream", "Handle upstream config");
  upstream->PersistentFlags().StringVarP(&serviceHostFlag, "service-host", "", "",
                                         "specific service host");
  upstream->AddCommand(upstreamLsCmd(service));
  upstream->AddCommand(upstreamGetCmd(service));
  upstream->AddCommand(upstreamAddCmd(service));
  upstream->AddCommand(upstreamPickCmd(service));

  auto rollback = newCommand("rollback", "rollback config");
  rollback->AddCommand(rollbackVersionsCmd(service));
  rollback->AddCommand(rollbackDiffCmd(service));
  rollback->AddCommand(rollbackSetCmd(service));

  cmd->AddCommand(std::move(ls));
  cmd->AddCommand(std::move(limit));
  cmd->AddCommand(std::move(upstream));
  cmd->AddCommand(std::move(rollback));
  return cmd;
}

}  // namespace kedo::cmd
