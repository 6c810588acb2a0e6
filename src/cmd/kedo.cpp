// Start-up: the global options, the command tree, onInit and the exit convention.
#include "cmd/kedo.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/terminal.h"
#include "cache/cache.h"
#include "cli/completion.h"
#include "cmd/commands.h"
#include "config/user.h"
#include "consul/client.h"
#include "fs/file.h"
#include "service/services.h"
#include "version/version.h"

namespace kedo::cmd {

namespace {

// The annotation of a command that prints one JSON document under -o json.
constexpr const char* kJsonOutput = "json-output";
constexpr const char* kWithoutCluster = "without-cluster";
constexpr const char* kShowsClusters = "shows-clusters";
// Set only by tests: the time limit of every request in milliseconds instead of 10 s, so that a
// test of an answer that comes too late need not wait 10 s.
constexpr const char* kTestTimeoutVariable = "KEDO_TEST_REQUEST_TIMEOUT_MS";

// The time limit of every request: 10 s, or what a test sets.
std::chrono::milliseconds requestTimeout(Context& ctx) {
  return std::chrono::milliseconds(positiveSetting(ctx, ctx.env.testRequestTimeoutMs,
                                                   kTestTimeoutVariable, "milliseconds",
                                                   consul::kRequestTimeout.count()));
}

// Set only by tests: the bytes the node answers of a push may hold at once, in place of the
// default budget, so that a test can make nodes wait for room with small documents.
constexpr const char* kPushBudgetVariable = "KEDO_TEST_PUSH_MEMORY_BUDGET";

// The node answer budget of this run: the default, or the test setting.
size_t readNodeAnswerBudget(Context& ctx) {
  return static_cast<size_t>(positiveSetting(ctx, ctx.env.testPushMemoryBudget, kPushBudgetVariable,
                                             "bytes", static_cast<int64_t>(http::kAnswerBudget)));
}

void onInit(Context& ctx) {
  Result<config::Config> read = config::ReadConfig(ctx.dirs);
  if (!read.ok())
    errorExitf(ctx, "Invalid config: %s", read.error());
  ctx.cfg = std::move(read).value();
  // A test setting that is not a size stops every run at once, not a push half way.
  ctx.answerBudget = readNodeAnswerBudget(ctx);
  // The cluster chosen for this run replaces the current one in memory only: commands that
  // change the file read it again and write what they read.
  // An unknown name is refused by the command itself before it runs (see
  // refuseUnknownCluster), so that the commands that need no cluster still work with it.
  const std::string chosen = !ctx.clusterFlag.empty() ? ctx.clusterFlag : ctx.env.cluster;
  if (!chosen.empty()) {
    if (std::none_of(ctx.cfg.Clusters.begin(), ctx.cfg.Clusters.end(),
                     [&](const config::Cluster& c) { return c.Name == chosen; })) {
      ctx.unknownCluster = chosen;
      ctx.unknownFromVariable = ctx.clusterFlag.empty();
    } else {
      ctx.cfg.CurrentCluster = chosen;
    }
  }
  std::optional<config::Cluster> active = ctx.cfg.ActiveCluster();
  ctx.currentCluster = active ? *active : config::Config::DefaultCluster();
  Result<std::unique_ptr<consul::Client>> client =
      consul::Client::NewClient(ctx.currentCluster, clientOptions(ctx));
  if (!client.ok())
    errorExitf(ctx, "Invalid config: %s", client.error());
  ctx.currentClient = std::move(client).value();
  for (const std::string& warning : ctx.currentClient->Warnings())
    *ctx.errWriter << warning << '\n';
}

std::unique_ptr<cli::Command> newRootCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "kedo";
  cmd->Short = "Storage Command Line utility for cluster management";
  cmd->DisableAutoGenTag = true;
  cmd->DocNotes =
      "### Output format and colours\n\n"
      "`-o json` (`--output json`, default `table`): the reading commands (`config get-clusters`\n"
      "and `current-cluster`, `<service> ls`, `upstream ls` and `get`, `limit ... get`, `block "
      "ls`\n"
      "and `get`, `rollback ls`) print one JSON document on standard output instead of their\n"
      "tables, `upstream add`, `pick` and `push`, and `apply` of an upstream, print their\n"
      "push result as JSON, and `watch`, which runs until stopped, prints one JSON object per\n"
      "line. Each command's page shows its document. Every other command refuses `-o json` as a\n"
      "usage error, and any value but `table` or `json` is one too.\n\n"
      "### The cluster of one command\n\n"
      "`--cluster NAME`, or the variable `KEDO_CLUSTER=NAME`, runs this one command against the\n"
      "cluster `NAME` of the cluster file instead of its current cluster; the option wins over\n"
      "the variable. The cluster file is not changed, and `config current-cluster` prints the\n"
      "cluster in effect. A name that is not in the cluster file ends the command with\n"
      "\"Cluster with name NAME not found\" and exit status 1 before any request; the\n"
      "commands that need no cluster (`config add-cluster`, `use-cluster`, `remove-cluster`,\n"
      "`import`, `clean`, `docs`, `completion`, `update`) run as usual. When the name comes from\n"
      "`KEDO_CLUSTER`, `config get-clusters` still lists the clusters, with a warning on standard\n"
      "error, and `config current-cluster` says what is wrong with the variable and ends with\n"
      "status 1.\n\n"
      "### Preview\n\n"
      "`-p`/`--preview` (or `KEDO_PREVIEW`) changes nothing: every check is made as without it,\n"
      "and a failure ends the same way; then the command shows what it would do. A command that\n"
      "would write ends with one more line on standard error, \"Preview: nothing was written.\",\n"
      "or \"Preview: nothing was written or pushed.\" when it would also push to the nodes.\n\n"
      "### TLS\n\n"
      "The https requests (Consul, the nodes, the release downloads) trust the roots in\n"
      "`SSL_CERT_FILE` and `SSL_CERT_DIR` when set, instead of the system's. The Consul\n"
      "connection also honours `CONSUL_CACERT`, `CONSUL_CAPATH`, `CONSUL_CLIENT_CERT`,\n"
      "`CONSUL_CLIENT_KEY`, `CONSUL_TLS_SERVER_NAME` and `CONSUL_HTTP_SSL_VERIFY=false` (which\n"
      "prints a warning on every run); the cluster's own `ca-file`, `client-cert`, `client-key`\n"
      "and `tls-server-name` (see `config add-cluster`) win over them. A client key that its\n"
      "group or others may read is used, but the first TLS request of a run warns about it "
      "once.\n\n"
      "### Credentials and datacenter\n\n"
      "The ACL token comes from `CONSUL_HTTP_TOKEN` or `CONSUL_HTTP_TOKEN_FILE`, the namespace\n"
      "and partition from `CONSUL_NAMESPACE` and `CONSUL_PARTITION`; the cluster's own\n"
      "`token-file`, `namespace` and `partition` (see `config add-cluster`) win over them, so\n"
      "that `--cluster` switches the credentials with the cluster. The cluster's `datacenter`\n"
      "goes with every Consul request as `?dc=`. The cluster file never holds a token. A token\n"
      "file that its group or others may read is used, but the first request of a run warns\n"
      "about it once.\n\n"
      "With `NO_COLOR` set to a non-empty value no colour sequences are written: tables, diffs,\n"
      "the debug log and the progress line are plain.";
  cmd->Version = Sprintf("%s (%s), runtime:%s/%s %s", version::GitDescribe, version::GitCommit,
                         version::OsName(), version::ArchName(), version::Runtime());
  cmd->PersistentPreRun = [&ctx](cli::Command& c, const cli::Args&) {
    ctx.outWriter = &c.OutOrStdout();
    ctx.errWriter = &c.ErrOrStderr();
  };
  return cmd;
}

// The top-level commands a run builds. A run whose first word names a top-level command gets
// that command's subtree alone, and `--version` alone gets none: building the others would touch
// code and heap pages all over the binary, which is most of the start-up time of a command that
// needs no network, and nothing in such a run reads them. Help, completion requests, `docs`
// (which walks every page) and anything not recognised here get the whole tree, so that only the
// cost changes.
struct Subtrees {
  bool all = true;
  std::string only;  // when not all: the one top-level command built, or none when empty

  bool wants(std::string_view name) const { return all || only == name; }
};

Subtrees subtreesFor(const cli::Args& args) {
  if (args.size() == 1 && args[0] == "--version")
    return {false, ""};
  if (args.empty())
    return {};
  for (std::string_view name : {"clean", "completion", "config", "update"}) {
    if (args[0] == name)
      return {false, args[0]};
  }
  if (service::IsService(args[0]))
    return {false, args[0]};
  return {};
}

// Creates the download directory of self-update; a failure is ignored. A run of `clean dist`
// creates only its parents: the directory itself would be removed again at once, and making and
// removing a directory costs more than the rest of the run. What is left on disk is the same.
void makeDownloadDir(Context& ctx, const cli::Args& args) {
  Result<std::string> base = config::UserCacheDir(ctx.dirs);
  if (!base.ok())
    return;
  // Under a preview from the environment nothing is removed, so the directory is made as usual.
  const bool cleanDist =
      args.size() == 2 && args[0] == "clean" && args[1] == "dist" && !ctx.env.preview;
  (void)fs::MkdirAll(
      cleanDist ? JoinPath({base.value(), "kedo"}) : JoinPath({base.value(), "kedo", "dist"}),
      0755);
}

// Gives every command that has no JSON document a rule that refuses -o json as a usage error,
// ahead of its own argument rule: a script must never parse a table it took for JSON.
void refuseJsonWithoutShape(Context& ctx, cli::Command& cmd) {
  for (const auto& child : cmd.Commands())
    refuseJsonWithoutShape(ctx, *child);
  if (!cmd.Runnable() || cmd.Hidden || cmd.Annotations.count(kJsonOutput) != 0)
    return;
  cmd.Args = [own = std::move(cmd.Args), &ctx](cli::Command& c, const cli::Args& args) {
    if (ctx.jsonOutput())
      return Error(Sprintf("output \"json\" is not available for %q: it prints no JSON document",
                           c.CommandPath()));
    return own ? own(c, args) : Error();
  };
}

// Ends a command that works on a cluster when the cluster chosen for this run is not in the
// cluster file, before the command sends anything. Commands that keep the cluster list or touch
// no cluster run as usual: an operator who exported KEDO_CLUSTER for a cluster still to be added
// must be able to add it.
void refuseUnknownCluster(Context& ctx, cli::Command& cmd) {
  for (const auto& child : cmd.Commands())
    refuseUnknownCluster(ctx, *child);
  if (!cmd.Runnable() || cmd.Annotations.count(kWithoutCluster) != 0)
    return;
  cmd.Args = [own = std::move(cmd.Args), &ctx](cli::Command& c, const cli::Args& args) {
    const bool shown = ctx.unknownFromVariable && c.Annotations.count(kShowsClusters) != 0;
    if (!ctx.unknownCluster.empty() && !shown)
      errorExitf(ctx, "Cluster with name %s not found", ctx.unknownCluster);
    return own ? own(c, args) : Error();
  };
}

// True when the command line asks for -o json, in any of its forms, the last one winning. The
// parser stops at the first bad word, so a usage error can come before it has read the option.
bool asksForJson(const cli::Args& args) {
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--")
      break;
    std::string_view value;
    if (a == "-o" || a == "--output") {
      if (i + 1 == args.size())
        break;
      value = args[++i];
    } else if (a.starts_with("--output=")) {
      value = std::string_view(a).substr(9);
    } else if (a.starts_with("-o=")) {
      value = std::string_view(a).substr(3);
    } else if (a.starts_with("-o")) {
      value = std::string_view(a).substr(2);
    } else {
      continue;
    }
    json = value == "json";
  }
  return json;
}

}  // namespace

void showsClusters(cli::Command& cmd) {
  cmd.Annotations[kShowsClusters] = "true";
}

const std::string& staleClusterVariable(const Context& ctx) {
  static const std::string none;
  return ctx.unknownFromVariable ? ctx.unknownCluster : none;
}

void withoutCluster(cli::Command& cmd) {
  cmd.Annotations[kWithoutCluster] = "true";
}

void withJsonOutput(cli::Command& cmd) {
  cmd.Annotations[kJsonOutput] = "true";
}

consul::ClientOptions clientOptions(Context& ctx) {
  consul::ClientOptions options;
  options.commandLine = ctx.commandLine;
  options.timeout = requestTimeout(ctx);
  consul::ConsulVariables& vars = options.variables;
  vars.httpAddr = ctx.env.consulHttpAddr;
  vars.httpSsl = ctx.env.consulHttpSsl;
  vars.httpSslVerify = ctx.env.consulHttpSslVerify;
  vars.httpToken = ctx.env.consulHttpToken;
  vars.httpTokenFile = ctx.env.consulHttpTokenFile;
  vars.httpAuth = ctx.env.consulHttpAuth;
  vars.ns = ctx.env.consulNamespace;
  vars.partition = ctx.env.consulPartition;
  vars.caCert = ctx.env.consulCaCert;
  vars.caPath = ctx.env.consulCaPath;
  vars.clientCert = ctx.env.consulClientCert;
  vars.clientKey = ctx.env.consulClientKey;
  vars.tlsServerName = ctx.env.consulTlsServerName;
  options.debug = ctx.env.debug;
  options.checkAndSet = ctx.env.cas;
  options.color = !ctx.env.noColor;
  options.dirs = ctx.dirs;
  options.proxies = std::make_shared<const http::ProxyEnvironment>(ctx.env.proxies);
  options.machineRoots = {ctx.env.sslCertFile, ctx.env.sslCertDir};
  // Completion output goes to the shell, which shows standard error over the command line
  // being typed.
  if (!ctx.completing) {
    options.notice = [&ctx](const std::string& message) {
      // The warnings about a key's or a token file's mode name the file: one is enough per run.
      if (message.starts_with("Warning: ") && !ctx.fileWarningsShown.insert(message).second)
        return;
      ctx.outWriter->flush();
      *ctx.errWriter << message << '\n';
      ctx.errWriter->flush();
    };
  }
  const std::string& idle = ctx.env.testConsulIdleLimitMs;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), ms);
  if (!idle.empty() && ec == std::errc() && end == idle.data() + idle.size() && ms >= 0)
    options.keptIdleLimit = std::chrono::milliseconds(ms);
  return options;
}

consul::ClientOptions clientOptionsForOtherCluster(Context& ctx) {
  consul::ClientOptions options = clientOptions(ctx);
  consul::ConsulVariables& vars = options.variables;
  vars.httpToken.clear();
  vars.httpTokenFile.clear();
  vars.httpAuth.clear();
  vars.ns.clear();
  vars.partition.clear();
  return options;
}

int64_t positiveSetting(Context& ctx, const std::string& v, const char* variable, const char* unit,
                        int64_t fallback) {
  if (v.empty())
    return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0)
    errorExitf(ctx, "invalid %s %q: expected a whole number of %s above 0", variable,
               ShowForeign(v, 100), unit);
  return n;
}

std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(short_);
  return cmd;
}

void exitWithMessage(const Context& ctx, const std::string& message) {
  ctx.outWriter->flush();
  *ctx.errWriter << message << '\n';
  ctx.errWriter->flush();
  std::exit(1);
}

namespace {

// The line that says what a run under --preview left alone, once its output is printed.
void notePreviewed(const Context& ctx) {
  ctx.outWriter->flush();
  if (ctx.previewed) {
    *ctx.errWriter << (*ctx.previewed == Previewed::kPushed
                           ? "Preview: nothing was written or pushed.\n"
                           : "Preview: nothing was written.\n");
  }
  ctx.errWriter->flush();
}

}  // namespace

void exitWithStatus(const Context& ctx, int status) {
  notePreviewed(ctx);
  std::exit(status);
}

int Execute(int argc, char** argv) {
  // The run's context stays until the process ends, reachable from here: a command that ends the
  // process with std::exit leaves it as it is, and tearing down every command of the tree with
  // its flags and closures would cost about as much as building it.
  static Context* const context = new Context();
  context->env = Environment::FromProcess();
  return Run(*context, cli::Args(argv + 1, argv + argc));
}

int Run(Context& ctx, const cli::Args& args) {
  ctx.dirs = {ctx.env.configDir, ctx.env.cacheDir, ctx.env.xdgConfigHome, ctx.env.xdgCacheHome,
              ctx.env.home};
  ctx.commandLine = cache::CommandLine(args);
  // The completion scripts put the request command first.
  ctx.completing =
      !args.empty() && (args[0] == cli::kCompleteCmdName || args[0] == cli::kCompleteNoDescCmdName);

  std::unique_ptr<cli::Command> rootCmd = newRootCmd(ctx);
  ctx.root = rootCmd.get();
  // The streams of the context, std::cout and std::cerr unless a test gave its own.
  rootCmd->SetOut(ctx.outWriter);
  rootCmd->SetErr(ctx.errWriter);

  // The tree, in the documented order of assembly.
  const Subtrees build = subtreesFor(args);
  std::unique_ptr<cli::Command> block =
      build.wants(service::BlockService()) ? blockCmd(ctx) : nullptr;
  if (build.wants("clean"))
    rootCmd->AddCommand(cleanCmd(ctx));
  rootCmd->PersistentFlags().BoolVarP(&ctx.previewFlag, "preview", "p", ctx.env.preview,
                                      "preview change");
  rootCmd->PersistentFlags().BoolVarP(&ctx.verboseFlag, "verbose", "v", ctx.env.verbose, "verbose");
  rootCmd->PersistentFlags().BoolVarP(&ctx.allDiffFlag, "all-diff", "a", ctx.env.allDiff,
                                      "all diff");
  // Hidden from help so that the help texts stay as they were; the reference pages describe it.
  rootCmd->PersistentFlags().StringVarP(&ctx.outputFlag, "output", "o", "table",
                                        "output format: table or json");
  rootCmd->PersistentFlags().Lookup("output")->Choices = {"table", "json"};
  rootCmd->PersistentFlags().MarkHidden("output");
  rootCmd->PersistentFlags().Lookup("output")->InManual = true;
  // Hidden from help as well; the reference pages describe it, and kedo(1) lists both.
  rootCmd->PersistentFlags().StringVarP(&ctx.clusterFlag, "cluster", "", "",
                                        "cluster for this command instead of the current one");
  rootCmd->PersistentFlags().Lookup("cluster")->Completion = withContext(ctx, validClusterNames);
  rootCmd->PersistentFlags().MarkHidden("cluster");
  rootCmd->PersistentFlags().Lookup("cluster")->InManual = true;
  rootCmd->OnInitialize([&ctx] { onInit(ctx); });
  if (build.wants("completion"))
    rootCmd->AddCommand(completionCmd(ctx));
  if (build.wants("config"))
    rootCmd->AddCommand(configCmd(ctx));
  if (build.wants("docs"))
    rootCmd->AddCommand(docsCmd(ctx));
  for (const service::ServiceInfo& service : service::SERVICES) {
    if (!build.wants(service.Name))
      continue;
    std::unique_ptr<cli::Command> s = serviceCmd(ctx, std::string(service.Name));
    if (service.HasBlocks)
      s->AddCommand(std::move(block));
    rootCmd->AddCommand(std::move(s));
  }
  if (build.wants("update"))
    rootCmd->AddCommand(updateCmd(ctx));
  makeDownloadDir(ctx, args);
  rootCmd->InitDefaults();
  refuseJsonWithoutShape(ctx, *rootCmd);
  refuseUnknownCluster(ctx, *rootCmd);

  Error err = rootCmd->Execute(args);
  ctx.tree = std::move(rootCmd);
  if (err) {
    // Standard output on purpose, not errWriter: the framework has already written "Error:"
    // and the usage on standard error, and scripts read the bare message from standard output.
    // std::cout rather than outWriter, since a failure in parsing may come before the pre-run
    // hook set outWriter. Under -o json standard output carries JSON only, so the message
    // stays on standard error alone.
    if (!ctx.jsonOutput() && !asksForJson(args)) {
      std::cout << err.message() << '\n';
      std::cout.flush();
    }
    return 1;
  }
  notePreviewed(ctx);
  return 0;
}

}  // namespace kedo::cmd
