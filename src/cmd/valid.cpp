// The service gate and the completion functions of the configuration commands.
#include <string>

#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "consul/client.h"
#include "service/global.h"
#include "utils/path.h"

namespace kedo::cmd {
namespace {

const char* const kAddClusterFirst =
    "Please add cluster first.\nTry:\n   kedo config add-cluster [Name](e.g. offline) "
    "[address](e.g. localhost:8500)";

}  // namespace

void validClusters(cli::Command&, const cli::Args&) {
  if (cfg.Clusters.empty())
    exitWithMessage(kAddClusterFirst);
}

void validCurrentCluster(cli::Command&, const cli::Args&) {
  if (cfg.Clusters.empty())
    exitWithMessage(kAddClusterFirst);
  std::optional<config::Cluster> active = cfg.ActiveCluster();
  if (cfg.CurrentCluster.empty() || !active) {
    // Names go in as text, never as formats.
    std::string message = "Please use cluster first.\nTry:";
    for (const config::Cluster& c : cfg.Clusters)
      message += "\n  kedo config use-cluster " + c.Name;
    exitWithMessage(message);
  }
  // The run's own client is the active cluster's: the gate's read goes over the connection
  // that the command's requests use next.
  checkGlobalRecord(*currentClient);
}

void validClusterAddress(const config::Cluster& cluster) {
  Result<std::unique_ptr<consul::Client>> client =
      consul::Client::NewClient(cluster, clientOptions());
  if (!client.ok())
    errorExitf("Unable create client: %s", client.error());
  checkGlobalRecord(*client.value());
}

void checkGlobalRecord(const consul::Client& client) {
  Result<std::string> value = client.GetValue(utils::JoinPath({client.cfg().ConfigPrefix, "kedo"}));
  if (!value.ok())
    errorExitf("Unable get global config: %s", value.error());
  if (value.value().empty())
    errorExitf("Not found global config");
  Result<service::Global> record = service::DecodeGlobal(value.value());
  if (!record.ok())
    errorExitf("Invalid global config: %s", record.error());
  if (!record.value().Enable)
    errorExitf("Global config Disabled");
  global = std::move(record.value());
}

service::Global globalForCompletion() {
  Result<std::string> value =
      currentClient->GetValue(utils::JoinPath({currentCluster.ConfigPrefix, "kedo"}));
  if (!value.ok())
    errorExitf("Unable get global config: %s", value.error());
  // A missing or broken record stops the command itself; completion just has no named nodes.
  if (value.value().empty())
    return {};
  Result<service::Global> record = service::DecodeGlobal(value.value());
  return record.ok() ? std::move(record.value()) : service::Global{};
}

cli::Completions noValidArgs(cli::Command&, const cli::Args&, const std::string&) {
  return {{}, cli::kCompNoFileComp};
}

cli::Completions validConfigArgs(cli::Command&, const cli::Args& args, const std::string&) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    for (const config::Cluster& c : cfg.Clusters)
      out.items.push_back(c.Name);
  }
  return out;
}

cli::Completions validClusterNames(cli::Command&, const cli::Args&, const std::string&) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  for (const config::Cluster& c : cfg.Clusters)
    out.items.push_back(c.Name);
  return out;
}

cli::Completions validAddClusterArgs(cli::Command&, const cli::Args& args, const std::string&) {
  static const char* const kSamples[] = {"offline", "localhost:8500", "config_prefix"};
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.size() < 3)
    out.items.push_back(kSamples[args.size()]);
  return out;
}

}  // namespace kedo::cmd
