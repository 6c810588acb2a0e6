// The fan-out's plain exchanges: which requests take them, how their answers are read, and that
// they send the same bytes and come to the same outcomes as the same requests through libcurl.
#include "http/plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "devserver/http_runner.h"
#include "fanout_server.h"
#include "http/client.h"
#include "support/env.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;

// --- Which requests go over a plain exchange ---

TEST(PlainTargetTest, OnlyPlainHttpToAnAddressWithoutProxyOrShapingHeaders) {
  // The rows with plain set to false leave hostHeader, target and port at their defaults, because
  // the loop stops at has_value() for them. A row that expects a plain exchange has to fill in all
  // three.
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
  ClientOptions options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PlainTarget> to = PlainTargetOf(options, c.req);
    // Must be an ASSERT: a mismatch leaves the test here, before to is dereferenced for a request
    // that unexpectedly got no target.
    ASSERT_EQ(to.has_value(), c.plain);
    if (!to)
      continue;
    EXPECT_EQ(to->hostHeader, c.hostHeader);
    // The target keeps the query, as in /x?a=1, and a URL without a path still asks for "/".
    EXPECT_EQ(to->target, c.target);
    EXPECT_EQ(to->port, c.port);
  }

  // What libcurl does on its own goes through libcurl: the Unix socket, the exchange log, and
  // a proxy from the environment (which never applies to this machine's addresses).
  const Request remote{"GET", "http://10.0.0.7:1/a", {}, ""};
  const Request loopback{"GET", "http://127.0.0.9:1/a", {}, ""};
  // Only the socket differs from the default options used above, and http_proxy is set further
  // down, so a refusal here comes from the socket and not from a proxy.
  ClientOptions viaSocket;
  viaSocket.unixSocket = "/tmp/s";
  EXPECT_FALSE(PlainTargetOf(viaSocket, remote));
  testsupport::ScopedEnv env;
  env.Set("http_proxy", "http://10.0.0.1:3128");
  EXPECT_FALSE(PlainTargetOf(options, remote));
  EXPECT_TRUE(PlainTargetOf(options, loopback));
}

// --- Reading answers ---

struct AnswerCase {
  const char* name;
  std::string bytes;
  AnswerReader::State state;  // after the bytes and the end of the connection
  // Stays 0 when reading fails in the head, as with a cut head or a bad status. A failure after
  // the head, such as a cut body, still reports the status that was read.
  long status = 0;
  std::string body = "";
  std::string error = "";
  // True when the answer belongs to a HEAD request: a Content-Length of 9 then announces no bytes
  // to wait for, and the answer is complete at the end of its head.
  bool head = false;
  bool trailing = false;
  // 0 means no limit: the rows that leave it out still read bodies such as the 5 bytes of "hello".
  size_t maxBody = 0;
};

// Folds what a reader ended up with into one string, so that a single comparison covers two runs.
// It includes the headers, which the case table does not list, so a header lost or damaged at some
// cut still shows up as a difference.
std::string describe(AnswerReader& r) {
  std::string out = std::to_string(static_cast<int>(r.state())) + " " +
                    std::to_string(r.response().status) + " [" + r.response().body + "] " +
                    r.error() + (r.trailingBytes() ? " trailing" : "");
  for (const Header& h : r.response().headers)
    out += " " + h.name + "=" + h.value;
  return out;
}

// Feeds each answer in every split and in both stop modes, with a new reader each time. An answer
// of n bytes, n at least 1, gives n + 1 splits: whole, single bytes, and n - 1 cuts into two. The
// 13 bytes of the SSH row thus make 14 splits and 28 readers.
TEST(AnswerReaderTest, ReadsEveryFramingTheSameHoweverTheBytesArrive) {
  using S = AnswerReader::State;
  // A body that breaks off keeps what arrived: 3 of 9 bytes leave "abc" and 6 bytes remaining. A
  // body over the limit comes out empty instead, even when its first chunk was within it: two
  // chunks of 6 make 12, over the limit of 10, and "abcdef" must not be left behind.
  const std::vector<AnswerCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v \r\n\r\nhello", S::kDone, 200,
       "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\n"
       "T: 1\r\n\r\n",
       S::kDone, 200, "hello!"},
      {"until the connection ends", "HTTP/1.0 200 OK\r\n\r\nall of it", S::kDone, 200, "all of it"},
      {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", S::kDone, 404, "no"},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", S::kDone,
       201, "x"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", S::kDone, 204, ""},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200",
       S::kDone, 200, "x", "", false, true},
      {"a 204 followed by bytes", "HTTP/1.1 204 No Content\r\n\r\nstale", S::kDone, 204, "", "",
       false, true},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", S::kDone, 200, "", "",
       true},
      {"nothing at all", "", S::kFailed, 0, "", "Empty reply from server"},
      {"a cut head", "HTTP/1.1 200 OK\r\nContent-Le", S::kFailed, 0, "",
       "transfer closed with outstanding read data remaining"},
      {"a cut body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", S::kFailed, 200, "abc",
       "transfer closed with 6 bytes remaining to read"},
      {"cut chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", S::kFailed,
       200, "ab", "transfer closed with outstanding read data remaining"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", S::kFailed, 0, "", "Received HTTP/0.9 when not allowed"},
      {"another version", "HTTP/2 200\r\n\r\n", S::kFailed, 0, "",
       "Unsupported HTTP version in response"},
      {"a bad status", "HTTP/1.1 2x0 OK\r\n\r\n", S::kFailed, 0, "",
       "Unsupported response code in HTTP response"},
      {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", S::kFailed, 200, "",
       "Invalid Content-Length: -1"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       S::kFailed, 200, "", "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"a length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", S::kFailed, 200,
       "", "response body larger than 10 bytes", false, false, 10},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n",
       S::kFailed, 200, "", "response body larger than 10 bytes", false, false, 10},
      {"a body to the end over the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789x", S::kFailed, 200,
       "", "response body larger than 10 bytes", false, false, 10},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, and cut at every place into two.
    std::vector<std::vector<std::string>> splits = {{c.bytes}, {}};
    // For the empty answer this split stays without parts, so Feed is not called at all and End
    // alone has to report the empty reply.
    for (char ch : c.bytes)
      splits[1].push_back(std::string(1, ch));
    // Starts at 1 and stops before the size, so neither half is empty; the uncut answer is already
    // the first split.
    for (size_t at = 1; at < c.bytes.size(); ++at)
      splits.push_back({c.bytes.substr(0, at), c.bytes.substr(at)});
    // Declared outside the loop over the stop modes, so a reader that stops at the head is
    // compared with one that does not, and not just with its own kind.
    std::string first;
    // Also when the reader stops between head and body, as the fan-out has it do: it reads on
    // from where it stopped.
    for (bool stop : {false, true}) {
      for (const auto& parts : splits) {
        AnswerReader r(c.head, c.maxBody, stop);
        for (const std::string& part : parts) {
          // With stop set, Feed halts at the end of the head even if the part holds body bytes
          // too. Without Continue the reader would stay there and those bytes would never be read.
          if (r.Feed(part) == S::kHead)
            r.Continue();
        }
        // Tells the reader that the connection ended. An answer without a length, like the
        // HTTP/1.0 row, becomes complete only here, and an unfinished one turns into kFailed with
        // its error text.
        r.End();
        EXPECT_EQ(r.state(), c.state);
        EXPECT_EQ(r.response().status, c.status);
        EXPECT_EQ(r.response().body, c.body);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.trailingBytes(), c.trailing);
        // describe() starts with the state's number and so is never empty; the first run alone
        // fills this in.
        if (first.empty())
          first = describe(r);
        // An ASSERT, so that one fault does not repeat itself for each of the remaining splits.
        ASSERT_EQ(describe(r), first);
      }
    }
  }
  AnswerReader r(false, 0);
  // The blanks around a header's value are dropped, so "  v " reads as "v", and the status line is
  // kept without its line end.
  r.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v \r\n\r\nhello");
  EXPECT_EQ(r.response().statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(r.response().headers.size(), 2u);
  EXPECT_EQ(r.response().headers[1].name, "X-A");
  EXPECT_EQ(r.response().headers[1].value, "v");

  // Stopped at the head, it keeps what came after it, and nothing of the body is read yet.
  AnswerReader stopped(false, 0, /*stopAtHead=*/true);
  EXPECT_EQ(stopped.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"), S::kHead);
  // The announced length is known as soon as the head is read, while the three bytes "hel" that
  // came along do not count as body yet.
  EXPECT_EQ(stopped.expected(), 5);
  EXPECT_EQ(stopped.bodyBytes(), 0u);
  // Reserves far more than the 5 bytes to come; this must change neither the body nor the point at
  // which it is complete.
  stopped.ReserveBody(size_t{1} << 20);
  // Takes in the kept "hel", 3 of 5 bytes, so more is needed; the "lo" fed next completes it.
  EXPECT_EQ(stopped.Continue(), S::kMore);
  EXPECT_EQ(stopped.Feed("lo"), S::kDone);
  EXPECT_EQ(stopped.response().body, "hello");
}

// --- The same as libcurl ---

// An outcome with the numbers of milliseconds taken out: they differ from run to run.
std::string outcome(const Result<Response>& r) {
  std::string s =
      r.ok() ? std::to_string(r.value().status) + " " + r.value().statusLine + " " + r.value().body
             : "error " + r.error().message();
  if (r.ok()) {
    for (const Header& h : r.value().headers) {
      // Date is left out because the two runs may fall into different seconds. The other headers
      // are compared, in the order they came.
      if (!EqualFold(h.name, "Date"))
        s += "\n" + h.name + ": " + h.value;
    }
  }
  // Works on the whole text, errors and bodies alike: "401 ms" becomes "N ms" in both runs.
  return std::regex_replace(s, std::regex("[0-9]+ (ms|milliseconds)"), "N $1");
}

// Makes one run of the requests, over plain exchanges or through libcurl as plain says; callers
// run it once each way and compare. The result has one string per request, at the request's index,
// holding each of its outcomes followed by a "---" line.
std::vector<std::string> runBoth(const std::vector<Request>& reqs, ClientOptions o, bool plain,
                                 bool chained) {
  o.plainExchanges = plain;
  Client client(o);
  std::vector<std::string> out(reqs.size());
  // Appends rather than assigns, since a chained request reports twice under the same index: first
  // its GET, then its PUT.
  auto record = [&](size_t i, Result<Response> r) { out[i] += outcome(r) + "\n---\n"; };
  if (chained) {
    // Each GET answered below 400 is followed by a PUT of "new" to the same URL.
    client.DoChained(reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
      // Has to be worked out before record(), which takes r away and fills out[i]. The empty
      // out[i] is also what ends the chain: when the PUT's answer arrives, reqs[i].method is still
      // "GET", so without that test another PUT would follow each good one.
      bool more = reqs[i].method == "GET" && r.ok() && r.value().status < 400 && out[i].empty();
      record(i, std::move(r));
      if (!more)
        return std::nullopt;
      return Request{"PUT", reqs[i].url, {{"Content-Type", "application/json"}}, "new"};
    });
  } else {
    // A few at a time: the test server's listen queue is short, and a connection it drops waits
    // a second for the next try, past the time limit.
    for (size_t from = 0; from < reqs.size(); from += 3) {
      std::vector<Request> some(reqs.begin() + from,
                                reqs.begin() + std::min(reqs.size(), from + 3));
      // The callback counts from 0 within its batch, so from is added to find the request's place.
      // Twenty requests make seven batches, the last one holding two.
      client.DoAll(some, [&](size_t i, Result<Response> r) { record(from + i, std::move(r)); });
    }
  }
  return out;
}

TEST(PlainExchangeTest, ComesToTheSameOutcomesAsLibcurl) {
  TestServer server;
  // A second address, so that redirects can lead to another host. Its own record shows which
  // headers and body were carried over there.
  TestServer other("127.0.0.2");
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/x";
  const std::vector<Header> token = {{"X-Consul-Token", "t1"}, {"X-Empty", ""}};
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
  // Well below the 5 seconds that /hang takes, so that request runs into the limit in both runs.
  o.timeout = std::chrono::milliseconds(400);
  // Lies between the two /big sizes: 150000 bytes fit and 300000 do not. The upload of 1 MiB is
  // not affected, as /echo answers with its length only.
  o.maxBodyBytes = 200000;
  for (const Request& req : reqs)
    ASSERT_TRUE(PlainTargetOf(o, req)) << req.url;  // so each goes over a plain exchange
  std::vector<std::string> plain = runBoth(reqs, o, true, false);
  // Taken before the libcurl run starts. The server goes on adding to the same list, so this size
  // marks where the second run's requests begin.
  std::vector<testsupport::RecordedRequest> plainSeen = server.Requests();
  std::vector<testsupport::RecordedRequest> plainOther = other.Requests();
  std::vector<std::string> curl = runBoth(reqs, o, false, false);
  std::vector<testsupport::RecordedRequest> seen = server.Requests();
  std::vector<testsupport::RecordedRequest> otherSeen = other.Requests();
  for (size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(plain[i], curl[i]) << reqs[i].method << " " << reqs[i].url;
  // Equal outcomes could also be equally wrong, so three are checked by their text. The indices
  // are places in reqs: 18 is the refused port, 19 is /hang and 10 the large upload. A request
  // added before them shifts these numbers.
  EXPECT_THAT(plain[18], HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(plain[19], HasSubstr("timed out"));
  EXPECT_THAT(plain[10], HasSubstr("\"body\":\"1048576\""));

  // Both sent the same requests, in the same shape.
  auto key = [](const testsupport::RecordedRequest& r) {
    std::string s = r.method + " " + r.path + "?" + r.query + " " + r.body;
    for (const auto& [name, value] : r.headers)
      s += "\n" + name + ": " + value;
    return s;
  };
  // Takes the range from from up to, but not including, to. The keys are sorted because the
  // requests of one batch are under way together and may arrive in either order.
  auto keys = [&](const std::vector<testsupport::RecordedRequest>& rs, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i)
      out.push_back(key(rs[i]));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The halves can only be told apart if both runs sent equally many requests, so this has to hold
  // before the list is split at plainSeen.size().
  ASSERT_EQ(seen.size(), 2 * plainSeen.size());
  EXPECT_EQ(keys(seen, 0, plainSeen.size()), keys(seen, plainSeen.size(), seen.size()));
  ASSERT_EQ(otherSeen.size(), 2 * plainOther.size());
  EXPECT_EQ(keys(otherSeen, 0, plainOther.size()),
            keys(otherSeen, plainOther.size(), otherSeen.size()));
}

TEST(PlainExchangeTest, SendsTheSameBytesAsLibcurl) {
  std::vector<std::vector<std::string>> heads;
  for (bool plain : {true, false}) {
    // Each run gets a node of its own, so accepted() and heads() count that run alone.
    ScriptedNode node("aa");
    const std::string url = node.url("/upstream/web?dc=1");
    ClientOptions o;
    runBoth({{"GET", url, {{"X-Consul-Token", "t"}, {"X-Empty", ""}}, ""}}, o, plain, true);
    std::vector<std::string> sent = node.heads();
    for (std::string& head : sent)
      head = std::regex_replace(head, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:P");
    heads.push_back(sent);
    // One connection for two requests: the chain's PUT has to reuse the one its GET came over.
    EXPECT_EQ(node.accepted(), 1u);
  }
  ASSERT_EQ(heads[0].size(), 2u);
  // Compared unsorted, since the PUT is sent only after the GET's answer. Unlike the sorted keys
  // above, this also catches a difference in the order or spelling of headers.
  EXPECT_EQ(heads[0], heads[1]);

  // A host name goes through libcurl, with the chain's GET and PUT still on one connection.
  ScriptedNode node("aa");
  std::string url = std::regex_replace(node.url("/a"), std::regex("127\\.0\\.0\\.1"), "localhost");
  ClientOptions o;
  // Makes sure that the run below really goes through libcurl although it allows plain exchanges.
  ASSERT_FALSE(PlainTargetOf(o, {"GET", url, {}, ""}));
  // Two outcomes under one index, the GET's and then the PUT's, each with its status, status line,
  // body and headers. The length of 8 is that of "answer 0".
  EXPECT_EQ(runBoth({{"GET", url, {}, ""}}, o, true, true)[0],
            "200 HTTP/1.1 200 OK answer 0\nContent-Length: 8\n---\n200 HTTP/1.1 200 OK answer "
            "1\nContent-Length: 8\n---\n");
  EXPECT_EQ(node.accepted(), 1u);
}

TEST(PlainExchangeTest, ReachesAnIPv6AddressLikeLibcurl) {
  TestServer v6("::1");
  if (v6.port() <= 0)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string url = "http://[::1]:" + std::to_string(v6.port()) + "/echo/v6";
  ClientOptions o;
  ASSERT_TRUE(PlainTargetOf(o, {"GET", url, {}, ""}));
  std::vector<std::string> plain = runBoth({{"GET", url, {}, ""}}, o, true, false);
  std::vector<std::string> curl = runBoth({{"GET", url, {}, ""}}, o, false, false);
  EXPECT_EQ(plain, curl);
  // Without this, two runs that failed with the same error would pass as equal.
  EXPECT_THAT(plain[0], testing::StartsWith("200 "));
  std::vector<testsupport::RecordedRequest> seen = v6.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "[::1]:" + std::to_string(v6.port());
  // The runs follow one another, so the first request is the plain one and the second libcurl's.
  // Both must keep the brackets around the address in Host, or its colons could not be told from
  // the one before the port.
  EXPECT_EQ(seen[0].Header("Host"), host);
  EXPECT_EQ(seen[1].Header("Host"), host);
}

}  // namespace
}  // namespace kedo::http
