// Constructors of the command families and the helpers they share inside the command package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cmd/context.h"
#include "config/cluster.h"

namespace kedo::config {
struct Config;
}

namespace kedo::consul {
class Client;
struct ClientOptions;
struct SetResult;
}  // namespace kedo::consul

namespace kedo::service {
struct Global;
}

namespace kedo::cmd {

// Binds the run's context to a gate, action or completion function that takes it first, for the
// places that want a function of the framework's signature.
template <class F>
auto withContext(Context& ctx, F f) {
  return [&ctx, f](auto&&... args) { return f(ctx, std::forward<decltype(args)>(args)...); };
}

// Command families, each in its own file.
std::unique_ptr<cli::Command> blockCmd(Context& ctx);
std::unique_ptr<cli::Command> cleanCmd(Context& ctx);
std::unique_ptr<cli::Command> completionCmd(Context& ctx);
std::unique_ptr<cli::Command> configCmd(Context& ctx);
std::unique_ptr<cli::Command> docsCmd(Context& ctx);
std::unique_ptr<cli::Command> serviceCmd(Context& ctx, const std::string& service);
std::unique_ptr<cli::Command> updateCmd(Context& ctx);

// A command with its usage text and one-line help.
std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_);

// Marks `cmd` as printing one documented JSON document under -o json; every other command
// refuses -o json.
void withJsonOutput(cli::Command& cmd);

// Marks `cmd` as needing no cluster: it runs even when the cluster chosen for this run (--cluster,
// KEDO_CLUSTER) is not in the cluster file.
void withoutCluster(cli::Command& cmd);

// Marks `cmd` as one that shows the cluster file (get-clusters, current-cluster): a KEDO_CLUSTER
// that names no cluster of the file does not stop it before it runs, so that the operator can
// look up the right name; the command says itself what is wrong (staleClusterVariable). An
// unknown --cluster still stops it.
void showsClusters(cli::Command& cmd);

// The name in KEDO_CLUSTER when it chose the cluster of this run (no --cluster) and the cluster
// file has no cluster of that name; empty otherwise.
const std::string& staleClusterVariable(const Context& ctx);

// The options of every Consul client of the run: the command line its versions record, its
// notices on errWriter (none in a completion run), and KEDO_TEST_CONSUL_IDLE_LIMIT_MS, a
// setting for tests only that shortens the idle limit of the kept Consul connection.
consul::ClientOptions clientOptions(Context& ctx);

// The options of a client of another cluster of the cluster file than the one this run works
// on: clientOptions, without the credentials and the area that the environment gives
// (CONSUL_HTTP_TOKEN, CONSUL_HTTP_TOKEN_FILE, CONSUL_HTTP_AUTH, CONSUL_NAMESPACE,
// CONSUL_PARTITION): they belong to the run's own cluster and never go to another one.
consul::ClientOptions clientOptionsForOtherCluster(Context& ctx);

// The Consul key <config-prefix>/<service>/<parts...> of the active cluster, cleaned.
std::string getKey(Context& ctx, const std::string& service, const std::vector<std::string>& parts);

// For a write of `key` whose outcome is unknown (consul::WriteOutcome::kUnknown), the line to
// put after the failure message, with its line break in front: that Consul may hold the new
// value, the version that keeps the replaced one and the rollback command that restores it.
// "" for every other outcome.
std::string unknownOutcomeAdvice(Context& ctx, const consul::SetResult& result,
                                 const std::string& key);
// Prints on errWriter that the answer to the write of `key` was lost and reading the key back
// showed the change stored, when that is what happened (kWrittenAnswerLost).
void noteLostAnswer(Context& ctx, const consul::SetResult& result, const std::string& key);

// Writes the JSON text `encoded` at `path` of the document at `key`, whose stored text is `raw`,
// as --preview, --verbose and --all-diff ask, and returns the diff to show. Ends the run with
// "<failure>: <reason>" when the write fails (followed by unknownOutcomeAdvice), and tells of a
// lost answer as noteLostAnswer does.
std::string setJsonValue(Context& ctx, const consul::Client& client, const std::string& key,
                         const std::string& path, std::string encoded, std::string_view raw,
                         std::string_view failure);

// Gates and completion functions (valid.cpp).
void validClusters(Context& ctx, cli::Command& cmd, const cli::Args& args);
// Ends the run when `file` holds more than one cluster named `name`, naming each entry and the
// two ways to remove one: which of them a command would use is no more than a guess.
void refuseDuplicateCluster(Context& ctx, const config::Config& file, const std::string& name);
void validCurrentCluster(Context& ctx, cli::Command& cmd, const cli::Args& args);
// The gate of the service commands (rollback included): validCurrentCluster, and before any
// request the current cluster's name must pass config::CheckClusterName, since it names the
// cluster's folder of the version cache.
void validServiceCluster(Context& ctx, cli::Command& cmd, const cli::Args& args);
void validClusterAddress(Context& ctx, const config::Cluster& cluster);
// Reads the global record of `client`'s cluster into `global`; ends the run when it is missing,
// broken or disabled.
void checkGlobalRecord(Context& ctx, const consul::Client& client);
// The gate of a command that reads only the local version cache: the cluster checks of
// validCurrentCluster, then the global record. When Consul does not answer, or the record is
// missing or disabled, one warning line on standard error says so, ending with `doing` (what
// the command does instead, e.g. "listing the local versions"), and the command goes on; every
// other failure ends the run as the gate does.
void validLocalHistory(Context& ctx, std::string_view doing);
// The current cluster's global record for completion, which runs without the gate: a read
// failure ends the run, a missing or undecodable record gives an empty one.
service::Global globalForCompletion(Context& ctx);
cli::Completions noValidArgs(cli::Command& cmd, const cli::Args& args,
                             const std::string& toComplete);
cli::Completions validConfigArgs(Context& ctx, cli::Command& cmd, const cli::Args& args,
                                 const std::string& toComplete);
// The cluster names of the cluster file, for the value of --cluster.
cli::Completions validClusterNames(Context& ctx, cli::Command& cmd, const cli::Args& args,
                                   const std::string& toComplete);
cli::Completions validAddClusterArgs(cli::Command& cmd, const cli::Args& args,
                                     const std::string& toComplete);

}  // namespace kedo::cmd
