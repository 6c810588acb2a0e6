// End-to-end tests of upstream status (which nodes hold the server list Consul holds, asked
// with the push's own GET and changing nothing) and of upstream push --out-of-sync (a PUT only to
// the nodes that differ, made of the same answer).
#include <array>
#include <cstdlib>

#include "e2e/tesk_nodes_fixture.h"
#include "http/fanout_server.h"

namespace kedo::e2e {
namespace {

using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Args = std::vector<std::string>;

const char* const kKey = "config/tesk/upstreams/web";

// Two servers as Consul holds them, and the members of a document that the comparison leaves
// alone.
const char* const kWeb =
    R"({"servers": [)"
    R"({"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5100, "weight": 1}, )"
    R"({"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, "weight": 5}], )"
    R"("try": 3})";

const char* const kA =
    R"({"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5100,"weight":1})";
const char* const kB =
    R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5})";
// The same two the other way round: only the order differs.
const std::string kReversed = std::string("[") + kB + "," + kA + "]";
// The servers of kWeb in host order, as a push sends them.
const std::string kSorted = std::string("[") + kA + "," + kB + "]";

// A node of each way of differing from kWeb.
const std::string kLacksB = std::string("[") + kA + "]";
const std::string kHasMore =
    std::string("[") + kA + "," + kB +
    R"(,{"fail_timeout":30,"host":"192.0.2.30","max_fails":6,"port":5100,"weight":1}])";
const std::string kOptionsChanged =
    std::string("[") + kB +
    R"(,{"fail_timeout":30,"host":"192.0.2.10","max_fails":3,"port":5100,"weight":2}])";

std::string colored(const std::string& state) {
  const char* code = state == "IN SYNC" ? "1;32" : state == "DIFFERS" ? "1;33" : "1;31";
  return std::string("\x1b[") + code + "m" + state + "\x1b[0m";
}

// `text` centred in `width` columns, as the table heads its columns.
std::string centred(const std::string& text, size_t width) {
  const size_t pad = width - text.size();
  return std::string(pad / 2, ' ') + text + std::string(pad - pad / 2, ' ');
}

std::string padded(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// The status table: one row of host, state and difference per node, then the summary line.
std::string stateTable(const std::vector<std::array<std::string, 3>>& rows,
                       const std::string& summary) {
  size_t w[3] = {4, 5, 10};
  for (const auto& r : rows) {
    for (size_t i = 0; i < 3; ++i)
      w[i] = std::max(w[i], r[i].size());
  }
  std::string out = "  " + centred("HOST", w[0]) + " |" + " " + centred("STATE", w[1]) + " | " +
                    centred("DIFFERENCE", w[2]) + "  \n" + std::string(w[0] + 3, '-') + "+" +
                    std::string(w[1] + 2, '-') + "+" + std::string(w[2] + 3, '-') + "\n";
  for (const auto& r : rows) {
    out += "  " + padded(r[0], w[0]) + " | " + colored(r[1]) +
           std::string(w[1] - r[1].size(), ' ') + " | " + padded(r[2], w[2]) + "  \n";
  }
  return out + summary + "\n";
}

// The push status table of one node.
std::string oneNodePush(const std::string& host, bool ok) {
  return "\nUpdate Servers:\t\n  " + centred("HOST", host.size()) + " | STATUS  \n" +
         std::string(host.size() + 3, '-') + "+---------\n  " + host + " | " +
         (ok ? "\x1b[1;32mOK\x1b[0m     " : "\x1b[1;31mFAILED\x1b[0m ") + " \n";
}

std::string getFailure(const std::string& host, const std::string& what) {
  return "GET \"http://" + host + ":1992/upstream/web\": " + what;
}

// What each request a node received was: "GET /upstream/web", ...
std::vector<std::string> received(const FakeNode& node) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : node.Requests())
    out.push_back(r.method + " " + r.path);
  return out;
}

const std::vector<std::string> kOneGet = {"GET /upstream/web"};
const std::vector<std::string> kGetThenPut = {"GET /upstream/web", "PUT /upstream/web"};

class StatusTest : public TeskNodesTest {
 protected:
  // `n` tesk nodes that hold kWeb's servers in the other order (in sync); kWeb stored.
  void start(int n) { startTesk(n, "web", kReversed, kWeb); }

  // The address `n` of this test's block, as the nodes of start() are numbered.
  std::string address(int n) const {
    return hosts_[0].substr(0, hosts_[0].rfind('.') + 1) + std::to_string(n);
  }

  // A cluster whose global record names `hosts` as tesk's nodes, kWeb stored.
  void cluster(const std::vector<std::string>& hosts) {
    std::string list;
    for (const std::string& h : hosts)
      list += (list.empty() ? "\"" : ", \"") + h + "\"";
    startCluster(R"({"enable": true, "services": {"tesk": [)" + list + "]}}");
    consul_->Put(kKey, kWeb);
  }
};

// Every way a node can stand in one table, in host order: in sync (the order of its servers does
// not count), lacking a server, holding one more, holding other options, answering 404, holding
// no server list, not answering in time, refusing the connection, and redirecting elsewhere.
// Each node got one GET and nothing else; the place a redirect points to got nothing.
TEST_F(StatusTest, EveryKindOfNodeInOneTableInHostOrder) {
  start(7);
  ASSERT_TRUE(nodes_[1]->Drift("web", kLacksB));
  ASSERT_TRUE(nodes_[2]->Drift("web", kHasMore));
  ASSERT_TRUE(nodes_[3]->Drift("web", kOptionsChanged));
  nodes_[4]->FailWith(404, "upstream web not found");
  nodes_[5]->SetUpstream("web", R"({"version": 1})");
  nodes_[6]->Hang(kPastShortLimit);
  // Node 8 refuses: nothing listens there. Node 9 redirects to node 10, which holds the list.
  FakeNode elsewhere(address(10), kTeskPort);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  elsewhere.SetUpstream("web", FakeNode::NodeDocument("web", kSorted));
  http::ScriptedNode::Setup setup;
  setup.host = address(9);
  setup.port = kTeskPort;
  setup.location = "http://" + address(10) + ":1992/upstream/web";
  http::ScriptedNode redirecting("2", setup);
  ASSERT_TRUE(redirecting.ok());
  // The record lists them out of order.
  std::vector<std::string> record = {address(9), address(8)};
  record.insert(record.end(), hosts_.rbegin(), hosts_.rend());
  cluster(record);

  const std::string table = stateTable(
      {{address(1), "IN SYNC", ""},
       {address(2), "DIFFERS", "+192.0.2.20:5100"},
       {address(3), "DIFFERS", "-192.0.2.30:5100"},
       {address(4), "DIFFERS", "~192.0.2.10:5100 weight 2->1, ~192.0.2.10:5100 max_fails 3->6"},
       {address(5), "FAILED", getFailure(address(5), "404 Not Found")},
       {address(6), "FAILED", "no server list at cluster.0.servers"},
       {address(7), "FAILED",
        "Get \"http://" + address(7) +
            ":1992/upstream/web\": timed out after 2000 ms waiting "
            "for the answer"},
       {address(8), "FAILED",
        "Get \"http://" + address(8) + ":1992/upstream/web\": connection refused"},
       {address(9), "FAILED",
        getFailure(address(9), "302 Found, redirect to " + setup.location + " not followed")}},
      "9 nodes: 1 in sync, 3 differ, 5 failed");
  const uint64_t index = consul_->Index();
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "web"}, kShortRequestLimit), table, "", 3);

  for (size_t i = 0; i < nodes_.size(); ++i)
    EXPECT_EQ(received(*nodes_[i]), kOneGet) << hosts_[i];
  EXPECT_EQ(redirecting.requests(), std::vector<std::string>{"1 GET /upstream/web HTTP/1.1"});
  EXPECT_TRUE(elsewhere.Requests().empty());
  // Nothing changed anywhere.
  EXPECT_EQ(*nodes_[1]->Upstream("web"), FakeNode::NodeDocument("web", kLacksB));
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(consul_->Index(), index);
}

// The JSON document of a table of each state: the nodes in host order, each with its missing and
// extra servers and changed options (empty lists when none) and, when FAILED, the reason.
TEST_F(StatusTest, JsonHoldsTheSameNodesAndCounts) {
  start(4);
  ASSERT_TRUE(nodes_[1]->Drift("web", kHasMore));
  ASSERT_TRUE(nodes_[2]->Drift("web", R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,)"
                                      R"("port":5100,"weight":7}])"));
  nodes_[3]->FailWith(500, "boom");
  auto node = [](const std::string& host, const std::string& state, const std::string& rest) {
    return R"({"host":")" + host + R"(","state":")" + state + "\"," + rest + "}";
  };
  const std::string none = R"("missing":[],"extra":[],"changed":[])";
  const std::string want =
      R"({"upstream":"web","nodes":[)" + node(hosts_[0], "in_sync", none) + "," +
      node(hosts_[1], "differs", R"("missing":[],"extra":["192.0.2.30:5100"],"changed":[])") + "," +
      node(hosts_[2], "differs",
           R"("missing":["192.0.2.20:5100"],"extra":[],"changed":[{"server":"192.0.2.10:5100",)"
           R"("option":"weight","node":7,"consul":1}])") +
      "," +
      node(hosts_[3], "failed",
           none + R"(,"error":"GET \"http://)" + hosts_[3] +
               R"(:1992/upstream/web\": 500 Internal Server Error")") +
      R"(],"in_sync":1,"differ":2,"failed":1})"
      "\n";
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "web", "-o", "json"}), want, "", 3);
}

// 0 when every node holds Consul's list, 2 when one differs and none failed, 3 when one failed,
// whatever the others; --service-host asks that node only.
TEST_F(StatusTest, ExitStatusFollowsTheWorstNode) {
  start(3);
  ASSERT_TRUE(nodes_[1]->Drift("web", kLacksB));
  nodes_[2]->FailWith(503, "busy");
  struct Case {
    const char* name;
    Args extra;
    std::vector<std::array<std::string, 3>> rows;
    std::string summary;
    int status;
  } cases[] = {
      {"in sync",
       {"--service-host", hosts_[0]},
       {{hosts_[0], "IN SYNC", ""}},
       "1 node: 1 in sync, 0 differ, 0 failed",
       0},
      {"differs",
       {"--service-host", hosts_[1]},
       {{hosts_[1], "DIFFERS", "+192.0.2.20:5100"}},
       "1 node: 0 in sync, 1 differs, 0 failed",
       2},
      {"failed",
       {"--service-host", hosts_[2]},
       {{hosts_[2], "FAILED", getFailure(hosts_[2], "503 Service Unavailable")}},
       "1 node: 0 in sync, 0 differ, 1 failed",
       3},
      {"all",
       {},
       {{hosts_[0], "IN SYNC", ""},
        {hosts_[1], "DIFFERS", "+192.0.2.20:5100"},
        {hosts_[2], "FAILED", getFailure(hosts_[2], "503 Service Unavailable")}},
       "3 nodes: 1 in sync, 1 differs, 1 failed",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& n : nodes_)
      n->ClearRequests();
    Args args = {"tesk", "upstream", "status", "web"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_RUN(kedo(args), stateTable(c.rows, c.summary), "", c.status);
    EXPECT_EQ(nodeRequests(), c.rows.size());
  }
  nodes_[2]->ClearFaults();
  EXPECT_EQ(kedo({"tesk", "upstream", "status", "web"}).status, 2);
  ASSERT_TRUE(nodes_[1]->Drift("web", kSorted));
  EXPECT_RUN(
      kedo({"tesk", "upstream", "status", "web"}),
      stateTable(
          {{hosts_[0], "IN SYNC", ""}, {hosts_[1], "IN SYNC", ""}, {hosts_[2], "IN SYNC", ""}},
          "3 nodes: 3 in sync, 0 differ, 0 failed"),
      "", 0);
}

// A look at the nodes sends each node the very GET the push sends it first.
TEST_F(StatusTest, AsksWithThePushsOwnGet) {
  start(1);
  ASSERT_EQ(kedo({"tesk", "upstream", "status", "web"}).status, 0);
  std::vector<RecordedRequest> looked = nodes_[0]->Requests();
  nodes_[0]->ClearRequests();
  ASSERT_EQ(kedo({"tesk", "upstream", "push", "web"}).status, 0);
  std::vector<RecordedRequest> pushed = nodes_[0]->Requests();
  ASSERT_EQ(looked.size(), 1u);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(looked[0].method, pushed[0].method);
  EXPECT_EQ(looked[0].path, pushed[0].path);
  EXPECT_EQ(looked[0].query, pushed[0].query);
  EXPECT_EQ(looked[0].headers, pushed[0].headers);
  EXPECT_EQ(looked[0].body, "");
}

// A node that two instances name holds one list: it is asked, and shown, once.
TEST_F(StatusTest, ANodeNamedTwiceIsAskedOnce) {
  start(2);
  startCluster(R"({"enable": true, "services": {"tesk": [")" + hosts_[1] + R"(", ")" + hosts_[0] +
               R"("], "tesk-edge": [")" + hosts_[1] + R"("]}})");
  consul_->Put(kKey, kWeb);
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "web"}),
             stateTable({{hosts_[0], "IN SYNC", ""}, {hosts_[1], "IN SYNC", ""}},
                        "2 nodes: 2 in sync, 0 differ, 0 failed"),
             "", 0);
  EXPECT_EQ(received(*nodes_[1]), kOneGet);
}

TEST_F(StatusTest, NoNodesIsInSyncAndSaysSo) {
  startCluster();
  consul_->Put(kKey, kWeb);
  const std::string said = "Not found nodes for upstream web: nothing compared\n";
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "web"}), "", said, 0);
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "web", "-o", "json"}),
             R"({"upstream":"web","nodes":[],"in_sync":0,"differ":0,"failed":0})"
             "\n",
             said, 0);
}

// What stops the command before any node is asked ends it with status 1. An upstream without
// servers is compared all the same: every node holds its servers in excess.
TEST_F(StatusTest, FailuresBeforeAnyNodeIsAsked) {
  start(1);
  consul_->Put("config/tesk/upstreams/broken", R"({"servers": [{"port": "80"}]})");
  struct Case {
    const char* name;
    Args args;
    std::string err;
  } cases[] = {
      {"missing", {"nope"}, "Not found upstream nope\n"},
      {"broken",
       {"broken"},
       "Unable get upstream broken: json: cannot unmarshal string into field port of type "
       "int64\n"},
      {"another document",
       {"../limits"},
       "Invalid upstream name \"../limits\": it has a \"..\" segment\n"},
      {"not a node",
       {"web", "--service-host=192.0.2.1"},
       "Not found host 192.0.2.1 for upstream web\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"tesk", "upstream", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  EXPECT_EQ(nodeRequests(), 0u);
  RunResult none = kedo({"tesk", "upstream", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "accepts 1 arg(s), received 0\n");

  consul_->Put("config/tesk/upstreams/empty", R"({"servers": []})");
  nodes_[0]->SetUpstream("empty", FakeNode::NodeDocument("empty", kLacksB));
  EXPECT_RUN(kedo({"tesk", "upstream", "status", "empty"}),
             stateTable({{hosts_[0], "DIFFERS", "-192.0.2.10:5100"}},
                        "1 node: 0 in sync, 1 differs, 0 failed"),
             "", 2);
}

// Node addresses and reasons come from outside: the table shows them escaped, the JSON as they
// are.
TEST_F(StatusTest, ForeignTextIsShownEscaped) {
  start(1);
  startCluster(R"({"enable": true, "services": {"tesk": [")" + hosts_[0] +
               R"(", "bad\u001b]0;x\u0007"]}})");
  consul_->Put(kKey, kWeb);
  EXPECT_RUN(
      kedo({"tesk", "upstream", "status", "web"}),
      stateTable({{hosts_[0], "IN SYNC", ""},
                  {"bad\\x1b]0;x\\x07", "FAILED", "invalid node address \"bad\\x1b]0;x\\a\""}},
                 "2 nodes: 1 in sync, 0 differ, 1 failed"),
      "", 3);
  RunResult json = kedo({"tesk", "upstream", "status", "web", "-o", "json"});
  EXPECT_NE(json.out.find(R"({"host":"bad\u001b]0;x\u0007","state":"failed")"), std::string::npos)
      << json.out;
}

// Far more nodes than the open-file limit leaves descriptors for: the nodes wait for a free one
// as in a push, and none is FAILED for it.
TEST_F(StatusTest, LowOpenFileLimitFailsNoNode) {
  const char* bin = std::getenv("KEDO_BIN");
  ASSERT_NE(bin, nullptr);
  constexpr size_t kNodes = 250;
  const std::string base = testsupport::LoopbackNet();
  std::vector<std::string> hosts;
  for (size_t i = 1; i <= kNodes; ++i)
    hosts.push_back(base + std::to_string(i));
  http::FanoutServer server(hosts, kTeskPort, std::chrono::milliseconds(1));
  ASSERT_TRUE(server.ok()) << server.error();
  server.SetGetBody(FakeNode::NodeDocument("web", kReversed));
  server.Start();
  cluster(hosts);
  RunResult r = testsupport::RunProgram(
      "/usr/bin/prlimit",
      {"--nofile=64:64", bin, "tesk", "upstream", "status", "web", "-o", "json"}, env());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"(],"in_sync":250,"differ":0,"failed":0})"), std::string::npos)
      << r.out.substr(0, 500);
}

TEST_F(StatusTest, CompletesUpstreamNames) {
  start(1);
  consul_->Put("config/tesk/upstreams/api", R"({"servers": []})");
  RunResult names = kedo({"__complete", "tesk", "upstream", "status", ""});
  EXPECT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out, "api\nweb\n:4\n");
  RunResult flags = kedo({"__complete", "tesk", "upstream", "push", "web", "--out"});
  EXPECT_EQ(flags.status, 0) << flags.err;
  EXPECT_NE(flags.out.find("--out-of-sync"), std::string::npos) << flags.out;
}

// --- push --out-of-sync ---

// The lines a push that did not reach every node ends with.
std::string failedLines(const std::vector<std::pair<std::string, std::string>>& failed,
                        bool hint = true) {
  std::string out;
  for (const auto& [host, reason] : failed)
    out += "Node " + host + " FAILED: " + reason + "\n";
  if (hint)
    out += "Not every node took the new list; send it again with: kedo tesk upstream push web\n";
  return out;
}

class OutOfSyncTest : public StatusTest {
 protected:
  // Node 1 in sync, 2 lacking a server, 3 with other options, 4 answering 404, 5 without a
  // server list.
  void startFive() {
    start(5);
    ASSERT_TRUE(nodes_[1]->Drift("web", kLacksB));
    ASSERT_TRUE(nodes_[2]->Drift("web", kOptionsChanged));
    nodes_[3]->FailWith(404, "upstream web not found");
    nodes_[4]->SetUpstream("web", R"({"version": 1})");
  }
  std::vector<std::pair<std::string, std::string>> failedFive() const {
    return {{hosts_[3], getFailure(hosts_[3], "404 Not Found")},
            {hosts_[4], "no server list at cluster.0.servers"}};
  }
};

// One GET per node, and a PUT of the node's own answer with Consul's list only to the nodes
// that differ; the result lists those and the FAILED ones, in host order, and ends 3 for the
// FAILED ones. A look afterwards finds the nodes that differed in sync.
TEST_F(OutOfSyncTest, PutsOnlyToTheNodesThatDiffer) {
  startFive();
  // One more node in the record, where nothing listens.
  std::vector<std::string> record = hosts_;
  record.push_back(address(6));
  cluster(record);
  const uint64_t index = consul_->Index();
  RunResult r = kedo({"tesk", "upstream", "push", "web", "--out-of-sync", "-o", "json"});
  auto ok = [](const std::string& host) { return R"({"node":")" + host + R"(","ok":true})"; };
  EXPECT_EQ(r.out, R"({"upstream":"web","preview":false,"nodes":[)" + ok(hosts_[1]) + "," +
                       ok(hosts_[2]) + R"(,{"node":")" + hosts_[3] +
                       R"(","ok":false,"error":"GET \"http://)" + hosts_[3] +
                       R"(:1992/upstream/web\": 404 Not Found"},{"node":")" + hosts_[4] +
                       R"(","ok":false,"error":"no server list at cluster.0.servers"},{"node":")" +
                       address(6) + R"(","ok":false,"error":"Get \"http://)" + address(6) +
                       R"(:1992/upstream/web\": connection refused"}]})"
                       "\n");
  std::vector<std::pair<std::string, std::string>> failed = failedFive();
  failed.emplace_back(address(6),
                      "Get \"http://" + address(6) + ":1992/upstream/web\": connection refused");
  EXPECT_EQ(r.err, failedLines(failed));
  EXPECT_EQ(r.status, 3);

  EXPECT_EQ(received(*nodes_[0]), kOneGet);
  EXPECT_EQ(received(*nodes_[1]), kGetThenPut);
  EXPECT_EQ(received(*nodes_[2]), kGetThenPut);
  EXPECT_EQ(received(*nodes_[3]), kOneGet);
  EXPECT_EQ(received(*nodes_[4]), kOneGet);
  EXPECT_EQ(nodes_[1]->Requests()[1].body, FakeNode::NodeDocument("web", kSorted));
  EXPECT_EQ(*nodes_[2]->Upstream("web"), FakeNode::NodeDocument("web", kSorted));
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", kReversed));
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(consul_->Index(), index);

  nodes_[3]->ClearFaults();
  nodes_[4]->SetUpstream("web", FakeNode::NodeDocument("web", kSorted));
  cluster(hosts_);
  EXPECT_EQ(kedo({"tesk", "upstream", "status", "web"}).status, 0);
}

// The table form is the push's table of those nodes only; with every node in sync nothing is
// sent and standard error says so; --service-host asks that node alone.
TEST_F(OutOfSyncTest, TableAndNothingToPush) {
  start(3);
  ASSERT_TRUE(nodes_[2]->Drift("web", kHasMore));
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync"}),
             oneNodePush(hosts_[2], true), "", 0);
  EXPECT_EQ(received(*nodes_[0]), kOneGet);
  EXPECT_EQ(received(*nodes_[2]), kGetThenPut);

  for (auto& n : nodes_)
    n->ClearRequests();
  const std::string nothing = "Every node holds the servers of upstream web: nothing pushed\n";
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync"}), "", nothing, 0);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync", "-o", "json"}),
             R"({"upstream":"web","preview":false,"nodes":[]})"
             "\n",
             nothing, 0);
  for (const auto& n : nodes_)
    EXPECT_EQ(received(*n), std::vector<std::string>(2, "GET /upstream/web"));

  for (auto& n : nodes_)
    n->ClearRequests();
  ASSERT_TRUE(nodes_[0]->Drift("web", kLacksB));
  ASSERT_TRUE(nodes_[1]->Drift("web", kLacksB));
  EXPECT_RUN(
      kedo({"tesk", "upstream", "push", "web", "--out-of-sync", "--service-host", hosts_[1]}),
      oneNodePush(hosts_[1], true), "", 0);
  EXPECT_TRUE(nodes_[0]->Requests().empty());
  EXPECT_EQ(received(*nodes_[1]), kGetThenPut);
  EXPECT_TRUE(nodes_[2]->Requests().empty());
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", kLacksB));

  // A node whose PUT fails is FAILED like any other.
  nodes_[0]->FailWith(503, "busy", "PUT");
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync"}),
             oneNodePush(hosts_[0], false),
             failedLines({{hosts_[0], "PUT \"http://" + hosts_[0] +
                                          ":1992/upstream/web\": 503 Service Unavailable"}}),
             3);
}

// Under --preview the nodes are asked and nothing is sent: the nodes that differ are listed, the
// FAILED ones named on standard error, and the run ends 3 for them.
TEST_F(OutOfSyncTest, PreviewListsTheNodesThatDiffer) {
  startFive();
  const std::string listed = "\nWould Update Servers:\t\n  " + centred("HOST", hosts_[0].size()) +
                             "  \n" + std::string(hosts_[0].size() + 4, '-') + "\n  " + hosts_[1] +
                             "  \n  " + hosts_[2] + "  \n";
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync", "-p"}), listed,
             failedLines(failedFive(), false) + "Preview: nothing was written or pushed.\n", 3);
  for (const auto& n : nodes_)
    EXPECT_EQ(received(*n), kOneGet);
  EXPECT_EQ(*nodes_[1]->Upstream("web"), FakeNode::NodeDocument("web", kLacksB));

  // With every node in sync nothing would be pushed, and nothing fails.
  startTesk(2, "web", kReversed, kWeb);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync", "-p"}), "",
             "Every node holds the servers of upstream web: nothing pushed\n", 0);
}

// Without nodes there is nothing to compare and nothing to push: status 0, as upstream status.
// What stops a push stops it with --out-of-sync too.
TEST_F(OutOfSyncTest, NoNodesAndBadInput) {
  startCluster();
  consul_->Put(kKey, kWeb);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--out-of-sync"}), "",
             "Not found nodes for upstream web: nothing pushed\n", 0);
  consul_->Put("config/tesk/upstreams/empty", R"({"servers": []})");
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "empty", "--out-of-sync"}), "",
             "No servers in upstream empty\n", 1);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "nope", "--out-of-sync"}), "",
             "Not found upstream nope\n", 1);
}

}  // namespace
}  // namespace kedo::e2e
