// The config commands: list, add, import, remove and choose clusters.
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "consul/client.h"
#include "fs/file.h"
#include "http/url.h"
#include "service/names.h"

namespace kedo::cmd {
namespace {

// The members every JSON form of a cluster has; a password in the address is shown as "***".
// The cluster's optional keys follow, each only when set (a token file by its path: the token
// itself is never shown). Outside JSON a cluster is shown by its name alone, as `shownName`.
Row clusterRow(const config::Cluster& c, const std::string& shownName) {
  Row row = {Shown("name", c.Name, shownName), Hidden("address", http::RedactURL(c.Address)),
             Hidden("prefix", c.ConfigPrefix)};
  const std::pair<const char*, const std::string*> optional[] = {
      {"ca_file", &c.CaFile},       {"client_cert", &c.ClientCert},
      {"client_key", &c.ClientKey}, {"tls_server_name", &c.TlsServerName},
      {"token_file", &c.TokenFile}, {"namespace", &c.Namespace},
      {"partition", &c.Partition},  {"datacenter", &c.Datacenter}};
  for (const auto& [key, value] : optional) {
    if (!value->empty())
      row.push_back(Hidden(key, *value));
  }
  return row;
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

LockedConfig lockConfig(Context& ctx, std::string_view writeFailure) {
  Result<config::ConfigLock> lock = config::LockConfig(ctx.dirs);
  if (!lock.ok())
    errorExitf(ctx, writeFailure, lock.error());
  Result<config::Config> read = config::ReadConfig(ctx.dirs);
  if (!read.ok())
    errorExitf(ctx, "Invalid config: %s", read.error());
  return {std::move(lock).value(), std::move(read).value()};
}

// The cluster file for a command that changes it: locked as lockConfig does, or under --preview
// only read, since taking the lock would create the lock file (and the directory).
LockedConfig configForChange(Context& ctx, std::string_view writeFailure) {
  if (!ctx.previewFlag)
    return lockConfig(ctx, writeFailure);
  Result<config::Config> read = config::ReadConfig(ctx.dirs);
  if (!read.ok())
    errorExitf(ctx, "Invalid config: %s", read.error());
  return {config::ConfigLock(), std::move(read).value()};
}

// One entry of the cluster file as messages name it: its place and where it points.
std::string entryText(const config::Config& file, size_t at) {
  const config::Cluster& c = file.Clusters[at];
  return Sprintf("entry %d (address %s, prefix %s)", at + 1,
                 ShowForeign(http::RedactURL(c.Address)), ShowForeign(c.ConfigPrefix));
}

// "Cluster with name NAME not found", then the cluster names NAME may be a slip for.
[[noreturn]] void clusterNotFound(Context& ctx, const config::Config& file,
                                  const std::string& name) {
  std::vector<std::string> names;
  for (const config::Cluster& c : file.Clusters)
    names.push_back(ShowForeign(c.Name));
  std::string suggestions = cli::SuggestionBlock(cli::Suggestions(name, names));
  if (!suggestions.empty())
    suggestions.pop_back();  // errorExitf ends the last line
  errorExitf(ctx, "Cluster with name %s not found%s", name, suggestions);
}

// A KEDO_CLUSTER that names a cluster as the current one of every command in this shell: a
// change of the file's current cluster does not reach them.
void noteClusterVariable(Context& ctx, const std::string& name) {
  const std::string& variable = ctx.env.cluster;
  if (variable.empty())
    return;
  ctx.outWriter->flush();
  *ctx.errWriter << Sprintf(
      "Note: KEDO_CLUSTER=%s still overrides the current cluster in this shell; unset it for "
      "the commands to use %s\n",
      ShowForeign(variable), ShowForeign(name));
}

// What get-clusters and current-cluster say of a KEDO_CLUSTER that names no cluster of the file.
std::string staleVariableText(Context& ctx) {
  return Sprintf("KEDO_CLUSTER names cluster %s, which is not in the cluster file",
                 ShowForeign(staleClusterVariable(ctx)));
}

std::unique_ptr<cli::Command> configImportCmd(Context& ctx) {
  auto cmd = newCommand("import [cluster-file]", "Import cluster-file into the config");
  cmd->Args = cli::ExactArgs(1);
  cmd->DocNotes =
      "### The file\n\n"
      "One cluster entry as the cluster file holds it: `name`, `address`, `config-prefix` and the\n"
      "optional `ca-file`, `client-cert`, `client-key`, `tls-server-name`, `token-file`,\n"
      "`namespace`, `partition` and `datacenter` (see `add-cluster`); other keys are ignored. A\n"
      "`token` key is refused with status 1 and nothing written: a token is never stored in the\n"
      "cluster file, only the name of a file that holds it.";
  cmd->Run = [&ctx](cli::Command&, const cli::Args& args) {
    Result<std::string> text = fs::ReadFile(args[0]);
    if (!text.ok())
      errorExitf(ctx, "Unable to open file: %s", text.error());
    LockedConfig locked = configForChange(ctx, "Unable to write config: %v");
    std::istringstream file(text.value());
    // A name the file holds already is refused: a second entry would leave "which one" to the
    // order of the file, and removing the wrong one would point the name at another Consul.
    Result<config::Cluster> imported = locked.cfg.ImportCluster(file);
    if (!imported.ok())
      errorExitf(ctx, "Unable to import file: %s", imported.error());
    if (ctx.previewFlag) {
      *ctx.outWriter << Sprintf("Would import cluster %s.\n", imported.value().Name);
      ctx.notePreview(Previewed::kWritten);
      return;
    }
    if (Error err = locked.cfg.Write(ctx.dirs))
      errorExitf(ctx, "Unable to write config: %v", err);
    ctx.cfg = std::move(locked.cfg);
    *ctx.outWriter << Sprintf("Import cluster %s.\n", imported.value().Name);
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configUseCmd(Context& ctx) {
  auto cmd = newCommand("use-cluster [NAME]", "Sets the current cluster in the configuration");
  cmd->Args = cli::ExactArgs(1);
  cmd->ValidArgsFunction = withContext(ctx, validConfigArgs);
  cmd->PersistentPreRun = withContext(ctx, validClusters);
  cmd->Run = [&ctx](cli::Command&, const cli::Args& args) {
    LockedConfig locked = configForChange(ctx, "Unable to write config: %v");
    // An unknown name is a failure: a script would go on against the old cluster.
    if (locked.cfg.Entries(args[0]).empty())
      clusterNotFound(ctx, locked.cfg, args[0]);
    refuseDuplicateCluster(ctx, locked.cfg, args[0]);
    if (ctx.previewFlag) {
      *ctx.outWriter << Sprintf("Would switch to cluster %s.\n", args[0]);
      ctx.notePreview(Previewed::kWritten);
      noteClusterVariable(ctx, args[0]);
      return;
    }
    // A failed write is no "not found": the operator would go on against the old cluster.
    if (Error err = locked.cfg.SetCurrentCluster(args[0], ctx.dirs))
      errorExitf(ctx, "Unable to write config: %v", err);
    ctx.cfg = std::move(locked.cfg);
    *ctx.outWriter << Sprintf("Switched to cluster %s.\n", args[0]);
    noteClusterVariable(ctx, args[0]);
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configGetClustersCmd(Context& ctx) {
  auto cmd = newCommand("get-clusters", "Display clusters in the config");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->PersistentPreRun = withContext(ctx, validClusters);
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the clusters are printed as one JSON array in file order, each with its\n"
      "name, Consul address (a password in it shown as `***`), config prefix and whether it is\n"
      "the current cluster:\n\n"
      "```\n"
      "[{\"name\":\"offline\",\"address\":\"localhost:8500\",\"prefix\":\"config\",\"current\":"
      "true}]\n"
      "```\n\n"
      "A cluster's optional keys come after `prefix`, each only when the cluster file sets it:\n"
      "`ca_file`, `client_cert`, `client_key`, `tls_server_name`, `token_file`, `namespace`,\n"
      "`partition` and `datacenter`. A token file is shown by its path; a token never is.";
  withJsonOutput(*cmd);
  showsClusters(*cmd);
  cmd->Run = [&ctx](cli::Command&, const cli::Args&) {
    if (!staleClusterVariable(ctx).empty()) {
      *ctx.errWriter << "Warning: " << staleVariableText(ctx) << "\n";
      ctx.errWriter->flush();
    }
    Rows rows = clusterLines();
    bool found = false;  // of two clusters with the current name, the first is the active one
    for (const config::Cluster& c : ctx.cfg.Clusters) {
      const bool current = !found && c.Name == ctx.cfg.CurrentCluster;
      found = found || current;
      Row row = clusterRow(c, c.Name);
      row.push_back(Hidden("current", current));
      rows.rows.push_back(std::move(row));
    }
    Output().List("", std::move(rows)).Print(ctx);
  };
  return cmd;
}

// The options of add-cluster that become optional keys of the cluster: TLS, credentials and
// datacenter.
struct ClusterFlags {
  std::string caFile, clientCert, clientKey, serverName;
  std::string tokenFile, ns, partition, datacenter;
};

// `path` made absolute against the working directory, so that the cluster file means the same
// file whichever directory kedo runs in later.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/')
    return path;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? path : CleanPath(JoinPath({cwd.string(), path}));
}

std::unique_ptr<cli::Command> configAddClusterCmd(Context& ctx) {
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
      "### Credentials and datacenter\n\n"
      "`--token-file` names a file that holds the cluster's ACL token (stored as an absolute\n"
      "path; the token itself is never stored in the cluster file). It wins over\n"
      "`CONSUL_HTTP_TOKEN` and `CONSUL_HTTP_TOKEN_FILE`, and an empty file means no token.\n"
      "`--namespace` and `--partition` win over `CONSUL_NAMESPACE` and `CONSUL_PARTITION`, and\n"
      "`--datacenter` sends every request of the cluster to that Consul datacenter (`?dc=`). So\n"
      "`--cluster production` switches the credentials with the cluster:\n\n"
      "```\n"
      "kedo config add-cluster production 10.0.0.5:8500 --token-file /etc/kedo/prod.token \\\n"
      "    --datacenter eu-west\n"
      "```\n\n"
      "A token file that its group or others may read is used, but the first request of a run\n"
      "warns about it once. The check of the global record that adds the cluster already uses\n"
      "these keys.\n\n"
      "### The name\n\n"
      "The name is also the cluster's folder in the version cache, so it must be one path\n"
      "segment: not empty, no `/`, not `.` or `..`, and no control characters. `import` checks\n"
      "the name of the file it reads the same way.";
  auto keys = std::make_shared<ClusterFlags>();
  cmd->Flags().StringVarP(&keys->caFile, "ca-file", "", "",
                          "PEM file of the CA that signed Consul's certificate");
  cmd->Flags().StringVarP(&keys->clientCert, "client-cert", "", "",
                          "PEM client certificate shown to Consul");
  cmd->Flags().StringVarP(&keys->clientKey, "client-key", "", "",
                          "PEM key of the client certificate");
  cmd->Flags().StringVarP(&keys->serverName, "tls-server-name", "", "",
                          "name that Consul's certificate carries, when the address differs");
  cmd->Flags().StringVarP(&keys->tokenFile, "token-file", "", "",
                          "file that holds the cluster's ACL token (mode 0600)");
  cmd->Flags().StringVarP(&keys->ns, "namespace", "", "",
                          "Consul namespace of the cluster's requests");
  cmd->Flags().StringVarP(&keys->partition, "partition", "", "",
                          "Consul admin partition of the cluster's requests");
  cmd->Flags().StringVarP(&keys->datacenter, "datacenter", "", "",
                          "Consul datacenter of the cluster's requests");
  // Names, not files: the shell offers nothing for them.
  for (const char* name : {"namespace", "partition", "datacenter"})
    cmd->Flags().Lookup(name)->Completion = noValidArgs;
  cmd->Run = [&ctx, keys](cli::Command&, const cli::Args& args) {
    auto refuseDuplicate = [&](const config::Config& current) {
      for (const config::Cluster& c : current.Clusters) {
        if (c.Name == args[0]) {
          errorExitf(ctx, "Could not add cluster: cluster with name '%v' exists already.", args[0]);
        }
      }
    };
    // The name becomes the cluster's folder of the version cache: it is checked before
    // anything is sent.
    if (Error err = config::CheckClusterName(args[0])) {
      errorExitf(ctx, "Could not add cluster: invalid cluster name %s: %s; %s",
                 config::QuotedClusterName(args[0]), err, config::kClusterNameRule);
    }
    refuseDuplicate(ctx.cfg);
    // The address may hold a password: it is shown only with the password masked.
    if (Error err = consul::CheckAddress(args[1]))
      errorExitf(ctx, "Invalid addr %s: %s", http::RedactURL(args[1]), err);
    config::Cluster cluster{args[0], args[1], args.size() == 3 ? args[2] : "config"};
    cluster.CaFile = absolutePath(keys->caFile);
    cluster.ClientCert = absolutePath(keys->clientCert);
    cluster.ClientKey = absolutePath(keys->clientKey);
    cluster.TlsServerName = keys->serverName;
    cluster.TokenFile = absolutePath(keys->tokenFile);
    cluster.Namespace = keys->ns;
    cluster.Partition = keys->partition;
    cluster.Datacenter = keys->datacenter;
    validClusterAddress(ctx, cluster);
    if (ctx.previewFlag) {
      *ctx.outWriter << Sprintf("Would add cluster %s and make it the current cluster.\n", args[0]);
      ctx.notePreview(Previewed::kWritten);
      return;
    }
    // The gate above talks to Consul; the lock is taken only for the change itself, and the
    // name is checked again against the file as it is now.
    // add-cluster's write failures keep their own "\n" on purpose: with the line end
    // errorExitf adds, an empty line follows the message, as this command has always printed
    // it (remove-cluster and import do not), and its output is kept byte for byte.
    LockedConfig locked = lockConfig(ctx, "Unable to write config: %v\n");
    refuseDuplicate(locked.cfg);
    locked.cfg.AddCluster(cluster);
    locked.cfg.CurrentCluster = cluster.Name;
    if (Error err = locked.cfg.Write(ctx.dirs))
      errorExitf(ctx, "Unable to write config: %v\n", err);  // the empty line is kept, see above
    ctx.cfg = std::move(locked.cfg);
    *ctx.outWriter << "Added cluster.\n";
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configRemoveCmd(Context& ctx) {
  auto cmd = newCommand("remove-cluster [NAME]", "remove cluster");
  cmd->Args = cli::ExactArgs(1);
  cmd->ValidArgsFunction = withContext(ctx, validConfigArgs);
  cmd->PersistentPreRun = withContext(ctx, validClusters);
  cmd->Run = [&ctx](cli::Command&, const cli::Args& args) {
    LockedConfig locked = configForChange(ctx, "Unable to write config: %v");
    config::Config& next = locked.cfg;
    const std::vector<size_t> entries = next.Entries(args[0]);
    if (entries.empty()) {
      errorExitf(ctx, "Could not delete cluster: cluster with name '%v' not exists.", args[0]);
    }
    // Of entries that share the name, every command used the first: the last one goes, so that
    // the name keeps pointing where it did.
    const size_t at = entries.back();
    std::string which;
    if (entries.size() > 1) {
      which = Sprintf("%s, the last of the %d clusters named %s; %s stays", entryText(next, at),
                      entries.size(), ShowForeign(args[0]), entryText(next, entries.front()));
    }
    if (ctx.previewFlag) {
      if (which.empty())
        *ctx.outWriter << Sprintf("Would remove cluster %s.\n", args[0]);
      else
        *ctx.outWriter << Sprintf("Would remove cluster %s: %s.\n", args[0], which);
      ctx.notePreview(Previewed::kWritten);
      return;
    }
    next.Clusters.erase(next.Clusters.begin() + static_cast<std::ptrdiff_t>(at));
    if (Error err = next.Write(ctx.dirs))
      errorExitf(ctx, "Unable to write config: %v", err);
    ctx.cfg = std::move(next);
    *ctx.outWriter << "Removed cluster.\n";
    if (!which.empty())
      *ctx.outWriter << Sprintf("Removed %s.\n", which);
  };
  withoutCluster(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> configCurrentCmd(Context& ctx) {
  auto cmd = newCommand("current-cluster", "Displays the current cluster");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->PersistentPreRun = [&ctx](cli::Command& c, const cli::Args& args) {
    if (!staleClusterVariable(ctx).empty())
      errorExitf(ctx, "%s", staleVariableText(ctx));
    validCurrentCluster(ctx, c, args);
  };
  showsClusters(*cmd);
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the current cluster is printed as one JSON object with the members that\n"
      "`get-clusters -o json` gives it (a password in the address shown as `***`):\n\n"
      "```\n"
      "{\"name\":\"offline\",\"address\":\"localhost:8500\",\"prefix\":\"config\"}\n"
      "```";
  withJsonOutput(*cmd);
  cmd->Run = [&ctx](cli::Command&, const cli::Args&) {
    // The gate has made sure that the current cluster is in the list.
    const config::Cluster active = ctx.cfg.ActiveCluster().value_or(ctx.currentCluster);
    Rows rows = clusterLines();
    rows.rows.push_back(clusterRow(active, ctx.cfg.CurrentCluster));
    Output().List("", std::move(rows)).Single().Print(ctx);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> configCmd(Context& ctx) {
  auto cmd = newCommand("config", "Handle configuration");
  cmd->AddCommand(configImportCmd(ctx));
  cmd->AddCommand(configUseCmd(ctx));
  cmd->AddCommand(configGetClustersCmd(ctx));
  cmd->AddCommand(configAddClusterCmd(ctx));
  cmd->AddCommand(configRemoveCmd(ctx));
  cmd->AddCommand(configCurrentCmd(ctx));
  return cmd;
}

}  // namespace kedo::cmd
