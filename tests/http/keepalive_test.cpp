// Keep-alive of Client::Do: one connection for requests one after another, and the one resend
// allowed when the server closed a kept connection before answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devserver/consul_server.h"
#include "fanout_server.h"
#include "http/client.h"

namespace kedo::http {
namespace {

Client keptClient() {
  ClientOptions o;
  o.keepAlive = true;
  o.timeout = std::chrono::milliseconds(5000);
  return Client(o);
}

TEST(ClientKeepAliveTest, RequestsOneAfterAnotherShareOneConnection) {
  ScriptedNode server("");
  Client client = keptClient();
  std::vector<Request> reqs = {{"GET", server.url("/a"), {}, ""},
                               {"PUT", server.url("/b"), {}, "body"},
                               {"GET", server.url("/c"), {}, ""}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    Result<Response> r = client.Do(reqs[i]);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"1 GET /a HTTP/1.1", "1 PUT /b HTTP/1.1",
                                                         "1 GET /c HTTP/1.1"}));
  for (const std::string& head : server.heads())
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
}

TEST(ClientKeepAliveTest, WithoutKeepAliveEveryRequestHasItsOwnClosingConnection) {
  ScriptedNode server("");
  Client client;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(client.Do({"GET", server.url("/a"), {}, ""}).ok());
  EXPECT_EQ(server.accepted(), 2u);
  for (const std::string& head : server.heads())
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
}

// A kept connection counts as idle from its last answer on: one that has waited longer than the
// limit is closed and the next request opens a new one, while a request that waits long for its
// own answer leaves the connection fit for the next.
TEST(ClientKeepAliveTest, AConnectionIdleLongerThanTheLimitIsNotUsedAgain) {
  testsupport::ConsulServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.HangPath("/v1/kv/slow", std::chrono::milliseconds(600));
  ClientOptions o;
  o.keepAlive = true;
  o.keptIdleLimit = std::chrono::milliseconds(300);
  Client client(o);
  auto get = [&](const std::string& key) {
    Result<Response> r = client.Do({"GET", "http://" + server.address() + "/v1/kv/" + key, {}, ""});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 404);
  };
  get("slow");
  get("a");
  EXPECT_EQ(server.AcceptedConnections(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  get("b");
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  get("c");
  EXPECT_EQ(server.AcceptedConnections(), 2u);
  EXPECT_EQ(server.Requests().size(), 4u);
}

// The server answers the first request, then closes the kept connection as soon as the second
// request has arrived, as a server does whose idle limit ran out in the same instant.
struct ResendCase {
  const char* name;
  const char* method;
  const char* script;
  bool ok;
  std::vector<std::string> received;
  size_t connections;
};

TEST(ClientKeepAliveTest, OnlyAReadIsSentAgainAndOnlyOnce) {
  const std::vector<ResendCase> cases = {
      {"GET sent again on a new connection",
       "GET",
       "ax",
       true,
       {"1 GET /first HTTP/1.1", "1 GET /second HTTP/1.1", "2 GET /second HTTP/1.1"},
       2},
      {"GET sent again once only",
       "GET",
       "axx",
       false,
       {"1 GET /first HTTP/1.1", "1 GET /second HTTP/1.1", "2 GET /second HTTP/1.1"},
       2},
      {"PUT never sent twice",
       "PUT",
       "ax",
       false,
       {"1 GET /first HTTP/1.1", "1 PUT /second HTTP/1.1"},
       1},
      {"DELETE never sent twice",
       "DELETE",
       "ax",
       false,
       {"1 GET /first HTTP/1.1", "1 DELETE /second HTTP/1.1"},
       1},
  };
  for (const ResendCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode server(c.script);
    Client client = keptClient();
    ASSERT_TRUE(client.Do({"GET", server.url("/first"), {}, ""}).ok());
    std::string body = std::string(c.method) == "GET" ? "" : "x";
    Result<Response> r = client.Do({c.method, server.url("/second"), {}, body});
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r.value().body, "answer 2");
    } else if (std::string(c.method) != "GET") {
      EXPECT_NE(r.error().message().find("the request was not sent again"), std::string::npos)
          << r.error().message();
    }
    EXPECT_EQ(server.requests(), c.received);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

TEST(ClientKeepAliveTest, AWriteGoesOnANewConnectionWhenTheKeptOneWasClosedBeforeSending) {
  // The server closes the connection after answering the first request: the write finds the
  // connection dead before anything of it went out, so it is sent, once, on a new one.
  ScriptedNode server("c");
  Client client = keptClient();
  ASSERT_TRUE(client.Do({"GET", server.url("/first"), {}, ""}).ok());
  // The close has arrived, as it does for a connection that sat idle.
  ASSERT_TRUE(server.allEnded());
  Result<Response> r = client.Do({"PUT", server.url("/second"), {}, "x"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"1 GET /first HTTP/1.1", "2 PUT /second HTTP/1.1"}));
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(ClientKeepAliveTest, BytesLeftOnTheConnectionAreNeverReadAsTheNextAnswer) {
  // A connection that may hold bytes beyond the answer just read is closed, not kept: the next
  // request goes on a new connection and reads its own answer, never the stray one.
  struct Case {
    const char* name;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"204 with a body", "n"},
      {"204 with a body sent after its head", "N"},
      {"bytes beyond the Content-Length", "e"},
      {"bytes beyond the Content-Length sent later", "E"},
      {"bytes beyond a chunked body", "K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode server(c.script);
    Client client = keptClient();
    Result<Response> first = client.Do({"GET", server.url("/first"), {}, ""});
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The next request comes once every stray byte is there, as after the pause before the
    // next step of a command.
    ASSERT_TRUE(server.answered(1));
    for (const char* method : {"GET", "PUT"}) {
      Result<Response> r = client.Do({method, server.url("/next"), {}, ""});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value().status, 200);
      EXPECT_EQ(r.value().body.rfind("answer ", 0), 0u) << r.value().body;
    }
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

}  // namespace
}  // namespace kedo::http
