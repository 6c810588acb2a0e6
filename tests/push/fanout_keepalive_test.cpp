// A fan-out chain's GET and PUT on one connection: the PUT takes the GET's connection only after
// a clean answer, closes it, and is never sent twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fanout_server.h"
#include "http/client.h"
#include "push/client.h"
#include "support/env.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;

struct Outcome {
  std::string get;  // "<status> <body>" or "error <message>"
  std::string put;  // the same, "" when no PUT was sent
};

std::string shown(const Result<Response>& r) {
  return r.ok() ? std::to_string(r.value().status) + " " + r.value().body
                : "error " + r.error().message();
}

// One chain as a push runs it: a GET, then, when the node answered below 400, a PUT to the same
// URL; over the fan-out's plain exchanges or libcurl's.
Outcome push(const ScriptedNode& node, bool plain) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(5000);
  o.plainExchanges = plain;
  Client client(o);
  Outcome out;
  const std::string url = node.url("/upstream/web");
  int step = 0;
  push::DoChained(client.options(), {{"GET", url, {}, ""}},
                  [&](size_t, Result<Response> r) -> std::optional<Request> {
                    if (step++ > 0) {
                      out.put = shown(r);
                      return std::nullopt;
                    }
                    out.get = shown(r);
                    if (!r.ok() || r.value().status >= 400)
                      return std::nullopt;
                    return Request{"PUT", url, {}, "new"};
                  });
  return out;
}

// Each case once per engine.
template <typename T>
std::vector<std::pair<T, bool>> engines(const std::vector<T>& cases) {
  std::vector<std::pair<T, bool>> out;
  for (bool plain : {true, false}) {
    for (const T& c : cases)
      out.push_back({c, plain});
  }
  return out;
}

struct ReuseCase {
  const char* name;
  char answer;  // how the node answers the GET (see ScriptedNode)
  std::string get;
  std::vector<std::string> received;
  size_t connections;
};

TEST(FanOutKeepAliveTest, ThePutTakesTheConnectionOnlyAfterACleanAnswer) {
  const std::string put = "1 PUT /upstream/web HTTP/1.1";
  const std::string putOnNew = "2 PUT /upstream/web HTTP/1.1";
  const std::string get = "1 GET /upstream/web HTTP/1.1";
  const std::vector<ReuseCase> cases = {
      {"a body of the length announced", 'a', "200 answer 0", {get, put}, 1},
      {"a chunked body", 'k', "200 answer 0", {get, put}, 1},
      {"the node said Connection: close", 'C', "200 answer 0", {get, putOnNew}, 2},
      {"an HTTP/1.0 node", 'h', "200 answer 0", {get, putOnNew}, 2},
      {"a body that ends with the connection", 'u', "200 answer 0", {get, putOnNew}, 2},
      {"bytes past the announced length", 'e', "200 answer 0", {get, putOnNew}, 2},
      {"bytes past the chunked body", 'K', "200 answer 0", {get, putOnNew}, 2},
      {"a 204 followed by bytes", 'n', "204 ", {get, putOnNew}, 2},
      {"a 404 ends the chain", 'm', "404 answer 0", {get}, 1},
  };
  for (const auto& [c, plain] : engines(cases)) {
    SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", libcurl"));
    ScriptedNode node(std::string(1, c.answer));
    Outcome out = push(node, plain);
    EXPECT_EQ(out.get, c.get);
    // The PUT's answer is its own, never bytes the node sent after the GET's answer.
    EXPECT_EQ(out.put, c.received.size() > 1 ? "200 answer 1" : "");
    EXPECT_EQ(node.requests(), c.received);
    EXPECT_EQ(node.accepted(), c.connections);
    // Nothing stays open once the node is done.
    EXPECT_TRUE(node.allEnded()) << node.ended() << " of " << node.accepted() << " ended";
    std::vector<std::string> heads = node.heads();
    ASSERT_EQ(heads.size(), c.received.size());
    // The GET leaves the connection open; the PUT closes it.
    EXPECT_THAT(heads[0], testing::Not(HasSubstr("Connection: close")));
    if (heads.size() > 1) {
      EXPECT_THAT(heads[1], HasSubstr("Connection: close"));
    }
  }
}

TEST(FanOutKeepAliveTest, APutIsNeverSentTwiceWhenTheKeptConnectionDies) {
  // The node answers the GET, then reads the PUT and closes the connection without answering:
  // the PUT may have been acted on, so it fails rather than go out again.
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ScriptedNode node("ax");
    Outcome out = push(node, plain);
    EXPECT_EQ(out.get, "200 answer 0");
    EXPECT_THAT(out.put, testing::StartsWith("error Put \"http://127.0.0.1:"));
    EXPECT_THAT(out.put, HasSubstr("the request was not sent again"));
    EXPECT_EQ(node.requests(), (std::vector<std::string>{"1 GET /upstream/web HTTP/1.1",
                                                         "1 PUT /upstream/web HTTP/1.1"}));
    EXPECT_EQ(node.accepted(), 1u);
    EXPECT_TRUE(node.allEnded());
  }
}

// A node that closes the connection after answering the GET, at once or a little later, without
// reading what came meanwhile: the PUT goes to it on a new connection, once, every time, however
// the close and the PUT cross.
TEST(FanOutKeepAliveTest, ThePutGoesOnANewConnectionWhenTheNodeClosedTheKeptOne) {
  for (bool plain : {true, false}) {
    for (char answer : {'c', 'd'}) {
      for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(std::string(1, answer) + (plain ? ", plain, run " : ", libcurl, run ") +
                     std::to_string(run));
        ScriptedNode node(std::string(1, answer));
        Outcome out = push(node, plain);
        ASSERT_EQ(out.get, "200 answer 0");
        ASSERT_EQ(out.put, "200 answer 1");
        ASSERT_EQ(node.requests(), (std::vector<std::string>{"1 GET /upstream/web HTTP/1.1",
                                                             "2 PUT /upstream/web HTTP/1.1"}));
        ASSERT_EQ(node.bodies()[1], "new");
      }
    }
  }
}

// A chain whose GET was redirected elsewhere: its follow-up goes to its own URL over a
// connection of its own, never on the connection to where the redirect led.
TEST(FanOutKeepAliveTest, AFollowUpNeverTakesTheConnectionOfARedirect) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ScriptedNode elsewhere("a");
    ScriptedNode::Setup setup;
    setup.location = elsewhere.url("/upstream/web");
    ScriptedNode node("2a", setup);
    Outcome out = push(node, plain);
    EXPECT_EQ(out.get, "200 answer 0");  // elsewhere's
    EXPECT_EQ(out.put, "200 answer 1");
    EXPECT_EQ(elsewhere.requests(), std::vector<std::string>{"1 GET /upstream/web HTTP/1.1"});
    EXPECT_EQ(node.requests(), (std::vector<std::string>{"1 GET /upstream/web HTTP/1.1",
                                                         "2 PUT /upstream/web HTTP/1.1"}));
    EXPECT_TRUE(elsewhere.allEnded());
  }
}

TEST(FanOutKeepAliveTest, ManyChainsUseOneConnectionEachAndRequestsWithoutFollowUpsClose) {
  constexpr size_t kCount = 300;  // more than one multi handle holds
  FanoutServer server({"127.0.0.1", testsupport::LoopbackAddress(), testsupport::LoopbackAddress()},
                      0, std::chrono::milliseconds(5));
  ASSERT_TRUE(server.ok()) << server.error();
  server.Start();
  std::vector<Request> reqs;
  for (size_t i = 0; i < kCount; ++i)
    reqs.push_back({"GET", server.url(i % 3, "/upstream/" + std::to_string(i)), {}, ""});
  Client client;
  size_t puts = 0;
  push::DoChained(client.options(), reqs,
                  [&](size_t i, Result<Response> r) -> std::optional<Request> {
                    if (r.ok() && r.value().body == "ok")
                      ++puts;
                    if (!r.ok() || r.value().body == "ok")
                      return std::nullopt;
                    return Request{"PUT", reqs[i].url, {}, "x"};
                  });
  EXPECT_EQ(puts, kCount);
  EXPECT_EQ(server.requests(), 2 * kCount);
  EXPECT_EQ(server.connections(), kCount);

  // DoAll has no follow-ups: each request closes its own connection at once.
  size_t answered = 0;
  push::DoAll(client.options(), reqs,
              [&](size_t, Result<Response> r) { answered += r.ok() ? 1 : 0; });
  EXPECT_EQ(answered, kCount);
  EXPECT_EQ(server.connections(), 2 * kCount);
}

}  // namespace
}  // namespace kedo::http
