// The config commands: list, add, import, remove and choose clusters.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "http/client.h"
#include "service/names.h"
#include "utils/file.h"
#include "utils/path.h"

namespace kedo::cmd {
namespace {

// The members every JSON form of a cluster has; a password in the address is shown as "***".
// Outside JSON a cluster is shown by its name alone, as `shownName`.
Row clusterRow(const config::Cluster& c, const std::string& shownName) {
  return {Shown("name", c.Name, shownName), Hidden("address", http::RedactURL(c.Address)),
          Hidden("prefix", c.ConfigPrefix)};
}

// Clusters by name, one a line; under -o json the whole records.
Rows clusterLines() {
  Rows rows;
  rows.look = Look::Lines;
  rows.columns = {{"NAME", "name"}};
  return rows;
}

// The cluster file as it is now, read under the cluster file lock, which the caller holds until
// it has written its change: another kedo changing the file at the same time waits, and the
// change is made to what that one wrote, not to what this run read at start. A lock that cannot
// be taken ends the run with `writeFailure` (a format with one error value).
struct LockedConfig {
  config::ConfigLock lock;
  config::Config cfg;
};

LockedConfig lockConfig(std::string_view writeFailure) {
  Result<config::ConfigLock> lock = config::LockConfig();
  if (!lock.ok())
    errorExitf(writeFailure, lock.error());
  Result<config::Config> read = config::ReadConfig();
  if (!read.ok())
    errorExitf("Invalid config: %s", read.error());
  return {std::move(lock).value(), std::move(read).value()};
}

std::unique_ptr<cli::Command> configImportCmd() {
  auto cmd = newCommand("import [cluster-file]", "Import cluster-file into the config");
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [](cli::Command&, const cli::Args& args) {
    Result<std::string> text = utils::ReadFile(args[0]);
    if (!text.ok())
      errorExitf("Unable to open file: %s", text.error());
    LockedConfig locked = lockConfig("Unable to write config: %v");
    std::istringstream file(text.value());
    Result<config::Cluster> imported = locked.cfg.ImportCluster(file);
    if (!imported.ok())
      errorExitf("Unable to import file: %s", imported.error());
    if (Error err = locked.cfg.Write())
      errorExitf("Unable to write config: %v", err);
    cfg = std::move(locked.cfg);
    *outWriter << Sprintf("Import cluster %s.", imported.value().Name);
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configUseCmd() {
  auto cmd = newCommand("use-cluster [NAME]", "Sets the current cluster in the configuration");
  cmd->Args = cli::ExactArgs(1);
  cmd->ValidArgsFunction = validConfigArgs;
  cmd->PersistentPreRun = validClusters;
  cmd->Run = [](cli::Command&, const cli::Args& args) {
    LockedConfig locked = lockConfig("Unable to write config: %v");
    bool known = std::any_of(locked.cfg.Clusters.begin(), locked.cfg.Clusters.end(),
                             [&](const config::Cluster& c) { return c.Name == args[0]; });
    if (!known) {
      *outWriter << Sprintf("Cluster with name %s not found", args[0]);
      return;
    }
    // A failed write is no "not found": the operator would go on against the old cluster.
    if (Error err = locked.cfg.SetCurrentCluster(args[0]))
      errorExitf("Unable to write config: %v", err);
    cfg = std::move(locked.cfg);
    *outWriter << Sprintf("Switched to cluster %s.", args[0]);
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configGetClustersCmd() {
  auto cmd = newCommand("get-clusters", "Display clusters in the config");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->PersistentPreRun = validClusters;
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the clusters are printed as one JSON array in file order, each with its\n"
      "name, Consul address (a password in it shown as `***`), config prefix and whether it is\n"
      "the current cluster:\n\n"
      "```\n"
      "[{\"name\":\"offline\",\"address\":\"localhost:8500\",\"prefix\":\"config\",\"current\":"
      "true}]\n"
      "```";
  withJsonOutput(*cmd);
  cmd->Run = [](cli::Command&, const cli::Args&) {
    Rows rows = clusterLines();
    bool found = false;  // of two clusters with the current name, the first is the active one
    for (const config::Cluster& c : cfg.Clusters) {
      const bool current = !found && c.Name == cfg.CurrentCluster;
      found = found || current;
      Row row = clusterRow(c, c.Name);
      row.push_back(Hidden("current", current));
      rows.rows.push_back(std::move(row));
    }
    Output().List("", std::move(rows)).Print();
  };
  return cmd;
}

// The TLS options of add-cluster.
struct TlsFlags {
  std::string caFile, clientCert, clientKey, serverName;
};

// `path` made absolute against the working directory, so that the cluster file means the same
// file whichever directory kedo runs in later.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/')
    return path;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? path : utils::CleanPath(utils::JoinPath({cwd.string(), path}));
}

std::unique_ptr<cli::Command> configAddClusterCmd() {
  auto cmd = newCommand("add-cluster [NAME] [address] [prefix]", "Add cluster");
  cmd->Args = cli::RangeArgs(2, 3);
  cmd->ValidArgsFunction = validAddClusterArgs;
  cmd->DocNotes =
      "### TLS\n\n"
      "For a Consul reached over https with a private CA or client certificates, the options\n"
      "`--ca-file`, `--client-cert`, `--client-key` and `--tls-server-name` are stored with the\n"
      "cluster (files as absolute paths) and win over `CONSUL_CACERT`, `CONSUL_CLIENT_CERT`,\n"
      "`CONSUL_CLIENT_KEY` and `CONSUL_TLS_SERVER_NAME`:\n\n"
      "```\n"
      "kedo config add-cluster prod https://10.0.0.5:8501 --ca-file /etc/kedo/prod-ca.pem \\\n"
      "    --client-cert /etc/kedo/client.pem --client-key /etc/kedo/client-key.pem \\\n"
      "    --tls-server-name consul.prod.example\n"
      "```\n\n"
      "### The name\n\n"
      "The name is also the cluster's folder in the version cache, so it must be one path\n"
      "segment: not empty, no `/`, not `.` or `..`, and no control characters. `import` checks\n"
      "the name of the file it reads the same way.";
  static TlsFlags tls;
  cmd->Flags().StringVarP(&tls.caFile, "ca-file", "", "",
                          "PEM file of the CA that signed Consul's certificate");
  cmd->Flags().StringVarP(&tls.clientCert, "client-cert", "", "",
                          "PEM client certificate shown to Consul");
  cmd->Flags().StringVarP(&tls.clientKey, "client-key", "", "",
                          "PEM key of the client certificate");
  cmd->Flags().StringVarP(&tls.serverName, "tls-server-name", "", "",
                          "name that Consul's certificate carries, when the address differs");
  cmd->Run = [](cli::Command&, const cli::Args& args) {
    auto refuseDuplicate = [&](const config::Config& current) {
      for (const config::Cluster& c : current.Clusters) {
        if (c.Name == args[0]) {
          errorExitf("Could not add cluster: cluster with name '%v' exists already.", args[0]);
        }
      }
    };
    // The name becomes the cluster's folder of the version cache: it is checked before
    // anything is sent.
    if (Error err = config::CheckClusterName(args[0])) {
      errorExitf("Could not add cluster: invalid cluster name %s: %s; %s",
                 config::QuotedClusterName(args[0]), err, config::kClusterNameRule);
    }
    refuseDuplicate(cfg);
    // The address may hold a password: it is shown only with the password masked.
    if (Error err = service::CheckClusterAddress(args[1]))
      errorExitf("Invalid addr %s: %s", http::RedactURL(args[1]), err);
    config::Cluster cluster{args[0], args[1], args.size() == 3 ? args[2] : "config"};
    cluster.CaFile = absolutePath(tls.caFile);
    cluster.ClientCert = absolutePath(tls.clientCert);
    cluster.ClientKey = absolutePath(tls.clientKey);
    cluster.TlsServerName = tls.serverName;
    validClusterAddress(cluster);
    // The gate above talks to Consul; the lock is taken only for the change itself, and the
    // name is checked again against the file as it is now.
    // add-cluster's write failures keep their own "\n" on purpose: with the line end
    // errorExitf adds, an empty line follows the message, as this command has always printed
    // it (remove-cluster and import do not), and its output is kept byte for byte.
    LockedConfig locked = lockConfig("Unable to write config: %v\n");
    refuseDuplicate(locked.cfg);
    locked.cfg.AddCluster(cluster);
    locked.cfg.CurrentCluster = cluster.Name;
    if (Error err = locked.cfg.Write())
      errorExitf("Unable to write config: %v\n", err);  // the empty line is kept, see above
    cfg = std::move(locked.cfg);
    *outWriter << "Added cluster.\n";
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configRemoveCmd() {
  auto cmd = newCommand("remove-cluster [NAME]", "remove cluster");
  cmd->Args = cli::ExactArgs(1);
  cmd->ValidArgsFunction = validConfigArgs;
  cmd->PersistentPreRun = validClusters;
  cmd->Run = [](cli::Command&, const cli::Args& args) {
    LockedConfig locked = lockConfig("Unable to write config: %v");
    config::Config& next = locked.cfg;
    auto it = std::find_if(next.Clusters.begin(), next.Clusters.end(),
                           [&](const config::Cluster& c) { return c.Name == args[0]; });
    if (it == next.Clusters.end()) {
      errorExitf("Could not delete cluster: cluster with name '%v' not exists.", args[0]);
    }
    next.Clusters.erase(it);
    if (Error err = next.Write())
      errorExitf("Unable to write config: %v", err);
    cfg = std::move(next);
    *outWriter << "Removed cluster.\n";
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configCurrentCmd() {
  auto cmd = newCommand("current-cluster", "Displays the current cluster");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->PersistentPreRun = validCurrentCluster;
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the current cluster is printed as one JSON object with the members that\n"
      "`get-clusters -o json` gives it (a password in the address shown as `***`):\n\n"
      "```\n"
      "{\"name\":\"offline\",\"address\":\"localhost:8500\",\"prefix\":\"config\"}\n"
      "```";
  withJsonOutput(*cmd);
  cmd->Run = [](cli::Command&, const cli::Args&) {
    // The gate has made sure that the current cluster is in the list.
    const config::Cluster active = cfg.ActiveCluster().value_or(currentCluster);
    Rows rows = clusterLines();
    rows.rows.push_back(clusterRow(active, cfg.CurrentCluster));
    Output().List("", std::move(rows)).Single().Print();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> configCmd() {
  auto cmd = newCommand("config", "Handle configuration");
  cmd->AddCommand(configImportCmd());
  cmd->AddCommand(configUseCmd());
  cmd->AddCommand(configGetClustersCmd());
  cmd->AddCommand(configAddClusterCmd());
  cmd->AddCommand(configRemoveCmd());
  cmd->AddCommand(configCurrentCmd());
  return cmd;
}

}  // namespace kedo::cmd
