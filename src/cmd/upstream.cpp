// The upstream command group of a service: server lists and the push to every node.
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "consul/client.h"

namespace kedo::cmd {
namespace {

// Option values shared by every command instance that declares them.
std::string serviceHostFlag;
int64_t weightFlag = 1;
int64_t maxFailsFlag = 6;
int64_t failTimeoutFlag = 30;

const char* const kUpstreamAddExample =
    "$ kedo tesk upstream add orvane 192.0.2.10:5100\n"
    "$ kedo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n";
const char* const kUpstreamPickExample = "$ kedo tesk upstream pick orvane 192.0.2.10:5100\n";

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

std::unique_ptr<cli::Command> upstreamCmd(const std::string& service) {
  auto upstream = newCommand("upstream", "Handle upstream config");
  upstream->PersistentFlags().StringVarP(&serviceHostFlag, "service-host", "", "",
                                         "specific service host");
  upstream->AddCommand(upstreamLsCmd(service));
  upstream->AddCommand(upstreamGetCmd(service));
  upstream->AddCommand(upstreamAddCmd(service));
  upstream->AddCommand(upstreamPickCmd(service));
  return upstream;
}

}  // namespace kedo::cmd
