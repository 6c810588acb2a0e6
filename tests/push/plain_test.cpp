// The fan-out's plain exchanges: which requests take them, and that they send the same bytes and
// come to the same outcomes as the same requests through libcurl: OK or failed, the same failure
// in the same words, the same status and body, the same requests received.
#include "push/plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "devserver/http_runner.h"
#include "fanout_server.h"
#include "http/client.h"
#include "push/client.h"
#include "support/env.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;

// --- Which requests go over a plain exchange ---

TEST(PlainTargetTest, OnlyPlainHttpToAnAddressWithoutProxyOrShapingHeaders) {
  // The rows with plain false leave hostHeader, target and port at their defaults, because the
  // loop compares them only for a request that has a plain target.
  struct Case {
    const char* name;
    Request req;
    bool plain;
    const char* hostHeader = "";
    const char* target = "";
    int port = 0;
  } cases[] = {
      {"address and port",
       {"GET", "http://10.0.0.7:1992/upstream/web", {}, ""},
       true,
       "10.0.0.7:1992",
       "/upstream/web",
       1992},
      {"default port leaves the Host bare",
       {"PUT", "http://10.0.0.7/x?a=1", {}, "b"},
       true,
       "10.0.0.7",
       "/x?a=1",
       80},
      {"explicit port 80 too", {"GET", "http://10.0.0.7:80/", {}, ""}, true, "10.0.0.7", "/", 80},
      {"no path", {"GET", "http://10.0.0.7:81", {}, ""}, true, "10.0.0.7:81", "/", 81},
      {"no path, no port", {"GET", "http://10.0.0.7", {}, ""}, true, "10.0.0.7", "/", 80},
      {"IPv6", {"GET", "http://[::1]:8080/a", {}, ""}, true, "[::1]:8080", "/a", 8080},
      {"custom headers",
       {"PUT", "http://10.0.0.7:1/a", {{"Content-Type", "application/json"}, {"X-A", ""}}, "b"},
       true,
       "10.0.0.7:1",
       "/a",
       1},
      {"https", {"GET", "https://10.0.0.7/a", {}, ""}, false},
      {"a host name", {"GET", "http://node-1.example:1992/a", {}, ""}, false},
      {"a short address form", {"GET", "http://127.1:1992/a", {}, ""}, false},
      {"user information", {"GET", "http://u:p@10.0.0.7/a", {}, ""}, false},
      {"port 0", {"GET", "http://10.0.0.7:0/a", {}, ""}, false},
      {"port too large", {"GET", "http://10.0.0.7:65536/a", {}, ""}, false},
      {"empty port", {"GET", "http://10.0.0.7:/a", {}, ""}, false},
      {"a dot segment", {"GET", "http://10.0.0.7/a/../b", {}, ""}, false},
      {"a trailing dot segment", {"GET", "http://10.0.0.7/a/.", {}, ""}, false},
      {"a space", {"GET", "http://10.0.0.7/a b", {}, ""}, false},
      {"a fragment", {"GET", "http://10.0.0.7/a#f", {}, ""}, false},
      {"a query without a path", {"GET", "http://10.0.0.7?a", {}, ""}, false},
      {"a Host header", {"GET", "http://10.0.0.7/a", {{"Host", "x"}}, ""}, false},
      {"a framing header",
       {"PUT", "http://10.0.0.7/a", {{"transfer-encoding", "chunked"}}, "b"},
       false},
      {"a bad header value", {"GET", "http://10.0.0.7/a", {{"X-A", "a\r\nB: c"}}, ""}, false},
      {"a bad method", {"G T", "http://10.0.0.7/a", {}, ""}, false},
  };
  // Default options for every row, so that the verdict depends on the request alone; the cases
  // after the loop vary the options instead.
  ClientOptions options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<push::PlainTarget> to = push::PlainTargetOf(options, c.req);
    // A mismatch ends the whole test at the first wrong row, whose name the trace prints. Past
    // this line an empty result is an expected refusal, so the loop may skip the remaining checks.
    ASSERT_EQ(to.has_value(), c.plain);
    if (!to)
      continue;
    EXPECT_EQ(to->hostHeader, c.hostHeader);
    EXPECT_EQ(to->target, c.target);
    EXPECT_EQ(to->port, c.port);
  }

  // What libcurl does on its own goes through libcurl: the Unix socket, and every request that
  // ProxyFor sends through a proxy (never one to this machine's addresses, nor one that
  // NO_PROXY names). The exchange log does not change the way: it shows the exchanges that run
  // without it.
  const Request remote{"GET", "http://10.0.0.7:1/a", {}, ""};
  const Request loopback{"GET", "http://127.0.0.9:1/a", {}, ""};
  const Request exempt{"GET", "http://10.0.9.9:1/a", {}, ""};
  ClientOptions viaSocket;
  viaSocket.unixSocket = "/tmp/s";
  EXPECT_FALSE(push::PlainTargetOf(viaSocket, remote));
  const std::map<std::string, std::string> vars = {{"HTTP_PROXY", "http://10.0.0.1:3128"},
                                                   {"NO_PROXY", "10.0.9.0/24"}};
  ClientOptions proxied = options;
  // The variables are read through a lookup given by the test, so that the result does not hang on
  // the environment the tests run in. A name that is not in the map gives a null pointer, as
  // getenv does for an unset variable.
  proxied.proxies = std::make_shared<const ProxyEnvironment>(
      ProxyEnvironment::From([&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
      }));
  // The control for the lines below: the same request has a plain target under the default
  // options, so its refusal with `proxied` comes from the proxy settings alone.
  EXPECT_TRUE(push::PlainTargetOf(options, remote));
  EXPECT_FALSE(push::PlainTargetOf(proxied, remote));
  EXPECT_TRUE(push::PlainTargetOf(proxied, loopback));
  EXPECT_TRUE(push::PlainTargetOf(proxied, exempt));
  ClientOptions logged = options;
  logged.log = std::make_shared<ExchangeLog>(2, false, false, 0);
  EXPECT_TRUE(push::PlainTargetOf(logged, remote));
}

// --- The same as libcurl ---

// An outcome with the numbers of milliseconds taken out: they differ from run to run.
std::string outcome(const Result<Response>& r) {
  // The text starts with the status or with "error ", and tests match on that start. For a success
  // the status line and the body follow, then one line for each header.
  std::string s =
      r.ok() ? std::to_string(r.value().status) + " " + r.value().statusLine + " " + r.value().body
             : "error " + r.error().message();
  if (r.ok()) {
    // The headers keep the order in which the response lists them, so a difference in order fails
    // the comparison as well as a missing header.
    for (const Header& h : r.value().headers) {
      // Date depends on the second in which the server answered, and the two runs being compared
      // happen one after the other.
      if (!EqualFold(h.name, "Date"))
        s += "\n" + h.name + ": " + h.value;
    }
  }
  // Turns "timed out after 400 ms" into "timed out after N ms": the group keeps the unit and only
  // the number goes. It works on the whole text, so such a number in a body is replaced too.
  return std::regex_replace(s, std::regex("[0-9]+ (ms|milliseconds)"), "N $1");
}

// Runs the requests once, in the way `plain` chooses; a test calls it twice to compare the ways.
// Element i of the result joins all outcomes of request i, each closed by a "---" line, so a chain
// of GET and PUT leaves two records in one string.
std::vector<std::string> runBoth(const std::vector<Request>& reqs, ClientOptions o, bool plain,
                                 bool chained) {
  // This only permits plain exchanges. A request that PlainTargetOf refuses still goes through
  // libcurl when it is true.
  o.plainExchanges = plain;
  // Set for both ways, because the tests compare failure messages word for word.
  o.ownFailureWords = true;
  Client client(o);
  // Has its full size from the start, as the callbacks write by index and the answers need not
  // arrive in the order of the requests.
  std::vector<std::string> out(reqs.size());
  auto record = [&](size_t i, Result<Response> r) { out[i] += outcome(r) + "\n---\n"; };
  if (chained) {
    // Each GET answered below 400 is followed by a PUT of "new" to the same URL.
    push::DoChained(
        client.options(), reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
          // Must be worked out before record() runs, which moves `r` away and fills out[i]. The
          // empty out[i] marks the first answer: reqs[i] is still the GET when the PUT's answer
          // comes, so without that test each successful PUT would bring on another one.
          bool more = reqs[i].method == "GET" && r.ok() && r.value().status < 400 && out[i].empty();
          record(i, std::move(r));
          if (!more)
            return std::nullopt;
          // The returned request carries the chain on; nullopt above ends it.
          return Request{"PUT", reqs[i].url, {{"Content-Type", "application/json"}}, "new"};
        });
  } else {
    // A few at a time: the test server's listen queue is short, and a connection it drops waits
    // a second for the next try, past the time limit.
    for (size_t from = 0; from < reqs.size(); from += 3) {
      // The end is clipped for a last batch that is not full: with 20 requests the batches start
      // at 0, 3 and so on up to 18, and the last one holds 18 and 19 only.
      std::vector<Request> some(reqs.begin() + from,
                                reqs.begin() + std::min(reqs.size(), from + 3));
      // The index DoAll reports counts within the batch, so `from` is added: i = 1 in the batch
      // from 18 is request 19. `some` and `from` last for one pass of the loop, so the callbacks
      // must have been made when DoAll returns.
      push::DoAll(client.options(), some,
                  [&](size_t i, Result<Response> r) { record(from + i, std::move(r)); });
    }
  }
  return out;
}

// Sends one list of requests twice to the same servers, first plain and then through libcurl. It
// compares the outcomes request by request, and then what the servers recorded in the first run
// with what they recorded in the second.
TEST(PlainExchangeTest, ComesToTheSameOutcomesAsLibcurl) {
  TestServer server;
  // Reached only through the redirects to /echo/g and /echo/h. Its record shows which headers and
  // which body go along to another server, and that must be the same both ways.
  TestServer other(testsupport::LoopbackAddress());
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/x";
  // The header with an empty value is a case of its own: libcurl takes "Name:" as an order to
  // leave the header out and sends an empty one only when it is written "Name;".
  const std::vector<Header> token = {{"X-Consul-Token", "t1"}, {"X-Empty", ""}};
  // Positions matter here: the checks below pick out requests 8, 10, 18 and 19 by index, so a new
  // request belongs at the end, or those numbers must move with it.
  const std::vector<Request> reqs = {
      {"GET", server.url("/echo/a?x=1"), token, ""},
      {"PUT", server.url("/echo/b"), {{"Content-Type", "application/json"}}, "{\"v\":1}"},
      {"PUT", server.url("/echo/c"), {}, ""},
      {"POST", server.url("/echo/d"), {{"User-Agent", "other"}}, "p"},
      {"HEAD", server.url("/echo/e"), {}, ""},
      {"DELETE", server.url("/echo/f"), {}, ""},
      {"GET", server.url("/status/404"), {}, ""},
      {"GET", server.url("/status/204"), {}, ""},
      {"GET", server.url("/big/300000"), {}, ""},
      {"GET", server.url("/big/150000"), {}, ""},
      {"PUT", server.url("/echo/large"), {}, std::string(size_t{1} << 20, 'x')},
      {"PUT", server.url("/r301"), {{"Content-Type", "text/plain"}}, "v"},
      {"PUT", server.url("/r307"), {{"Content-Type", "text/plain"}}, "v"},
      {"GET", server.url("/loop"), {}, ""},
      {"GET", server.url("/to/302?url=/echo/rel"), {}, ""},
      {"GET", server.url("/to/302?url=echo/sibling"), {}, ""},
      {"GET", server.url("/to/302?url=" + other.url("/echo/g")), token, ""},
      {"PUT", server.url("/to/307?url=" + other.url("/echo/h")), {}, "w"},
      {"GET", refused, {}, ""},
      {"GET", server.url("/hang"), {}, ""},
  };
  ClientOptions o;
  // Bounds the wait for /hang, and applies to every other request in the list too, which must
  // therefore be answered well within it.
  o.timeout = std::chrono::milliseconds(400);
  // Lies between the two /big requests: 150000 bytes pass and 300000 bytes are refused.
  o.maxBodyBytes = 200000;
  for (const Request& req : reqs)
    ASSERT_TRUE(push::PlainTargetOf(o, req)) << req.url;  // so each goes over a plain exchange
  std::vector<std::string> plain = runBoth(reqs, o, true, false);
  // Read before the libcurl run starts, so these hold the plain requests alone. The servers keep
  // adding to the same record, and the copies taken after the second run contain both.
  std::vector<testsupport::RecordedRequest> plainSeen = server.Requests();
  std::vector<testsupport::RecordedRequest> plainOther = other.Requests();
  std::vector<std::string> curl = runBoth(reqs, o, false, false);
  std::vector<testsupport::RecordedRequest> seen = server.Requests();
  std::vector<testsupport::RecordedRequest> otherSeen = other.Requests();
  for (size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(plain[i], curl[i]) << reqs[i].method << " " << reqs[i].url;
  // Comparing the two ways would also pass if both gave the same wrong text, so a few outcomes are
  // held to their exact words.
  EXPECT_EQ(plain[18], "error Get \"" + refused + "\": connection refused\n---\n");
  EXPECT_EQ(plain[19], "error Get \"" + server.url("/hang") +
                           "\": timed out after N ms waiting for the answer\n---\n");
  EXPECT_EQ(plain[8], "error Get \"" + server.url("/big/300000") +
                          "\": response body larger than 200000 bytes\n---\n");
  // The body sent was 1 << 20 = 1048576 bytes, and the answer names that number, so the whole of
  // it arrived.
  EXPECT_THAT(plain[10], HasSubstr("\"body\":\"1048576\""));

  // Both sent the same requests, in the same shape.
  auto key = [](const testsupport::RecordedRequest& r) {
    // Takes in the headers as well as the request line and body, so a header that only one way
    // sends makes the keys differ.
    std::string s = r.method + " " + r.path + "?" + r.query + " " + r.body;
    for (const auto& [name, value] : r.headers)
      s += "\n" + name + ": " + value;
    return s;
  };
  // Makes keys for the half-open range from `from` to `to`. They are sorted because the requests
  // of one batch can reach the server in any order, which may differ between the runs.
  auto keys = [&](const std::vector<testsupport::RecordedRequest>& rs, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i)
      out.push_back(key(rs[i]));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Has to stop the test on failure: the next check splits `seen` at plainSeen.size() and reads up
  // to its end. The count is compared with the first run and not with the 20 requests, since
  // redirects add requests and the refused connection adds none.
  ASSERT_EQ(seen.size(), 2 * plainSeen.size());
  EXPECT_EQ(keys(seen, 0, plainSeen.size()), keys(seen, plainSeen.size(), seen.size()));
  ASSERT_EQ(otherSeen.size(), 2 * plainOther.size());
  EXPECT_EQ(keys(otherSeen, 0, plainOther.size()),
            keys(otherSeen, plainOther.size(), otherSeen.size()));
}

// An answer both ways refuse, or take, alike: a GET answered as `script` says, followed by a PUT
// when it succeeds (see runBoth).
struct AnswerCase {
  const char* name;
  std::string script;
  // Whole header lines, each with its own line end, which the node puts into the head of its
  // answer.
  std::string extraHead;
  std::string get;                    // what comes of the GET: "error <why>" or "<status>"
  std::vector<std::string> received;  // the requests the node received
};

// Each case runs both ways through a chain, so the received list also shows what happens next: a
// refused GET must not be followed by the PUT, while an accepted one must be.
TEST(PlainExchangeTest, RefusesAndTakesTheSameAnswersAsLibcurl) {
  // The leading number is the connection the request came over: "1 PUT" reuses the connection of
  // the GET, "2 PUT" came over a second one.
  const std::string get = "1 GET /upstream/web HTTP/1.1";
  const std::string put = "1 PUT /upstream/web HTTP/1.1";
  // Built from lines of about 1 KB, so that only the size of the whole head is large. The length
  // so far goes into each name, which keeps the names distinct.
  std::string longHead;
  while (longHead.size() < 180000)
    longHead +=
        "X-Filler-" + std::to_string(longHead.size()) + ": " + std::string(990, 'f') + "\r\n";
  // Stops at 310000 bytes or just above, past the limit of 300 * 1024 = 307200, while each line
  // stays far below the limit for a line.
  std::string tooLong;
  while (tooLong.size() < 310000)
    tooLong += "X-Filler-" + std::to_string(tooLong.size()) + ": " + std::string(990, 'f') + "\r\n";
  // The X-Long line does the reverse of the fillers: its 110000 bytes exceed the line limit of 100
  // * 1024 = 102400 but stay under the 307200 for a head, so each limit is met on its own.
  const std::vector<AnswerCase> cases = {
      {"two different lengths",
       "L",
       "",
       "error invalid answer: conflicting Content-Length values",
       {get}},
      {"a length and chunked coding",
       "T",
       "",
       "error invalid answer: Content-Length together with Transfer-Encoding",
       {get}},
      {"a chunk size that is not hexadecimal",
       "z",
       "",
       "error invalid answer: invalid chunk size",
       {get}},
      {"a head of 180 KB", "a", longHead, "200", {get, put}},
      {"a head over 300 KiB",
       "a",
       tooLong,
       "error invalid answer: a head larger than 307200 bytes",
       {get}},
      {"a head line over 100 KiB",
       "a",
       "X-Long: " + std::string(110000, 'l') + "\r\n",
       "error invalid answer: a head line longer than 102400 bytes",
       {get}},
      {"no answer at all", "x", "", "error connection closed before the answer", {get}},
      // Nothing goes to where it points; the PUT goes to the node, on a new connection.
      {"a redirect is an answer, not followed",
       "2",
       "",
       "302",
       {get, "2 PUT /upstream/web HTTP/1.1"}},
  };
  for (const AnswerCase& c : cases) {
    for (bool plain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", libcurl"));
      ScriptedNode::Setup setup;
      setup.extraHead = c.extraHead;
      setup.location = "http://127.0.0.1:1/elsewhere";
      // A new node for each run, so that connection numbers start at 1 again and requests() holds
      // this run alone.
      ScriptedNode node(c.script, setup);
      const std::string url = node.url("/upstream/web");
      ClientOptions o;
      // With this off the 302 itself is the outcome. It is below 400, so runBoth goes on to the
      // PUT.
      o.followRedirects = false;
      std::vector<std::string> got = runBoth({{"GET", url, {}, ""}}, o, plain, true);
      // Dropping the 6 characters of "error " lets the URL go in between: "error invalid answer:
      // invalid chunk size" becomes error Get "<url>": invalid answer: invalid chunk size, closed
      // by the record's end. A status such as "200" becomes "200 ".
      std::string want = c.get.rfind("error ", 0) == 0
                             ? "error Get \"" + url + "\": " + c.get.substr(6) + "\n---\n"
                             : c.get + " ";
      // Only the start is compared, since a success goes on with the status line, the headers and
      // the PUT's record. An error is still checked to its last word, because `want` then includes
      // the closing "---".
      EXPECT_EQ(got[0].substr(0, want.size()), want);
      EXPECT_EQ(node.requests(), c.received);
    }
  }
}

TEST(PlainExchangeTest, SendsTheSameBytesAsLibcurl) {
  std::vector<std::vector<std::string>> heads;
  for (bool plain : {true, false}) {
    // Two answers, one for the GET and one for the PUT that runBoth sends after it.
    ScriptedNode node("aa");
    const std::string url = node.url("/upstream/web?dc=1");
    ClientOptions o;
    runBoth({{"GET", url, {{"X-Consul-Token", "t"}, {"X-Empty", ""}}, ""}}, o, plain, true);
    std::vector<std::string> sent = node.heads();
    for (std::string& head : sent)
      head = std::regex_replace(head, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:P");
    heads.push_back(sent);
    // The GET and the PUT shared one connection, in both ways.
    EXPECT_EQ(node.accepted(), 1u);
  }
  // Guards the comparison below, which two empty lists would pass as well. Index 0 is the plain
  // run and index 1 the libcurl run.
  ASSERT_EQ(heads[0].size(), 2u);
  EXPECT_EQ(heads[0], heads[1]);

  // A host name goes through libcurl, with the chain's GET and PUT still on one connection.
  ScriptedNode node("aa");
  // Only the spelling of the host changes: localhost leads to the same listening node, but it is a
  // name and not an address.
  std::string url = std::regex_replace(node.url("/a"), std::regex("127\\.0\\.0\\.1"), "localhost");
  ClientOptions o;
  ASSERT_FALSE(push::PlainTargetOf(o, {"GET", url, {}, ""}));
  // Asks for plain exchanges, yet the request takes the other way by itself. Both records stand in
  // element 0, with the node's "answer 0" to the GET and "answer 1" to the PUT, 8 bytes each.
  EXPECT_EQ(runBoth({{"GET", url, {}, ""}}, o, true, true)[0],
            "200 HTTP/1.1 200 OK answer 0\nContent-Length: 8\n---\n200 HTTP/1.1 200 OK answer "
            "1\nContent-Length: 8\n---\n");
  EXPECT_EQ(node.accepted(), 1u);
}

TEST(PlainExchangeTest, ReachesAnIPv6AddressLikeLibcurl) {
  TestServer v6("::1");
  // The server has no port when it could not listen on ::1; the test is then skipped and does not
  // count as failed.
  if (v6.port() <= 0)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string url = "http://[::1]:" + std::to_string(v6.port()) + "/echo/v6";
  ClientOptions o;
  ASSERT_TRUE(push::PlainTargetOf(o, {"GET", url, {}, ""}));
  std::vector<std::string> plain = runBoth({{"GET", url, {}, ""}}, o, true, false);
  std::vector<std::string> curl = runBoth({{"GET", url, {}, ""}}, o, false, false);
  EXPECT_EQ(plain, curl);
  // Rules out that the two outcomes agree only because both runs failed alike.
  EXPECT_THAT(plain[0], testing::StartsWith("200 "));
  std::vector<testsupport::RecordedRequest> seen = v6.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The address keeps its brackets in the Host header, as the colon before the port could not be
  // told from those of the address otherwise.
  const std::string host = "[::1]:" + std::to_string(v6.port());
  EXPECT_EQ(seen[0].Header("Host"), host);
  EXPECT_EQ(seen[1].Header("Host"), host);
}

}  // namespace
}  // namespace kedo::http
