// upstream status: whether the nodes of a service serve the server list that Consul holds, read
// with the push's own GET and changing nothing.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/upstream.h"
#include "json/encode.h"
#include "progress/push.h"

namespace kedo::cmd {
namespace {

using service::NodeSync;
using service::SyncState;

// Exit statuses: a node holds another list; a node could not be compared.
constexpr int kExitDiffers = 2;
// Push also ends with 3 when some node failed, so a script can read that number alike from both
// commands.
constexpr int kExitFailed = 3;

// Nothing wraps: each node stands on one line, so that grep shows its whole difference or
// reason.
constexpr int kNoWrap = std::numeric_limits<int>::max();

const char* const kStatusExample =
    "$ kedo tesk upstream status web\n"
    "$ kedo tesk upstream status web --service-host=192.0.2.21\n"
    "$ kedo tesk upstream status web -o json\n";

// The samples are written by hand from what stateText, stateKey, differenceText, summary and
// nodeJson produce, so a change of wording or of a key there has to be made here too.
const char* const kStatusNotes =
    "### Output\n\n"
    "One row per node, in host order, each on one line, then a summary line (the cells are\n"
    "padded with blanks, cut here):\n\n"
    "```\n"
    "     HOST    |  STATE  |                        DIFFERENCE\n"
    "-------------+---------+-----------------------------------------------------------\n"
    "  192.0.2.21 | IN SYNC |\n"
    "  192.0.2.22 | DIFFERS | +192.0.2.10:5100, ~192.0.2.20:5100 weight 5->10\n"
    "  192.0.2.23 | DIFFERS | -192.0.2.99:5100\n"
    "  192.0.2.24 | FAILED  | GET \"http://192.0.2.24:1992/upstream/web\": 404 Not Found\n"
    "4 nodes: 1 in sync, 2 differ, 1 failed\n"
    "```\n\n"
    "`+host:port` is a server Consul holds and the node lacks (a push adds it), `-host:port` one\n"
    "the node holds in excess (a push removes it), `~host:port weight 5->10` an option of a\n"
    "server with the node's value, then Consul's (`weight`, `max_fails`, `fail_timeout`). The\n"
    "order of the servers does not count. A node that cannot be asked, answers anything but a\n"
    "2xx (404 included), or answers a document without a server list where the service keeps it\n"
    "is FAILED, with the reason. The nodes are asked as the push asks them: one GET each, all at\n"
    "once, with the same time limit, no redirect followed, the same memory budget and open-file\n"
    "limit; nothing is sent to them. A node that two instances name is asked once.\n\n"
    "### JSON output\n\n"
    "With `-o json` one JSON object: the nodes in host order with their state (`in_sync`,\n"
    "`differs` or `failed`), the servers missing on the node, those in excess, the changed\n"
    "options, and for a failed node the reason; then the counts:\n\n"
    "```\n"
    "{\"upstream\":\"web\",\"nodes\":[{\"host\":\"192.0.2.22\",\"state\":\"differs\",\n"
    " \"missing\":[\"192.0.2.10:5100\"],\"extra\":[],\"changed\":[{\"server\":\"192.0.2.20:5100\","
    "\n"
    " \"option\":\"weight\",\"node\":5,\"consul\":10}]}],\"in_sync\":0,\"differ\":1,\"failed\":0}\n"
    "```\n\n"
    "### Progress\n\n"
    "On a terminal a look that lasts more than half a second draws the push's progress line on\n"
    "standard error, saying `Comparing:` where a push says `Pushing:`.";

// kFailed leaves the switch for the return below it, so a value that no case names reads FAILED
// too, never as in sync. The two switches that follow are built alike.
const char* stateText(SyncState s) {
  switch (s) {
    case SyncState::kInSync:
      return "IN SYNC";
    case SyncState::kDiffers:
      return "DIFFERS";
    case SyncState::kFailed:
      break;
  }
  return "FAILED";
}

// These spellings are part of the JSON output that scripts read, and the notes above list them;
// they are kept apart from the table's words so that either can change alone.
const char* stateKey(SyncState s) {
  switch (s) {
    case SyncState::kInSync:
      return "in_sync";
    case SyncState::kDiffers:
      return "differs";
    case SyncState::kFailed:
      break;
  }
  return "failed";
}

const std::vector<int>& stateColor(SyncState s) {
  switch (s) {
    case SyncState::kInSync:
      return table::GreenColor;
    case SyncState::kDiffers:
      return table::YellowColor;
    case SyncState::kFailed:
      break;
  }
  return table::RedColor;
}

// The caller must have an object open in the writer. An empty list still gives its key, with [] as
// the value.
void writeStrings(json::Writer& w, const char* key, const std::vector<std::string>& items) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : items)
    w.String(s);
  w.EndArray();
}

// The node as the JSON document lists it, in one piece: a row of one field per member would
// cost a field per member of every node.
RawJson nodeJson(const std::string& host, const NodeSync& sync) {
  json::Writer w;
  w.BeginObject();
  w.Key("host");
  w.String(host);
  w.Key("state");
  w.String(stateKey(sync.State));
  // The three arrays are written whatever the state, so a reader need not test for their keys;
  // only error depends on the state.
  writeStrings(w, "missing", sync.Drift.Missing);
  writeStrings(w, "extra", sync.Drift.Extra);
  w.Key("changed");
  w.BeginArray();
  for (const service::ChangedOption& c : sync.Drift.Changed) {
    w.BeginObject();
    w.Key("server");
    w.String(c.Server);
    w.Key("option");
    w.String(c.Option);
    w.Key("node");
    w.Int(c.Node);
    w.Key("consul");
    w.Int(c.Consul);
    w.EndObject();
  }
  w.EndArray();
  if (sync.State == SyncState::kFailed) {
    w.Key("error");
    w.String(sync.Err.message());
  }
  w.EndObject();
  return {w.Take()};
}

// What a push would do to the node: the servers it adds, removes and changes. Server hosts come
// from the nodes and from Consul: they are shown escaped.
std::string differenceText(const NodeSync& sync) {
  // The reason takes the place of the difference, and the drift of a failed node is not looked at.
  if (sync.State == SyncState::kFailed)
    return ShowForeign(sync.Err);
  std::string out;
  // A node in sync returns the empty string without an allocation; 64 is only a starting size, and
  // longer texts grow past it.
  if (!sync.Drift.InSync())
    out.reserve(64);
  auto add = [&](char mark, const std::string& server) {
    // The text is empty only before the first item, so the comma stands between items across all
    // three loops and never leads or trails.
    if (!out.empty())
      out += ", ";
    out += mark;
    out += ShowForeign(server);
  };
  for (const std::string& s : sync.Drift.Missing)
    add('+', s);
  for (const std::string& s : sync.Drift.Extra)
    add('-', s);
  for (const service::ChangedOption& c : sync.Drift.Changed) {
    add('~', c.Server);
    out += ' ';
    out += c.Option;
    out += ' ';
    out += std::to_string(c.Node);
    out += "->";
    out += std::to_string(c.Consul);
  }
  return out;
}

// The table's cells of the nodes. The difference of a node that shares the answer of the node
// before it is not written again.
class CellMaker {
 public:
  void Make(const std::string& host, const NodeSync& sync, std::vector<table::Cell>& cells) {
    // The test is on the address, not the content: nodes with the same answer can point to one
    // NodeSync. Rows may come in any order and still get the right text, but the NodeSync objects
    // must outlive the maker's use, since a reused address would bring back an old text.
    if (&sync != last_) {
      difference_ = differenceText(sync);
      last_ = &sync;
    }
    // The three cells follow the order of the columns set in showStatus: host, state, difference.
    cells.push_back({ShowForeign(host), {}});
    cells.push_back(table::Colored(stateText(sync.State), stateColor(sync.State)));
    cells.push_back({difference_, {}});
  }

 private:
  // Not owned. Null equals no node's address, so the first call always builds the text.
  const NodeSync* last_ = nullptr;
  std::string difference_;  // that of last_
};

// "4 nodes: 1 in sync, 2 differ, 1 failed".
std::string summary(size_t nodes, size_t inSync, size_t differ, size_t failed) {
  // Only the count 1 changes the words: "1 node: 0 in sync, 1 differs, 0 failed".
  return Sprintf("%d %s: %d in sync, %d %s, %d failed\n", nodes, nodes == 1 ? "node" : "nodes",
                 inSync, differ, differ == 1 ? "differs" : "differ", failed);
}

void showStatus(Context& ctx, const UpstreamOptions& opts, const std::string& service,
                const std::string& name) {
  StoredUpstream stored = readUpstream(ctx, checkedUpstreamKey(ctx, service, name));
  // The empty document is tested first, so a missing upstream is told as not found whatever err
  // holds. Unlike push, a stored upstream without servers is not refused here: the nodes are
  // compared with the empty list.
  if (stored.raw.empty())
    errorExitf(ctx, "Not found upstream %s", name);
  if (stored.err)
    errorExitf(ctx, "Unable get upstream %s: %s", name, ShowForeign(stored.err));
  const ComparedNodes compared = nodesToCompare(ctx, opts, service, name);
  const std::vector<std::string>& nodes = compared.hosts;
  NodeLook look;
  // Without nodes nothing is asked and look stays empty; the run goes on, so that the JSON form
  // still prints its document with zero counts.
  if (!nodes.empty()) {
    look = lookAtNodes(ctx, service, name, nodes, stored.doc.Servers, /*pushDiffering=*/false,
                       progress::kComparing);
  }
  // Indexed by the value of SyncState, which must stay within 0 to 2: a new state needs a larger
  // array. lookAtNodes leaves no null entry in syncs, so each can be dereferenced.
  size_t counts[3] = {0, 0, 0};
  for (const std::shared_ptr<const NodeSync>& sync : look.syncs)
    ++counts[static_cast<size_t>(sync->State)];
  // A row per node, made as it is printed: 10,000 nodes are not held twice over. The table form
  // makes the cells alone, the JSON form the node's object alone.
  Rows rows;
  rows.columns = {{"HOST", "host"}, {"STATE", "state"}, {"DIFFERENCE", "difference"}};
  rows.colWidth = kNoWrap;
  const std::vector<size_t>& order = compared.inHostOrder;
  rows.count = nodes.size();
  // Row i is a place in host order, and order[i] is the index that nodes and look.syncs share:
  // with order {1, 0}, row 0 shows nodes[1] and syncs[1]. Both lambdas hold references to locals,
  // so the rows must be printed before this function returns.
  rows.make = [&nodes, &look, &order](size_t i) {
    Row row;
    row.push_back(Hidden("", nodeJson(nodes[order[i]], *look.syncs[order[i]])));
    return row;
  };
  // Mutable because the maker remembers the last difference from one row to the next.
  rows.makeCells = [&nodes, &look, &order, maker = CellMaker()](
                       size_t i, std::vector<table::Cell>& cells) mutable {
    maker.Make(nodes[order[i]], *look.syncs[order[i]], cells);
  };
  const size_t inSync = counts[static_cast<size_t>(SyncState::kInSync)];
  const size_t differ = counts[static_cast<size_t>(SyncState::kDiffers)];
  const size_t failed = counts[static_cast<size_t>(SyncState::kFailed)];
  Output out;
  out.Fields({Hidden("upstream", name)});
  if (!nodes.empty()) {
    out.List("nodes", std::move(rows), Form::Both);
    out.Text(summary(nodes.size(), inSync, differ, failed));
  } else {
    // The table form shows neither an empty table nor a summary.
    out.List("nodes", std::move(rows), Form::JsonOnly);
  }
  out.Fields({Hidden("in_sync", static_cast<int64_t>(inSync)),
              Hidden("differ", static_cast<int64_t>(differ)),
              Hidden("failed", static_cast<int64_t>(failed))});
  out.Print(ctx);
  // This comes after the print, and the flush puts the message below the output. Having no nodes
  // is not a failure: the function returns without setting an exit status.
  if (nodes.empty()) {
    ctx.outWriter->flush();
    *ctx.errWriter << "Not found nodes for upstream " << ShowForeign(name)
                   << ": nothing compared\n";
    return;
  }
  // Tested before differ, so a failure outranks a difference: 2 differing and 1 failed end with 3.
  // Both exits come after the output is printed.
  if (failed > 0)
    exitWithStatus(ctx, kExitFailed);
  if (differ > 0)
    exitWithStatus(ctx, kExitDiffers);
}

}  // namespace

std::unique_ptr<cli::Command> upstreamStatusCmd(Context& ctx, const std::string& service,
                                                const SharedUpstreamOptions& opts) {
  auto cmd = newCommand("status [Upstream]",
                        "Show which nodes hold the upstream servers stored in Consul");
  cmd->Long =
      "Ask every node of the service (or the --service-host node only) for the upstream it\n"
      "serves and compare its server list with the one stored in Consul, ignoring order.\n"
      "Nothing is changed, on the nodes or in Consul. Each node is IN SYNC, DIFFERS (with what\n"
      "a push would add, remove or change) or FAILED (with the reason). Exit status 2 when a\n"
      "node differs and none failed, 3 when a node failed. `upstream push --out-of-sync` sends\n"
      "the list to the nodes that differ only.";
  cmd->Args = cli::ExactArgs(1);
  cmd->Example = kStatusExample;
  cmd->DocNotes = kStatusNotes;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = upstreamNameCompletion(ctx, service);
  // opts is shared and read only when the command runs, not when it is built. ctx is held by
  // reference and must outlive the command; args[0] exists because ExactArgs(1) is set above.
  cmd->Run = [service, opts, &ctx](cli::Command&, const cli::Args& args) {
    showStatus(ctx, *opts, service, args[0]);
  };
  return cmd;
}

}  // namespace kedo::cmd
