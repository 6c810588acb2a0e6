// Fake service nodes: upstream documents over GET and PUT, failure modes, shared ports.
#include "devserver/fake_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "raw_http.h"
#include "support/env.h"

namespace kedo::testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each test uses loopback addresses of its own and the fixed node port, as kedo's tests do.
constexpr int kOrvanePort = 1994;

// Sends one request to the node's own address and port. The address matters because nodes in one
// test can share a port.
RawResponse call(const FakeNode& node, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  return RawExchange(node.port(), MakeRequest(method, target, body), node.host());
}

TEST(FakeNodeTest, ServesAndStoresUpstreamDocuments) {
  FakeNode node(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(node.ok()) << node.error();
  const std::string doc = FakeNode::NodeDocument("web", "[{\"host\":\"10.0.0.1\",\"port\":80}]");
  node.SetUpstream("web", doc);

  RawResponse get = call(node, "GET", "/upstream/web");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, doc);
  EXPECT_EQ(get.Header("Content-Type"), "application/json");

  EXPECT_EQ(call(node, "GET", "/upstream/other").status, 404);
  EXPECT_EQ(call(node, "GET", "/elsewhere").status, 404);

  // This document has no name and no version, so reading it back unchanged shows that a PUT is
  // stored as sent, not rebuilt.
  const std::string pushed = "{\"cluster\":[{\"servers\":[]}]}";
  RawResponse put = call(node, "PUT", "/upstream/web", pushed);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(node.Upstream("web"), pushed);
  EXPECT_EQ(call(node, "GET", "/upstream/web").body, pushed);
  // A PUT of an unknown name creates it.
  EXPECT_EQ(call(node, "PUT", "/upstream/new", "{}").status, 200);
  EXPECT_EQ(node.Upstream("new"), "{}");

  std::vector<RecordedRequest> reqs = node.Requests();
  // Six calls were made: three GETs, the PUT of "web", a GET and the PUT of "new". The two
  // answered with 404 are recorded as well, which puts the PUT of "web" at index 3.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].path, "/upstream/web");
  EXPECT_EQ(reqs[3].body, pushed);
  node.ClearRequests();
  EXPECT_TRUE(node.Requests().empty());
}

// A drifted node answers the list it was set to hold, with the rest of what it was last sent; the
// next PUT is taken as usual.
TEST(FakeNodeTest, DriftHoldsAnotherListUntilTheNextPut) {
  FakeNode node(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(node.ok()) << node.error();
  const std::string pushed = R"({"cluster":[{"name":"web","servers":[1]}],"version":7})";
  ASSERT_EQ(call(node, "PUT", "/upstream/web", pushed).status, 200);
  EXPECT_TRUE(node.Drift("web", R"([{"host":"10.0.0.9","port":80}])"));
  const std::string drifted =
      R"({"cluster":[{"name":"web","servers":[{"host":"10.0.0.9","port":80}]}],"version":7})";
  EXPECT_EQ(call(node, "GET", "/upstream/web").body, drifted);
  EXPECT_EQ(node.Upstream("web"), drifted);
  ASSERT_EQ(call(node, "PUT", "/upstream/web", pushed).status, 200);
  EXPECT_EQ(call(node, "GET", "/upstream/web").body, pushed);

  // Nothing to drift: no document, no list in it, or a list that is not JSON.
  EXPECT_FALSE(node.Drift("other", "[]"));
  // An empty cluster array has no element 0, so there is no server list to replace.
  node.SetUpstream("bare", R"({"cluster":[]})");
  EXPECT_FALSE(node.Drift("bare", "[]"));
  EXPECT_FALSE(node.Drift("web", "[1,"));
  // A refused drift leaves the stored document as it was, for the missing list and the broken JSON
  // alike.
  EXPECT_EQ(node.Upstream("bare"), R"({"cluster":[]})");
  EXPECT_EQ(node.Upstream("web"), pushed);
}

TEST(FakeNodeTest, NodeDocumentHoldsServersAtClusterZero) {
  EXPECT_EQ(FakeNode::NodeDocument("web", "[]"),
            "{\"cluster\":[{\"name\":\"web\",\"servers\":[]}],\"version\":1}");
}

// The cases share one node and run in order, each arming its fault on top of what the case before
// left. Arming a new fault replaces the old one: the latency case gets the full document back
// although the node was answering with empty bodies just before. Reordering the rows changes what
// is tested.
TEST(FakeNodeTest, FailureModes) {
  FakeNode node(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(node.ok()) << node.error();
  node.SetUpstream("web", "{\"cluster\":[{\"servers\":[]}]}");
  struct Case {
    const char* name;
    // Runs just before the request of its case. The lambdas hold the node by reference, so it must
    // outlive the table.
    std::function<void()> arm;
    std::string method;
    int status;
    std::string body;
  };
  // The PUT-only fault appears twice to check both sides of the method filter: a GET still gets
  // the document, a PUT gets the 404. A hang that runs out after its 50 ms answers 504 with "no
  // answer", not the document.
  const Case cases[] = {
      {"fail every request", [&] { node.FailWith(500, "boom"); }, "GET", 500, "boom"},
      {"fail PUT only: GET passes", [&] { node.FailWith(404, "no", "PUT"); }, "GET", 200,
       "{\"cluster\":[{\"servers\":[]}]}"},
      {"fail PUT only: PUT fails", [&] { node.FailWith(404, "no", "PUT"); }, "PUT", 404, "no"},
      {"empty body", [&] { node.EmptyBody(); }, "GET", 200, ""},
      {"latency answers normally", [&] { node.Latency(milliseconds(50)); }, "GET", 200,
       "{\"cluster\":[{\"servers\":[]}]}"},
      {"hang ends without a normal answer", [&] { node.Hang(milliseconds(50)); }, "GET", 504,
       "no answer"},
      {"cleared", [&] { node.ClearFaults(); }, "GET", 200, "{\"cluster\":[{\"servers\":[]}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    RawResponse r = call(node, c.method, "/upstream/web", c.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A failed PUT stored nothing.
  EXPECT_EQ(node.Upstream("web"), "{\"cluster\":[{\"servers\":[]}]}");
}

TEST(FakeNodeTest, LatencyDelaysTheAnswer) {
  FakeNode node(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(node.ok()) << node.error();
  node.SetUpstream("web", "{}");
  node.Latency(milliseconds(300));
  // The clock starts after the delay is armed and covers the whole exchange, so the measured time
  // cannot be shorter than the delay. A steady clock is not affected by changes to the system
  // time.
  auto start = steady_clock::now();
  EXPECT_EQ(call(node, "GET", "/upstream/web").status, 200);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
}

TEST(FakeNodeTest, TwoNodesShareThePortOnDifferentAddresses) {
  FakeNode a(LoopbackAddress(), kOrvanePort);
  FakeNode b(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // The two documents differ, so an answer from the wrong node would show up in the body.
  a.SetUpstream("web", "\"a\"");
  b.SetUpstream("web", "\"b\"");
  EXPECT_EQ(call(a, "GET", "/upstream/web").body, "\"a\"");
  EXPECT_EQ(call(b, "GET", "/upstream/web").body, "\"b\"");
  // Each node keeps its own request log, so one call to each leaves one entry in each.
  EXPECT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(b.Requests().size(), 1u);
  // The same address and port twice cannot both listen.
  FakeNode again(a.host(), kOrvanePort);
  // A failed listen is reported through ok(), not thrown, which is why the other tests check ok()
  // before they use a node.
  EXPECT_FALSE(again.ok());
}

TEST(FakeNodeTest, DestructorStopsPromptlyWhileARequestHangs) {
  // Held by pointer so that the test can destroy the node while a request is still open.
  auto node = std::make_unique<FakeNode>(LoopbackAddress(), kOrvanePort);
  ASSERT_TRUE(node->ok()) << node->error();
  node->Hang(milliseconds(60000));
  std::string host = node->host();
  // The client gets a copy of the address and uses the port constant, because the node is
  // destroyed while this thread may still be waiting for its answer.
  std::thread client([host] {
    RawResponse r = RawExchange(kOrvanePort, MakeRequest("GET", "/upstream/web"), host);
    EXPECT_NE(r.status, 200);
  });
  // Waits until the node has recorded the request. Without this the destructor could run before
  // the request arrived, and the test would pass without a hanging request.
  while (node->Requests().empty())
    std::this_thread::sleep_for(milliseconds(5));
  auto start = steady_clock::now();
  node.reset();
  // The hang is set to 60 seconds, so finishing within 3 shows that the destructor cuts it short
  // and does not wait it out.
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  client.join();
}

}  // namespace
}  // namespace kedo::testsupport
