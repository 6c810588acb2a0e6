// Keep-alive of Client::Do: one connection for requests one after another, and the one resend
// allowed when the server closed a kept connection before answering.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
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

// The sockets of this process connected to `port` on the loopback.
std::vector<int> socketsTo(int port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return out;
  while (const dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd > 2 && fd != ::dirfd(dir) &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0)
    return -1;
  return value;
}

// A connection kept for a long wait carries TCP keep-alive probes at the client's interval, so
// that a middlebox does not forget the quiet flow; without the option it carries none.
TEST(ClientKeepAliveTest, TcpKeepAliveIsSetOnTheConnectionWhenAsked) {
  for (int seconds : {0, 30}) {
    SCOPED_TRACE(seconds);
    testsupport::ConsulServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ClientOptions o;
    o.keepAlive = true;
    o.tcpKeepAlive = std::chrono::seconds(seconds);
    Client client(o);
    ASSERT_TRUE(client.Do({"GET", "http://" + server.address() + "/v1/kv/a", {}, ""}).ok());
    std::vector<int> fds = socketsTo(server.port());
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(intOption(fds[0], SOL_SOCKET, SO_KEEPALIVE) != 0, seconds > 0);
    if (seconds > 0) {
      EXPECT_EQ(intOption(fds[0], IPPROTO_TCP, TCP_KEEPIDLE), seconds);
      EXPECT_EQ(intOption(fds[0], IPPROTO_TCP, TCP_KEEPINTVL), seconds);
    }
  }
}

// A kept request that waits long for its answer sleeps until the answer comes: the calling
// thread is not woken on a timer while it waits (an idle blocking read must cost no CPU).
TEST(ClientKeepAliveTest, AWaitingRequestSleepsUntilItsAnswer) {
  testsupport::ConsulServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.HangPath("/v1/kv/slow", std::chrono::milliseconds(4000));
  ClientOptions o;
  o.keepAlive = true;
  o.timeout = std::chrono::milliseconds(8000);
  Client client(o);
  // The connection is open first, so that only the wait is counted.
  ASSERT_TRUE(client.Do({"GET", "http://" + server.address() + "/v1/kv/a", {}, ""}).ok());
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  Result<Response> r = client.Do({"GET", "http://" + server.address() + "/v1/kv/slow", {}, ""});
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // It sleeps once or twice (the head and the body may come apart); a loop woken on a timer
  // every second would sleep at least four times in four seconds.
  EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 2) << "voluntary sleeps during the wait";
}

}  // namespace
}  // namespace kedo::http
