// The reading upstream commands: ls lists the upstreams of a service, get shows one.
#include <string>
#include <vector>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/upstream.h"

namespace kedo::cmd {
namespace {

// What the commands print with -o json (--output json), for their reference pages.
const char* const kUpstreamLsJson =
    "### JSON output\n\n"
    "With `-o json` the names are printed as one JSON array of strings, in the order Consul\n"
    "lists them:\n\n"
    "```\n[\"api/v2\",\"web\"]\n```";
// Builds the two commands that only read: one prints the names found below the service, the other
// decodes one document and prints its settings and servers. Both leave the Consul access and its
// errors to the helpers shared by the group. The output is described once as rows of named values,
// from which the table and the JSON form are both made, so the help texts here have to follow the
// rows.
const char* const kUpstreamGetJson =
    "### JSON output\n\n"
    "With `-o json` the upstream is printed as one JSON object. `enable` is true when the\n"
    "stored member is absent or null; times are in seconds; `servers` are sorted by host:\n\n"
    "```\n"
    "{\"name\":\"web\",\"enable\":true,\"dns\":false,\"try\":3,\"try_timeout\":10,\"timeout\":5,\n"
    " \"read_timeout\":60,\"send_timeout\":60,\"keepalive_size\":64,\"keepalive_timeout\":60,\n"
    " \"pool_size\":128,\"servers\":[{\"fail_timeout\":30,\"host\":\"192.0.2.10\",\"max_fails\":6,"
    "\n"
    " \"port\":5100,\"weight\":1}]}\n"
    "```";

// The settings of `u`: the table shows a try, a timeout and a keepalive in one cell each,
// the JSON every number as a member of its own.
Row settingsRow(const service::Upstream& u) {
  // With a try of 3 and a try timeout of 10 the cell reads "3(10s)"; timeouts of 5, 60 and 60 give
  // "5s:60s:60s". Each Hidden entry stands behind the Shown one whose cell already includes its
  // number, and this order is the member order that kUpstreamGetJson documents.
  return {
      Shown("enable", u.IsEnable(), Sprintf("%t", u.IsEnable())),
      Shown("dns", u.DNS, Sprintf("%t", u.DNS)),
      Shown("try", u.Try, Sprintf("%d(%ds)", u.Try, u.TryTimeout)),
      Hidden("try_timeout", u.TryTimeout),
      Shown("timeout", u.Timeout, Sprintf("%ds:%ds:%ds", u.Timeout, u.ReadTimeout, u.SendTimeout)),
      Hidden("read_timeout", u.ReadTimeout),
      Hidden("send_timeout", u.SendTimeout),
      Shown("keepalive_size", u.KeepaliveSize,
            Sprintf("%d(%ds)", u.KeepaliveSize, u.KeepaliveTimeout)),
      Hidden("keepalive_timeout", u.KeepaliveTimeout),
      Shown("pool_size", u.PoolSize, Sprintf("%d", u.PoolSize))};
}

// The second string of a column has to equal the name of a Shown entry in settingsRow; the Hidden
// entries have no column.
const std::vector<Column> kSettingsColumns = {{"ENABLE", "enable"},
                                              {"DNS", "dns"},
                                              {"TRY", "try"},
                                              {"TIMEOUT", "timeout"},
                                              {"KEEPALIVE", "keepalive_size"},
                                              {"POOL", "pool_size"}};

}  // namespace

std::unique_ptr<cli::Command> upstreamLsCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("ls", "List upstream");
  cmd->Args = cli::ExactArgs(0);
  cmd->DisableFlagsInUseLine = true;
  cmd->DocNotes = kUpstreamLsJson;
  withJsonOutput(*cmd);
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args&) {
    PrintNames(ctx, listUpstreams(ctx, service));
  };
  return cmd;
}

std::unique_ptr<cli::Command> upstreamGetCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("get [Upstream]", "Display upstream info");
  cmd->Args = cli::ExactArgs(1);
  cmd->DocNotes = kUpstreamGetJson;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args&, const std::string&) {
    return cli::Completions{listUpstreams(ctx, service), cli::kCompNoFileComp};
  };
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args& args) {
    // The key check is the inner call, so a name that is refused ends the run before Consul is
    // asked for a document.
    StoredUpstream read = readUpstream(ctx, checkedUpstreamKey(ctx, service, args[0]));
    if (read.err)
      errorExitf(ctx, "Unable Get Upstream: %s", ShowForeign(read.err));
    // Sorts the decoded copy only, as nothing is written back, and has to come before the rows are
    // built because they take the list's order.
    read.doc.Servers.Sort();
    // The calls add their parts in printing order: name, settings, then servers, as in the
    // documented JSON object. The empty colour list leaves the server cells without a colour of
    // their own.
    Output()
        .Fields({Hidden("name", args[0])})
        .Text("\nConfig:\t\n")
        .Fields(settingsRow(read.doc), kSettingsColumns)
        .Text("\nUpstreams:\t\n")
        .List("servers", serverRows(read.doc.Servers, {}))
        .Print(ctx);
  };
  return cmd;
}

}  // namespace kedo::cmd
