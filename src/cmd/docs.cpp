// The docs command: Markdown reference pages, or manual pages, for every command.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "cli/man.h"
#include "cli/markdown.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "fs/file.h"
#include "service/services.h"
#include "version/version.h"

namespace kedo::cmd {
namespace {

// The options of docs.
struct DocsOptions {
  std::string docPathFlag;
  bool manFlag = false;
};

// The pages' date: SOURCE_DATE_EPOCH when it holds a time (so that packaged pages come out the
// same on every build), else now.
std::time_t pageTime(Context& ctx) {
  std::string_view v = ctx.env.sourceDateEpoch;
  long long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs < 0)
    return std::time(nullptr);
  return static_cast<std::time_t>(secs);
}

using Items = std::vector<std::pair<std::string, std::string>>;

// When a command can end with status 3, and why; empty for the others. Only the commands that
// push a server list to the nodes after writing Consul (or, for push, without writing) can, and
// upstream status, for a node it could not compare.
std::string whenThree(const cli::Command& cmd) {
  const cli::Command* parent = cmd.Parent();
  const std::string up = parent == nullptr ? "" : parent->Name();
  // The service: the parent of `edit` and `apply`, the grandparent of the others.
  const cli::Command* service =
      parent == nullptr || service::IsService(up) ? parent : parent->Parent();
  const std::string again =
      " Standard error names each failed node with its reason and the command that sends the "
      "list again, `kedo " +
      (service == nullptr ? std::string("<service>") : service->Name()) +
      " upstream push <upstream>`.";
  if (up == "upstream" && (cmd.Name() == "add" || cmd.Name() == "pick")) {
    return std::string(
               "The new server list was written to Consul, but its push FAILED on some "
               "nodes.") +
           again;
  }
  if (up == "upstream" && cmd.Name() == "push") {
    return std::string(
               "The push FAILED on some nodes; with `--out-of-sync` also a node whose list "
               "could not be read and compared.") +
           again;
  }
  if (up == "upstream" && cmd.Name() == "status") {
    return "A node FAILED: it could not be asked, answered anything but a 2xx, or holds no "
           "server list where the service keeps it. Its reason stands in the table.";
  }
  if (up == "rollback" && cmd.Name() == "set") {
    return std::string(
               "A version of `upstreams/<upstream>` was written back to Consul, but the "
               "push of its servers FAILED on some nodes.") +
           again;
  }
  if (cmd.Name() == "import" && parent != nullptr && service::IsService(up)) {
    return std::string(
               "The changed documents were written to Consul, but the push of a changed "
               "upstream FAILED on some nodes, or a changed upstream has no servers to push.") +
           again;
  }
  if (cmd.Name() == "edit" && parent != nullptr && service::IsService(up)) {
    return std::string(
               "An edited `upstreams/<upstream>` was written to Consul, but the push of "
               "its servers FAILED on some nodes.") +
           again;
  }
  if (cmd.Name() == "apply" && parent != nullptr && service::IsService(up)) {
    return std::string(
               "An applied `upstreams/<upstream>` was written to Consul, but the push of "
               "its servers FAILED on some nodes.") +
           again;
  }
  return "";
}

// Whether a command ends with status 2 when it finds differences: the diff of a whole document.
bool endsTwoOnDifference(const cli::Command& cmd) {
  const cli::Command* parent = cmd.Parent();
  return cmd.Name() == "diff" && parent != nullptr && service::IsService(parent->Name());
}

cli::ManSection exitStatus(const cli::Command& cmd) {
  cli::ManSection section{"EXIT STATUS", "", {}};
  if (cmd.Parent() == nullptr) {
    section.Items = {
        {"0", "Success, including help, `--version` and a group command without a sub-command."},
        {"1",
         "A failure, with its message on standard error, or a usage error found on the "
         "command line. Nothing is written after the failure."},
        {"2",
         "A difference found: `<service> diff` found differences between the stored document "
         "and the new text, or `upstream status` found a node that holds another server list "
         "than Consul, and none FAILED."},
        {"3",
         "Written to Consul, but not every node took the new server list: `upstream add`, "
         "`pick`, `push`, `edit`, `apply` and `rollback set` of an upstream, and `import` of a "
         "folder that changed upstreams; or `upstream status` found a node FAILED. See their "
         "pages."},
    };
    return section;
  }
  if (!cmd.Runnable()) {
    section.Items = {{"0", "The help of the group was shown."},
                     {"1",
                      "A usage error: a word that names no sub-command, or an unknown "
                      "option."}};
    return section;
  }
  if (endsTwoOnDifference(cmd)) {
    section.Items = {{"0", "The stored document and the new text are equal, or help was shown."},
                     {"1",
                      "A failure, with its message on standard error, or a usage error "
                      "found on the command line."},
                     {"2", "They differ: the diff is on standard output."}};
    return section;
  }
  if (cmd.Name() == "watch" && cmd.Parent() != nullptr &&
      service::IsService(cmd.Parent()->Name())) {
    section.Items = {{"0",
                      "Ended by Ctrl-C, by a closed standard output or after `--count` "
                      "changes; or help."},
                     {"1",
                      "The first read failed, with its message on standard error, or a usage "
                      "error found on the command line. Later failures never end the watch."}};
    return section;
  }
  section.Items = {{"0", "Success, including help."},
                   {"1",
                    "A failure, with its message on standard error, or a usage error "
                    "found on the command line."}};
  const cli::Command* parent = cmd.Parent();
  if (parent != nullptr && parent->Name() == "upstream" && cmd.Name() == "status") {
    section.Items.emplace_back("2",
                               "Some node holds another server list than Consul, and none FAILED.");
  }
  if (std::string three = whenThree(cmd); !three.empty())
    section.Items.emplace_back("3", std::move(three));
  return section;
}

// The variables kedo reads, as the README lists them, with the ones of the platform.
cli::ManSection environment() {
  return {"ENVIRONMENT", "",
          Items{
              {"`KEDO_PREVIEW`, `KEDO_VERBOSE`, `KEDO_ALLDIFF`",
               "Defaults of `--preview`, `--verbose` and `--all-diff`; any value but empty or "
               "`false` (any case) turns them on."},
              {"`KEDO_CONFIG`", "Replaces the per-user configuration directory."},
              {"`KEDO_CACHE`", "Replaces the per-user cache directory."},
              {"`KEDO_CLUSTER`",
               "The cluster of this run instead of the cluster file's current one; `--cluster` "
               "wins over it."},
              {"`KEDO_DEBUG`",
               "Logs every HTTP exchange: appended to the named file when it exists, else "
               "written to standard error."},
              {"`KEDO_CAS`",
               "`true` makes every write a check-and-set against the value read; off by "
               "default."},
              {"`NO_COLOR`",
               "Any non-empty value: no colour sequences in tables, diffs, the debug log or the "
               "progress lines."},
              {"`VISUAL`, `EDITOR`",
               "The editor of `edit`, `VISUAL` first; it may carry arguments, split into words "
               "as a shell would but never run by a shell. Unset: `editor`, else `vi`."},
              {"`TMPDIR`",
               "Not used: `edit` keeps the file being edited in the edit folder "
               "`<cache dir>/kedo/edit`."},
              {"`CONSUL_HTTP_TOKEN`, `CONSUL_HTTP_TOKEN_FILE`, `CONSUL_HTTP_AUTH`, "
               "`CONSUL_HTTP_SSL`, `CONSUL_NAMESPACE`, `CONSUL_PARTITION`",
               "The usual Consul client settings; a cluster's own `token-file`, `namespace` and "
               "`partition` win over them. A token file that its group or others may read is "
               "warned about at the first request."},
              {"`CONSUL_CACERT`, `CONSUL_CAPATH`, `CONSUL_CLIENT_CERT`, `CONSUL_CLIENT_KEY`, "
               "`CONSUL_TLS_SERVER_NAME`, `CONSUL_HTTP_SSL_VERIFY`",
               "TLS of the Consul connection; a cluster's own keys win."},
              {"`SSL_CERT_FILE`, `SSL_CERT_DIR`",
               "Trusted roots of the https requests (Consul, nodes, release downloads) instead "
               "of the system's."},
              {"`HTTP_PROXY`, `http_proxy`, `HTTPS_PROXY`, `https_proxy`, `ALL_PROXY`, "
               "`all_proxy`, `NO_PROXY`, `no_proxy`",
               "Proxies of every request, upper case first; never for this machine's addresses. "
               "`HTTP_PROXY` is ignored when `REQUEST_METHOD` is set."},
              {"`KEDO_RELEASE_URL`", "The release server of `kedo update`, such as a mirror."},
              {"`KEDO_STALL_TIMEOUT`",
               "Seconds a download of `kedo update` may receive nothing before it fails "
               "(default 60); anything but a whole number above 0 is an error."},
              {"`KEDO_UPDATE_MAX_BYTES`",
               "Largest release archive `kedo update` downloads, and largest total it unpacks "
               "to (default 536870912); anything but a whole number above 0 is an error."},
              {"`HOME`",
               "The per-user directories when the variables below are unset: `~/.config` and "
               "`~/.cache`."},
              {"`XDG_CONFIG_HOME`", "The configuration directory when `KEDO_CONFIG` is unset."},
              {"`XDG_CACHE_HOME`", "The cache directory when `KEDO_CACHE` is unset."},
              {"`PATH`",
               "`kedo update` replaces the first `kedo` found on it; the editor of `edit` is "
               "looked up on it."},
              {"`SOURCE_DATE_EPOCH`",
               "The date of the pages that `docs` writes, in seconds since 1970, so that "
               "packaged pages are the same on every build."},
          }};
}

cli::ManSection files() {
  return {"FILES",
          "The configuration directory is `$KEDO_CONFIG`, else `$XDG_CONFIG_HOME`, else "
          "`~/.config`; the cache directory is `$KEDO_CACHE`, else `$XDG_CACHE_HOME`, else "
          "`~/.cache`.",
          Items{
              {"`<config dir>/kedo/config.yaml`",
               "The cluster file: the clusters and the current one, written by the `config` "
               "commands."},
              {"`<config dir>/kedo/config.yaml.lock`",
               "The lock (`flock`) that the `config` commands which change the cluster file "
               "hold from reading it to writing it back."},
              {"`<cache dir>/kedo/cache/<cluster>/<service>/<document>[/<upstream>]/<local time>`",
               "The version cache: the value a document held before each change, after the "
               "command line that replaced it; removed by `kedo clean version`."},
              {"`<cache dir>/kedo/dist`",
               "The downloads of `kedo update`; removed by `kedo clean dist`."},
              {"`<cache dir>/kedo/dist/.update.lock`",
               "The lock that `kedo update` holds while it runs, so that two updates do not "
               "overlap; `--check` shares it."},
          }};
}

// The sections that the command tree does not hold: the exit statuses on every page; the
// environment and the files on kedo(1).
std::vector<cli::ManSection> manSections(const cli::Command& cmd) {
  std::vector<cli::ManSection> out{exitStatus(cmd)};
  if (cmd.Parent() == nullptr) {
    out.push_back(environment());
    out.push_back(files());
  }
  return out;
}

}  // namespace

std::unique_ptr<cli::Command> docsCmd(Context& ctx) {
  auto cmd = newCommand("docs", "gen docs");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  auto opts = std::make_shared<DocsOptions>();
  cmd->Flags().StringVarP(&opts->docPathFlag, "doc-path", "", "./docs",
                          "Path directory where you want generate doc files");
  cmd->Flags().BoolVarP(&opts->manFlag, "man", "", false,
                        "Generate manual pages (section 1) instead of Markdown");
  cmd->Flags().Lookup("doc-path")->Completion = [](cli::Command&, const cli::Args&,
                                                   const std::string&) {
    return cli::Completions{{}, cli::kCompFilterDirs};
  };
  cmd->Run = [opts, &ctx](cli::Command&, const cli::Args&) {
    if (Error err = fs::MkdirAll(opts->docPathFlag, 0755))
      errorExitf(ctx, "Generate docs failed: %s", err);
    Error err;
    if (opts->manFlag) {
      cli::ManHeader header{cli::ManDate(pageTime(ctx)),
                            std::string("kedo ") + version::GitDescribe, "kedo Manual",
                            manSections};
      err = cli::GenManTree(*ctx.root, header, opts->docPathFlag);
    } else {
      err = cli::GenMarkdownTree(*ctx.root, opts->docPathFlag);
    }
    if (err)
      errorExitf(ctx, "Generate docs failed: %s", err);
  };
  withoutCluster(*cmd);
  return cmd;
}

}  // namespace kedo::cmd
