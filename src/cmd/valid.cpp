// The service gate and the completion functions of the configuration commands.
#include <string>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "consul/client.h"
#include "http/url.h"
#include "service/global.h"

namespace kedo::cmd {
namespace {

const char* const kAddClusterFirst =
    "Please add cluster first.\nTry:\n   kedo config add-cluster [Name](e.g. offline) "
    "[address](e.g. localhost:8500)";

// Ends the run unless the cluster file has clusters and one of them is the current one, under a
// name that no other entry has.
void requireActiveCluster(Context& ctx) {
  if (ctx.cfg.Clusters.empty())
    exitWithMessage(ctx, kAddClusterFirst);
  std::optional<config::Cluster> active = ctx.cfg.ActiveCluster();
  if (ctx.cfg.CurrentCluster.empty() || !active) {
    // Names go in as text, never as formats.
    std::string message = "Please use cluster first.\nTry:";
    for (const config::Cluster& c : ctx.cfg.Clusters)
      message += "\n  kedo config use-cluster " + c.Name;
    exitWithMessage(ctx, message);
  }
  refuseDuplicateCluster(ctx, ctx.cfg, ctx.cfg.CurrentCluster);
}

// Whether a failed read got no answer from Consul at all: a refused, failed or lost connection
// or a time-out, which the HTTP client reports as transport errors; an answer with a bad
// status, a body that is no key-value list, or TLS files that cannot be loaded fail otherwise.
bool gotNoAnswer(const Error& err) {
  return err.kind() == ErrorKind::kTransport;
}

}  // namespace

void refuseDuplicateCluster(Context& ctx, const config::Config& file, const std::string& name) {
  const std::vector<size_t> entries = file.Entries(name);
  if (entries.size() < 2)
    return;
  std::string listed;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0)
      listed += i + 1 == entries.size() ? " and " : ", ";
    const config::Cluster& c = file.Clusters[entries[i]];
    listed += Sprintf("entry %d (address %s, prefix %s)", entries[i] + 1,
                      ShowForeign(http::RedactURL(c.Address)), ShowForeign(c.ConfigPrefix));
  }
  const std::string quoted = config::QuotedClusterName(name);
  Result<std::string> path = config::ConfigFilePath(ctx.dirs);
  errorExitf(
      ctx,
      "Cluster %s is in the cluster file %s: %s. Remove one with: kedo config remove-cluster %s "
      "(it removes the last), or by hand in %s",
      quoted, entries.size() == 2 ? std::string("twice") : Sprintf("%d times", entries.size()),
      listed, quoted, path.ok() ? ShowForeign(path.value()) : std::string("the cluster file"));
}

void validClusters(Context& ctx, cli::Command&, const cli::Args&) {
  if (ctx.cfg.Clusters.empty())
    exitWithMessage(ctx, kAddClusterFirst);
}

void validCurrentCluster(Context& ctx, cli::Command&, const cli::Args&) {
  requireActiveCluster(ctx);
  // The run's own client is the active cluster's: the gate's read goes over the connection
  // that the command's requests use next.
  checkGlobalRecord(ctx, *ctx.currentClient);
}

namespace {

// Ends the run when the current cluster's name is not one safe path segment.
void requireSafeClusterName(Context& ctx) {
  // An entry written by hand or by an older kedo may hold a name such as "prod/" or
  // "x/../prod", which would share another cluster's versions: a rollback there would write
  // that cluster's documents into this one's Consul. Only removing the entry helps.
  if (Error err = config::CheckClusterName(ctx.currentCluster.Name)) {
    errorExitf(ctx,
               "Cluster %s of the cluster file has an invalid name: %s; %s. Remove it with: kedo "
               "config remove-cluster %s",
               config::QuotedClusterName(ctx.currentCluster.Name), err, config::kClusterNameRule,
               config::QuotedClusterName(ctx.currentCluster.Name));
  }
}

}  // namespace

void validServiceCluster(Context& ctx, cli::Command& cmd, const cli::Args& args) {
  requireActiveCluster(ctx);
  requireSafeClusterName(ctx);
  validCurrentCluster(ctx, cmd, args);
}

void validClusterAddress(Context& ctx, const config::Cluster& cluster) {
  Result<std::unique_ptr<consul::Client>> client =
      consul::Client::NewClient(cluster, clientOptions(ctx));
  if (!client.ok())
    errorExitf(ctx, "Unable create client: %s", client.error());
  checkGlobalRecord(ctx, *client.value());
}

void checkGlobalRecord(Context& ctx, const consul::Client& client) {
  const std::string key = JoinPath({client.cfg().ConfigPrefix, "kedo"});
  Result<std::string> value = client.GetValue(key);
  if (!value.ok())
    errorExitf(ctx, "Unable get global config: %s", value.error());
  if (value.value().empty())
    errorExitf(ctx, "Not found global config");
  Result<service::Global> record = service::DecodeGlobal(value.value());
  if (!record.ok())
    errorExitf(ctx, "Invalid global config: %s", record.error());
  if (!record.value().Enable)
    errorExitf(ctx, "Global config Disabled. The member \"enable\" of %s must be true.", key);
  ctx.global = std::move(record.value());
}

void validLocalHistory(Context& ctx, std::string_view doing) {
  requireActiveCluster(ctx);
  requireSafeClusterName(ctx);
  const std::string key = JoinPath({ctx.currentClient->cfg().ConfigPrefix, "kedo"});
  Result<std::string> value = ctx.currentClient->GetValue(key);
  std::string reason;
  if (!value.ok()) {
    if (!gotNoAnswer(value.error()))
      errorExitf(ctx, "Unable get global config: %s", value.error());
    reason = "no answer: " + ShowForeign(value.error());
  } else if (value.value().empty()) {
    reason = "no global config at " + ShowForeign(key);
  } else {
    Result<service::Global> record = service::DecodeGlobal(value.value());
    if (!record.ok())
      errorExitf(ctx, "Invalid global config: %s", record.error());
    if (record.value().Enable) {
      ctx.global = std::move(record.value());
      return;
    }
    reason = "global config " + ShowForeign(key) + " is disabled";
  }
  *ctx.errWriter << "Warning: Consul was not checked (" << reason << "); " << doing << "\n";
  ctx.errWriter->flush();
}

service::Global globalForCompletion(Context& ctx) {
  Result<std::string> value =
      ctx.currentClient->GetValue(JoinPath({ctx.currentCluster.ConfigPrefix, "kedo"}));
  if (!value.ok())
    errorExitf(ctx, "Unable get global config: %s", value.error());
  // A missing or broken record stops the command itself; completion just has no named nodes.
  if (value.value().empty())
    return {};
  Result<service::Global> record = service::DecodeGlobal(value.value());
  return record.ok() ? std::move(record.value()) : service::Global{};
}

cli::Completions noValidArgs(cli::Command&, const cli::Args&, const std::string&) {
  return {{}, cli::kCompNoFileComp};
}

cli::Completions validConfigArgs(Context& ctx, cli::Command&, const cli::Args& args,
                                 const std::string&) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    for (const config::Cluster& c : ctx.cfg.Clusters)
      out.items.push_back(c.Name);
  }
  return out;
}

cli::Completions validClusterNames(Context& ctx, cli::Command&, const cli::Args&,
                                   const std::string&) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  for (const config::Cluster& c : ctx.cfg.Clusters)
    out.items.push_back(c.Name);
  return out;
}

cli::Completions validAddClusterArgs(cli::Command&, const cli::Args& args, const std::string&) {
  static const char* const kSamples[] = {"offline", "localhost:8500", "config_prefix"};
  cli::Completions out{{}, cli::kCompNoFileComp};
  // The count of arguments already typed picks the sample for the next one: after one argument it
  // is `localhost:8500`. The bound keeps the index inside the three samples.
  if (args.size() < 3)
    out.items.push_back(kSamples[args.size()]);
  return out;
}

}  // namespace kedo::cmd
