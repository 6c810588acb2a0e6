// Tests of the node requests: one request, and the same request to many nodes at once.
#include "push/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "devserver/fake_node.h"
#include "devserver/http_runner.h"
#include "support/env.h"

namespace kedo::push {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Runs Client against fake nodes on loopback addresses and checks both the answers it returns and
// the requests the nodes recorded. Tests start nodes by number, give them contents or faults, and
// send one request with RawHttpRequest or many at once with MultiHttpRequest and MultiHttpGetThen.
// All nodes of a test share one port and differ only in address, because the calls for many hosts
// take a single port. A number with no node started on it serves as an unreachable host.
class NodeRequestTest : public testing::Test {
 protected:
  // The node at net_ + n; net_ is this test's own block of loopback addresses.
  std::unique_ptr<testsupport::FakeNode> node(int n) {
    auto f = std::make_unique<testsupport::FakeNode>(host(n), port_);
    // A fatal assertion cannot be used in a function that returns a value, so a node that failed
    // to start is still returned and the test goes on.
    EXPECT_TRUE(f->ok()) << f->error();
    return f;
  }
  std::string host(int n) const { return net_ + std::to_string(n); }
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = kRequestTimeout) {
    ClientOptions options;
    options.timeout = timeout;
    return std::make_unique<Client>(std::move(options));
  }
  int port_ = testsupport::UnusedPort();
  std::string net_ = testsupport::LoopbackNet();
};

TEST_F(NodeRequestTest, RawHttpRequestSendsOneCanonicalRequest) {
  auto n = node(1);
  n->SetUpstream("web", "{\"servers\":[]}");
  std::unique_ptr<Client> cl = client();
  // With or without the leading slash, the node must see the same path.
  for (const char* path : {"/upstream/web", "upstream/web"}) {
    SCOPED_TRACE(path);
    // Forgets the previous pass, so that the count of one below covers this request alone.
    n->ClearRequests();
    Result<std::string> body = cl->RawHttpRequest(
        "GET", path, host(1), port_, {{"x-trace-id", "7"}, {"content-TYPE", "a/b"}}, "");
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body.value(), "{\"servers\":[]}");
    auto reqs = n->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/upstream/web");
    EXPECT_EQ(reqs[0].Header("X-Trace-Id").value_or(""), "7");
    EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "a/b");
  }
  Result<std::string> put =
      cl->RawHttpRequest("PUT", "upstream/web", host(1), port_, {}, "{\"servers\":[1]}");
  ASSERT_TRUE(put.ok()) << put.error().message();
  // The fake node stores the body of a PUT as the upstream's content, so reading it back shows
  // that the body arrived whole.
  EXPECT_EQ(n->Upstream("web").value_or(""), "{\"servers\":[1]}");
}

TEST_F(NodeRequestTest, RawHttpRequestFailures) {
  auto n = node(2);
  // The limit of 300 ms is far below the 5 s hang, so that case ends by timeout.
  std::unique_ptr<Client> cl = client(std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string host;
    std::string wantPart;
  } cases[] = {
      {"404", [&] { n->FailWith(404, "missing"); }, host(2), "404"},
      {"500", [&] { n->FailWith(500, "broken"); }, host(2), "500"},
      {"a redirect", [&] { n->FailWith(302, "moved"); }, host(2),
       "302 Found, redirect not followed"},
      {"hang", [&] { n->Hang(std::chrono::seconds(5)); }, host(2), "timed out"},
      {"closed port", [] {}, host(99), host(99)},
      {"host with url syntax", [] {}, "evil.example/x?", "invalid node address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set just before the request and cleared after it; otherwise it would carry over
    // into the next case, as they share one node.
    c.arrange();
    Result<std::string> body = cl->RawHttpRequest("GET", "upstream/web", c.host, port_, {}, "");
    ASSERT_FALSE(body.ok());
    EXPECT_THAT(body.error().message(), HasSubstr(c.wantPart));
    n->ClearFaults();
  }
  // An empty body is a success with an empty string, not an error.
  n->EmptyBody();
  Result<std::string> empty = cl->RawHttpRequest("GET", "upstream/web", host(2), port_, {}, "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty.value(), "");
}

TEST_F(NodeRequestTest, MultiHttpRequestGivesOneResponsePerHostInCompletionOrder) {
  auto slow = node(3);
  auto fast = node(4);
  auto failing = node(5);
  auto hanging = node(6);
  // The delays fix the end of the order: 400 ms lies well inside the limit of 1000 ms, and the
  // hang of 5 s well beyond it. The other three hosts may finish in any order, so only positions 3
  // and 4 are checked by name.
  slow->Latency(std::chrono::milliseconds(400));
  failing->FailWith(500, "broken");
  hanging->Hang(std::chrono::seconds(5));
  std::unique_ptr<Client> cl = client(std::chrono::milliseconds(1000));
  std::vector<std::string> hosts = {host(3), host(4), host(5), host(6), host(98)};
  // Bodies belong to hosts by index, and each differs so that a mix-up would show in what the
  // nodes stored.
  std::vector<std::string> bodies = {"{\"n\":3}", "{\"n\":4}", "{\"n\":5}", "{\"n\":6}", "{}"};
  std::vector<Response> responses = cl->MultiHttpRequest(
      "PUT", "/upstream/web", hosts, port_, {{"content-type", "application/json"}}, bodies);
  ASSERT_EQ(responses.size(), hosts.size());
  std::vector<std::string> order;
  for (const Response& r : responses)
    order.push_back(r.Host);
  // Each host exactly once; the hanging node, cut off by the time limit, finishes last and the
  // slow one just before it.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> wantSorted = hosts;
  std::sort(wantSorted.begin(), wantSorted.end());
  EXPECT_EQ(sorted, wantSorted);
  EXPECT_EQ(order[3], host(3));
  EXPECT_EQ(order[4], host(6));
  for (const Response& r : responses) {
    SCOPED_TRACE(r.Host);
    if (r.Host == host(3) || r.Host == host(4)) {
      EXPECT_FALSE(r.Err) << r.Err.message();
    } else {
      // An error status, a timeout and a failed connection all set Err and leave Body empty, so
      // the text of the 500 answer does not appear there.
      EXPECT_TRUE(r.Err);
      EXPECT_EQ(r.Body, "");
    }
  }
  EXPECT_EQ(slow->Upstream("web").value_or(""), "{\"n\":3}");
  EXPECT_EQ(fast->Upstream("web").value_or(""), "{\"n\":4}");
  auto reqs = fast->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
}

TEST_F(NodeRequestTest, MultiHttpRequestWithNoHostsReturnsAtOnce) {
  std::unique_ptr<Client> cl = client();
  std::vector<Response> responses = cl->MultiHttpRequest("GET", "upstream/web", {}, port_, {}, {});
  EXPECT_TRUE(responses.empty());
}

// Each host's GET answer goes to `next`, which decides per host: a PUT of the body it makes, no
// PUT, or a failure; the GETs that fail never reach it. Every host gets one GET, and a PUT only
// where one was asked for; each host ends once, OK or not, as `finished` is told.
TEST_F(NodeRequestTest, MultiHttpGetThenPutsOnlyWhereAsked) {
  auto put = node(7);
  auto keep = node(8);
  auto refused = node(9);
  auto missing = node(10);
  // The node called missing gets no upstream, so its GET is answered with 404.
  for (auto* n : {put.get(), keep.get(), refused.get()})
    n->SetUpstream("web", "{\"servers\":[]}");
  std::unique_ptr<Client> cl = client();
  const std::vector<std::string> hosts = {host(7), host(8), host(9), host(10)};
  // The callbacks change this list and the two counters without a lock, so the test relies on
  // their not running at the same time.
  std::vector<size_t> asked;
  size_t ok = 0, failed = 0;
  std::vector<Response> responses = cl->MultiHttpGetThen(
      "upstream/web", hosts, port_, {},
      [&](size_t i, std::string body) -> Result<std::optional<std::string>> {
        asked.push_back(i);
        EXPECT_EQ(body, "{\"servers\":[]}");
        // The three outcomes of the callback: a string is sent as the PUT body, an empty optional
        // ends the host as a success without a PUT, and an error ends it as a failure with that
        // message.
        if (i == 0)
          return std::optional<std::string>("{\"servers\":[1]}");
        if (i == 1)
          return std::optional<std::string>();
        return Error("no list here");
      },
      [&](bool good) { ++(good ? ok : failed); });
  // Answers arrive in no fixed order, so the indices are sorted first. Index 3 is absent because
  // its GET failed.
  std::sort(asked.begin(), asked.end());
  EXPECT_THAT(asked, ElementsAre(0u, 1u, 2u));
  // Hosts 7 and 8 succeed, the latter without a PUT; host 9 fails by the callback's error and host
  // 10 by its 404.
  EXPECT_EQ(ok, 2u);
  EXPECT_EQ(failed, 2u);
  ASSERT_EQ(responses.size(), hosts.size());
  std::map<std::string, std::string> errors;
  // Keyed by host, since a response's position does not tell which host it came from.
  for (const Response& r : responses)
    errors[r.Host] = r.Err ? r.Err.message() : "";
  EXPECT_EQ(errors[host(7)], "");
  EXPECT_EQ(errors[host(8)], "");
  EXPECT_EQ(errors[host(9)], "no list here");
  EXPECT_THAT(errors[host(10)], HasSubstr("404"));
  EXPECT_EQ(put->Upstream("web").value_or(""), "{\"servers\":[1]}");
  auto methods = [](const testsupport::FakeNode& n) {
    std::vector<std::string> out;
    for (const testsupport::RecordedRequest& r : n.Requests())
      out.push_back(r.method);
    return out;
  };
  // The recorded order also shows that the GET came before the PUT.
  EXPECT_THAT(methods(*put), ElementsAre("GET", "PUT"));
  EXPECT_THAT(methods(*keep), ElementsAre("GET"));
  EXPECT_THAT(methods(*refused), ElementsAre("GET"));
  EXPECT_THAT(methods(*missing), ElementsAre("GET"));
  EXPECT_EQ(keep->Upstream("web").value_or(""), "{\"servers\":[]}");
}

}  // namespace
}  // namespace kedo::push
