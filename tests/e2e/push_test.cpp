// End-to-end tests of upstream push: the stored server list sent to the nodes again without a
// write, for repairing nodes that failed an earlier push.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "e2e/tesk_nodes_fixture.h"
#include "http/fanout_server.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Args = std::vector<std::string>;

const char* const kKey = "config/tesk/upstreams/web";

// Servers stored out of host order, and an undeclared member.
const char* const kWeb =
    R"({"servers": [)"
    R"({"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, "weight": 5}, )"
    R"({"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, "weight": 1}], )"
    R"("try": 3, "zone": "east"})";

// The servers of kWeb in host order, as pushed.
const char* const kSorted =
    R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1},)"
    R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])";

// What the nodes hold before anything is pushed.
const char* const kStale =
    R"([{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";

std::string red(const std::string& s) {
  return "\x1b[1;31m" + s + "\x1b[0m";
}
std::string green(const std::string& s) {
  return "\x1b[1;32m" + s + "\x1b[0m";
}

// The push status table of one node.
std::string oneNodeStatus(const std::string& host, bool ok) {
  std::string pad = std::string(host.size() - 4, ' ');
  std::string left = pad.substr(0, pad.size() / 2);
  std::string right = pad.substr(pad.size() / 2);
  return "\nUpdate Servers:\t\n"
         "  " +
         left + "HOST" + right + " | STATUS  \n" + std::string(host.size() + 3, '-') +
         "+---------\n"
         "  " +
         host + " | " + (ok ? green("OK") + "     " : red("FAILED") + " ") + " \n";
}

class PushTest : public TeskNodesTest {
 protected:
  // `n` nodes of tesk holding kStale; kWeb stored.
  void start(int n) { startTesk(n, "web", kStale, kWeb); }

  size_t versionCount() const {
    std::string dir = cacheRoot() + "/test/tesk/upstreams/web";
    if (!fs::exists(dir))
      return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
};

TEST_F(PushTest, SendsTheStoredServersInHostOrderWithoutAWrite) {
  start(1);
  const uint64_t index = consul_->Index();
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web"}), oneNodeStatus(hosts_[0], true), "", 0);

  std::vector<RecordedRequest> reqs = nodes_[0]->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/upstream/web");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, FakeNode::NodeDocument("web", kSorted));
  // Consul is only read: the document, its index and the version cache stay as they were.
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(consul_->Index(), index);
  EXPECT_EQ(versionCount(), 0u);
}

TEST_F(PushTest, RepairsNodesThatFailedAnEarlierChange) {
  start(3);
  nodes_[1]->FailWith(503, "busy", "PUT");
  RunResult add = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"});
  ASSERT_EQ(add.status, 3) << add.err;
  EXPECT_NE(add.out.find(red("FAILED")), std::string::npos) << testsupport::Visible(add.out);
  const std::string fresh = *nodes_[0]->Upstream("web");
  EXPECT_EQ(*nodes_[1]->Upstream("web"), FakeNode::NodeDocument("web", kStale));
  EXPECT_EQ(*nodes_[2]->Upstream("web"), fresh);
  const std::string stored = *consul_->Get(kKey);

  // Before the repair, adding the same server again changes nothing and pushes nothing.
  for (auto& node : nodes_)
    node->ClearRequests();
  EXPECT_RUN(kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"}), "",
             "Server not changed.\n", 1);
  EXPECT_EQ(nodeRequests(), 0u);

  nodes_[1]->ClearFaults();
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "--service-host", hosts_[1]}),
             oneNodeStatus(hosts_[1], true), "", 0);
  EXPECT_EQ(*nodes_[1]->Upstream("web"), fresh);
  EXPECT_TRUE(nodes_[0]->Requests().empty());
  EXPECT_TRUE(nodes_[2]->Requests().empty());
  EXPECT_EQ(*consul_->Get(kKey), stored);
  EXPECT_EQ(versionCount(), 1u);  // the add's only
}

// The lines a push that did not reach every node ends with: each failed node with its reason,
// then how to send the list again.
std::string failedLines(const std::vector<std::pair<std::string, std::string>>& failed) {
  std::string out;
  for (const auto& [host, reason] : failed)
    out += "Node " + host + " FAILED: " + reason + "\n";
  return out +
         "Not every node took the new list; send it again with: kedo tesk upstream push web\n";
}

// Why a node that answers 500 to the GET of web failed.
std::string getFailed(const std::string& host) {
  return "GET \"http://" + host + ":1992/upstream/web\": 500 Internal Server Error";
}

// Every command that pushes ends with status 3 when a node did not take the list, whatever the
// output form: Consul holds the new list, not every node does.
TEST_F(PushTest, FailedNodesAreNamedOnStandardErrorAndEndWithStatusThree) {
  start(3);
  nodes_[0]->FailWith(500, "boom", "GET");
  nodes_[2]->FailWith(500, "boom", "GET");
  const std::string lines =
      failedLines({{hosts_[0], getFailed(hosts_[0])}, {hosts_[2], getFailed(hosts_[2])}});
  struct Case {
    const char* name;
    Args args;
    std::string errBefore;  // what the command writes on standard error before the lines
    std::string host;       // a server host the healthy node must hold afterwards, or not
    bool held;
  } cases[] = {
      {"push", {"push", "web"}, "", "192.0.2.20", true},
      {"push json", {"push", "web", "-o", "json"}, "", "192.0.2.20", true},
      {"add", {"add", "web", "192.0.2.15:5100"}, "\n", "192.0.2.15", true},
      {"add json", {"add", "web", "192.0.2.16:5100", "-o", "json"}, "\n", "192.0.2.16", true},
      {"pick", {"pick", "web", "192.0.2.15:5100"}, "\n", "192.0.2.15", false},
      {"pick json", {"pick", "web", "192.0.2.16:5100", "-o", "json"}, "\n", "192.0.2.16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t index = consul_->Index();
    Args args = {"tesk", "upstream"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = kedo(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.errBefore + lines);
    // The whole result is still shown, the healthy node updated.
    if (c.args.back() == "json") {
      EXPECT_NE(r.out.find("{\"node\":\"" + hosts_[1] + "\",\"ok\":true}"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("{\"node\":\"" + hosts_[2] + "\",\"ok\":false,\"error\":"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("  " + hosts_[0] + " | " + red("FAILED")), std::string::npos)
          << testsupport::Visible(r.out);
      EXPECT_NE(r.out.find("  " + hosts_[1] + " | " + green("OK")), std::string::npos)
          << testsupport::Visible(r.out);
    }
    if (c.args[0] != "push") {
      EXPECT_GT(consul_->Index(), index);  // written
    }
    const bool held =
        nodes_[1]->Upstream("web")->find("\"host\":\"" + c.host + "\"") != std::string::npos;
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", kStale));
  }

  // The hint does what it says once the nodes answer again.
  nodes_[0]->ClearFaults();
  nodes_[2]->ClearFaults();
  RunResult again = kedo({"tesk", "upstream", "push", "web"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(*nodes_[0]->Upstream("web"), *nodes_[1]->Upstream("web"));
  EXPECT_EQ(*nodes_[2]->Upstream("web"), *nodes_[1]->Upstream("web"));

  // Under --preview nothing is pushed, so nothing fails.
  nodes_[0]->FailWith(500, "boom", "GET");
  EXPECT_EQ(kedo({"tesk", "upstream", "push", "web", "-p"}).status, 0);
  EXPECT_EQ(kedo({"tesk", "upstream", "add", "web", "192.0.2.17:1", "-p"}).status, 0);
}

// Node addresses and reasons come from outside: they are shown escaped on standard error too.
TEST_F(PushTest, FailedLinesEscapeForeignText) {
  start(1);
  startCluster(R"({"enable": true, "services": {"tesk": [")" + hosts_[0] +
               R"(", "bad\u001b]0;x\u0007"]}})");
  consul_->Put(kKey, kWeb);
  RunResult r = kedo({"tesk", "upstream", "push", "web"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            failedLines({{"bad\\x1b]0;x\\x07", "invalid node address \"bad\\x1b]0;x\\a\""}}));
}

TEST_F(PushTest, PreviewListsTheNodesAndSendsNothing) {
  start(2);
  // Both hosts have the same length (only the last digit differs).
  const size_t w = hosts_[0].size();
  const std::string pad(w - 4, ' ');
  const std::string want = "\nWould Update Servers:\t\n  " + pad.substr(0, pad.size() / 2) +
                           "HOST" + pad.substr(pad.size() / 2) + "  \n" + std::string(w + 4, '-') +
                           "\n  " + hosts_[0] + "  \n  " + hosts_[1] + "  \n";
  const std::string nothing = "Preview: nothing was written or pushed.\n";
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web", "-p"}), want, nothing, 0);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web"}, {{"KEDO_PREVIEW", "1"}}), want, nothing, 0);
  EXPECT_EQ(nodeRequests(), 0u);
}

TEST_F(PushTest, BadInputStopsBeforeAnyNodeIsContacted) {
  start(1);
  consul_->Put("config/tesk/upstreams/empty", R"({"servers": []})");
  consul_->Put("config/tesk/upstreams/null", R"({"servers": null})");
  consul_->Put("config/tesk/upstreams/absent", R"({"try": 3})");
  consul_->Put("config/tesk/upstreams/broken", R"({"servers": [{"port": "80"}]})");
  struct Case {
    const char* name;
    Args args;
    std::string err;
  } cases[] = {
      {"missing", {"nope"}, "Not found upstream nope\n"},
      {"empty list", {"empty"}, "No servers in upstream empty\n"},
      {"null list", {"null"}, "No servers in upstream null\n"},
      {"no list", {"absent"}, "No servers in upstream absent\n"},
      {"broken",
       {"broken"},
       "Unable get upstream broken: json: cannot unmarshal string into field port of type "
       "int64\n"},
      {"not a node",
       {"web", "--service-host=192.0.2.1"},
       "Not found host 192.0.2.1 for upstream web\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"tesk", "upstream", "push"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  EXPECT_EQ(nodeRequests(), 0u);

  // Wrong argument counts are the framework's.
  RunResult none = kedo({"tesk", "upstream", "push"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "accepts 1 arg(s), received 0\n");
}

TEST_F(PushTest, NoNodes) {
  startCluster();
  consul_->Put(kKey, kWeb);
  EXPECT_RUN(kedo({"tesk", "upstream", "push", "web"}), "", "Not found nodes for upstream web\n",
             1);
}

// The JSON result lists nodes in the order they were chosen, whatever order they finished in; a
// node that two instances name stands at its first place, both times.
TEST_F(PushTest, JsonResultKeepsTheChosenOrder) {
  start(3);
  startCluster(R"({"enable": true, "services": {"tesk": [")" + hosts_[2] + R"(", ")" + hosts_[0] +
               R"("], "tesk-edge": [")" + hosts_[1] + R"(", ")" + hosts_[2] + R"("]}})");
  consul_->Put(kKey, kWeb);
  nodes_[2]->Latency(std::chrono::milliseconds(300));  // finishes last
  RunResult r = kedo({"tesk", "upstream", "push", "web", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto node = [](const std::string& host) { return R"({"node":")" + host + R"(","ok":true})"; };
  EXPECT_EQ(r.out, R"({"upstream":"web","preview":false,"nodes":[)" + node(hosts_[2]) + "," +
                       node(hosts_[2]) + "," + node(hosts_[0]) + "," + node(hosts_[1]) + "]}\n");
}

// A hard limit on open files far below the number of nodes: the push waits for free
// descriptors instead of blaming the nodes it had no room for, and every node takes the list.
TEST_F(PushTest, LowOpenFileLimitFailsNoNode) {
  const char* bin = std::getenv("KEDO_BIN");
  ASSERT_NE(bin, nullptr);
  constexpr size_t kNodes = 250;
  const std::string base = testsupport::LoopbackNet();
  std::vector<std::string> hosts;
  std::string list;
  for (size_t i = 1; i <= kNodes; ++i) {
    hosts.push_back(base + std::to_string(i));
    list += (list.empty() ? "\"" : ", \"") + hosts.back() + "\"";
  }
  std::vector<std::atomic<uint32_t>> puts(kNodes);
  http::FanoutServer server(hosts, kTeskPort, std::chrono::milliseconds(1), puts.data());
  ASSERT_TRUE(server.ok()) << server.error();
  server.Start();
  startCluster(R"({"enable": true, "services": {"tesk": [)" + list + "]}}");
  consul_->Put(kKey, kWeb);

  std::string want = R"({"upstream":"web","preview":false,"nodes":[)";
  for (size_t i = 0; i < kNodes; ++i)
    want += (i == 0 ? "" : ",") + std::string(R"({"node":")") + hosts[i] + R"(","ok":true})";
  want += "]}\n";
  RunResult r = testsupport::RunProgram(
      "/usr/bin/prlimit", {"--nofile=64:64", bin, "tesk", "upstream", "push", "web", "-o", "json"},
      env());
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (size_t i = 0; i < kNodes; ++i)
    EXPECT_EQ(puts[i].load(), 1u) << hosts[i];
}

// --- Nodes that answer as a healthy node does not ---

// The name a node at `host` (127.a.b.c) goes by in the global record: the address as it is,
// which the push reaches over its own HTTP/1.1 exchanges, or the same address in its form of
// three numbers ("127.a.<b*256+c>"), which only libcurl reads.
std::string nodeName(const std::string& host, bool viaLibcurl) {
  if (!viaLibcurl)
    return host;
  size_t second = host.find('.', 4);
  size_t third = host.find('.', second + 1);
  int b = std::stoi(host.substr(second + 1, third - second - 1));
  int c = std::stoi(host.substr(third + 1));
  return host.substr(0, second + 1) + std::to_string(b * 256 + c);
}

// Why a node named `name` failed: its `method` ("GET", "Get", ...) of web, then `what`.
std::string nodeFailure(const std::string& method, const std::string& name,
                        const std::string& what) {
  return method + " \"http://" + name + ":1992/upstream/web\": " + what;
}

class HostileNodeTest : public PushTest {
 protected:
  // A tesk node on this test's address `host` that answers as `script` says (see ScriptedNode),
  // its body holding kStale.
  std::unique_ptr<http::ScriptedNode> node(const std::string& host, const std::string& script,
                                           std::string location = "", std::string extraHead = "") {
    http::ScriptedNode::Setup setup;
    setup.host = host;
    setup.port = kTeskPort;
    setup.body = FakeNode::NodeDocument("web", kStale);
    setup.location = std::move(location);
    setup.extraHead = std::move(extraHead);
    auto n = std::make_unique<http::ScriptedNode>(script, setup);
    EXPECT_TRUE(n->ok()) << "cannot listen on " << host;
    return n;
  }

  // A cluster whose global record names the one tesk node `name`, with kWeb stored.
  void cluster(const std::string& name) {
    startCluster(R"({"enable": true, "services": {"tesk": [")" + name + R"("]}})");
    consul_->Put(kKey, kWeb);
  }

  // The address of the n-th node of this test.
  std::string address(int n) {
    if (base_.empty()) {
      base_ = uniqueLoopback();
      base_.erase(base_.rfind('.') + 1);
    }
    return base_ + std::to_string(n);
  }

  std::string base_;
};

// A node's redirect is followed neither for its GET nor for its PUT, on either way a request
// goes: the node is FAILED, the place it points to receives nothing, and the node receives its
// GET and PUT once each.
TEST_F(HostileNodeTest, RedirectsAreNotFollowed) {
  // The healthy node a redirect points to, holding another document.
  FakeNode other(address(200), kTeskPort);
  ASSERT_TRUE(other.ok()) << other.error();
  other.SetUpstream("web", FakeNode::NodeDocument("web", kSorted));
  const std::string there = "http://" + address(200) + ":1992/upstream/web";
  const std::string get = "1 GET /upstream/web HTTP/1.1";
  const std::string put = "1 PUT /upstream/web HTTP/1.1";
  struct Case {
    const char* name;
    std::string script;
    std::string location;  // "<self>" stands for the node's own URL
    std::string method;
    std::string said;  // the answer's status
    std::string target;
    std::vector<std::string> received;
  } cases[] = {
      {"GET to another node", "2", there, "GET", "302 Found", there, {get}},
      {"GET to another node with credentials",
       "1",
       "http://alice:s3cret@" + address(200) + ":1992/upstream/web",
       "GET",
       "301 Moved Permanently",
       "http://alice:***@" + address(200) + ":1992/upstream/web",
       {get}},
      {"GET elsewhere on the node",
       "7",
       "/v1/kv/secret?raw",
       "GET",
       "307 Temporary Redirect",
       "http://<self>/v1/kv/secret?raw",
       {get}},
      {"PUT answered 301", "a1", "<self>", "PUT", "301 Moved Permanently", "<self>", {get, put}},
      {"PUT answered 302", "a2", "<self>", "PUT", "302 Found", "<self>", {get, put}},
      {"PUT answered 303", "a3", there, "PUT", "303 See Other", there, {get, put}},
      {"PUT answered 307 to itself",
       "a7",
       "<self>",
       "PUT",
       "307 Temporary Redirect",
       "<self>",
       {get, put}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool viaLibcurl : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (viaLibcurl ? ", libcurl" : ", own exchanges"));
      const std::string host = address(++n);
      const std::string name = nodeName(host, viaLibcurl);
      auto self = [&](std::string text) {
        size_t at = text.find("<self>");
        if (at != std::string::npos)
          text.replace(at, 6,
                       text == "<self>" ? "http://" + name + ":1992/upstream/web" : name + ":1992");
        return text;
      };
      auto n1 = node(host, c.script, self(c.location));
      cluster(name);
      RunResult r = kedo({"tesk", "upstream", "push", "web"});
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, failedLines({{name, nodeFailure(c.method, name,
                                                       c.said + ", redirect to " + self(c.target) +
                                                           " not followed")}}));
      EXPECT_NE(r.out.find(red("FAILED")), std::string::npos) << testsupport::Visible(r.out);
      EXPECT_EQ(n1->requests(), c.received);
      EXPECT_TRUE(other.Requests().empty());
    }
  }
}

// A node that closes the connection after answering its GET, at once or a little later,
// without reading what came meanwhile, takes its PUT on a new connection, every time.
TEST_F(HostileNodeTest, ANodeThatClosesAfterItsGetTakesThePutOnANewConnection) {
  int n = 0;
  for (bool viaLibcurl : {false, true}) {
    for (const char* script : {"c", "d"}) {
      for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(std::string(script) + (viaLibcurl ? ", libcurl, run " : ", own, run ") +
                     std::to_string(run));
        const std::string host = address(++n);
        const std::string name = nodeName(host, viaLibcurl);
        auto n1 = node(host, script);
        cluster(name);
        RunResult r = kedo({"tesk", "upstream", "push", "web", "-o", "json"});
        EXPECT_EQ(r.out, R"({"upstream":"web","preview":false,"nodes":[{"node":")" + name +
                             R"(","ok":true}]})"
                             "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(n1->requests(), (std::vector<std::string>{"1 GET /upstream/web HTTP/1.1",
                                                            "2 PUT /upstream/web HTTP/1.1"}));
        ASSERT_EQ(n1->bodies().size(), 2u);
        EXPECT_EQ(n1->bodies()[1], FakeNode::NodeDocument("web", kSorted));
      }
    }
  }
}

// Answers HTTP/1.1 says a client must refuse fail the node on either way a request goes, before
// any PUT; a large head that libcurl takes is taken on both.
TEST_F(HostileNodeTest, BothWaysRefuseAndTakeTheSameAnswers) {
  std::string largeHead;
  while (largeHead.size() < 180000)
    largeHead +=
        "X-Filler-" + std::to_string(largeHead.size()) + ": " + std::string(990, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string script;
    std::string extraHead;
    std::string why;  // "" when the node takes the list
  } cases[] = {
      {"two different lengths", "L", "", "invalid answer: conflicting Content-Length values"},
      {"a length and chunked coding", "T", "",
       "invalid answer: Content-Length together with Transfer-Encoding"},
      {"a chunk size that is not hexadecimal", "z", "", "invalid answer: invalid chunk size"},
      {"a head of 180 KB", "a", largeHead, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool viaLibcurl : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (viaLibcurl ? ", libcurl" : ", own exchanges"));
      const std::string host = address(++n);
      const std::string name = nodeName(host, viaLibcurl);
      auto n1 = node(host, c.script, "", c.extraHead);
      cluster(name);
      RunResult r = kedo({"tesk", "upstream", "push", "web"});
      if (c.why.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(n1->requests(), (std::vector<std::string>{"1 GET /upstream/web HTTP/1.1",
                                                            "1 PUT /upstream/web HTTP/1.1"}));
        continue;
      }
      EXPECT_EQ(r.err, failedLines({{name, nodeFailure("Get", name, c.why)}}));
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(n1->requests(), std::vector<std::string>{"1 GET /upstream/web HTTP/1.1"});
    }
  }
}

// The exchange log shows each node's GET and PUT as they went, answers included.
TEST_F(PushTest, TheDebugLogShowsTheNodeExchanges) {
  start(1);
  ASSERT_TRUE(dir_.WriteFile("debug.log", ""));
  RunResult r = kedo({"tesk", "upstream", "push", "web"}, {{"KEDO_DEBUG", dir_.Join("debug.log")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", kSorted));
  const std::string log = readFile(dir_.Join("debug.log"));
  const std::string host = "Host: " + hosts_[0] + ":1992\n";
  EXPECT_NE(log.find("GET /upstream/web HTTP/1.1\n" + host), std::string::npos) << log;
  EXPECT_NE(log.find("PUT /upstream/web HTTP/1.1\n" + host), std::string::npos) << log;
  EXPECT_NE(log.find("\"host\": \"192.0.2.99\""), std::string::npos) << log;  // the GET's answer
  EXPECT_NE(log.find("\"host\": \"192.0.2.10\""), std::string::npos) << log;  // the PUT's body
  EXPECT_NE(log.find("{\n  \"result\": \"ok\"\n}"), std::string::npos) << log;
  EXPECT_EQ(nodes_[0]->Requests().size(), 2u);
}

// Large documents and a memory budget of one document at a time: the nodes take turns, each
// node's answer taken whole only after the node before it got its PUT, and all end OK.
TEST_F(PushTest, NodesTakeTurnsForASmallMemoryBudgetAndAllEndOk) {
  start(4);
  // Far more than the socket buffers hold: a node's answer is not taken until kedo reads it.
  const std::string pad = "{\"pad\":\"" + std::string(size_t{4} << 20, 'x') + "\",";
  for (auto& node : nodes_) {
    node->SetUpstream("web", pad + FakeNode::NodeDocument("web", kStale).substr(1));
    node->TimeAnswers();
  }
  RunResult r = kedo({"tesk", "upstream", "push", "web", "-o", "json"},
                     {{"KEDO_TEST_PUSH_MEMORY_BUDGET", std::to_string(size_t{5} << 20)}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = R"({"upstream":"web","preview":false,"nodes":[)";
  for (size_t i = 0; i < hosts_.size(); ++i)
    want += (i == 0 ? "" : ",") + std::string(R"({"node":")") + hosts_[i] + R"(","ok":true})";
  EXPECT_EQ(r.out, want + "]}\n");
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> byPut;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // (Not EXPECT_EQ: a failure would print megabytes.)
    EXPECT_TRUE(*nodes_[i]->Upstream("web") ==
                pad + FakeNode::NodeDocument("web", kSorted).substr(1))
        << hosts_[i];
    ASSERT_TRUE(nodes_[i]->PutArrivedAt() && nodes_[i]->AnswerWrittenAt());
    byPut.emplace_back(*nodes_[i]->PutArrivedAt(), i);
  }
  std::sort(byPut.begin(), byPut.end());
  for (size_t k = 1; k < byPut.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GT(*nodes_[byPut[k].second]->AnswerWrittenAt(), byPut[k - 1].first);
  }

  // The setting is for tests only, but a value that is not a size is not taken for one.
  EXPECT_RUN(
      kedo({"tesk", "upstream", "push", "web"}, {{"KEDO_TEST_PUSH_MEMORY_BUDGET", "5M"}}), "",
      "invalid KEDO_TEST_PUSH_MEMORY_BUDGET \"5M\": expected a whole number of bytes above 0\n", 1);
}

TEST_F(PushTest, CompletesUpstreamNames) {
  start(1);
  consul_->Put("config/tesk/upstreams/api", R"({"servers": []})");
  RunResult names = kedo({"__complete", "tesk", "upstream", "push", ""});
  EXPECT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out, "api\nweb\n:4\n");
  RunResult second = kedo({"__complete", "tesk", "upstream", "push", "web", ""});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, ":4\n");
}

}  // namespace
}  // namespace kedo::e2e
