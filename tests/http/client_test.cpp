// Tests of the HTTP client against a loopback server.
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "devserver/http_runner.h"
#include "fanout_server.h"
#include "support/env.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class ClientTest : public testing::Test {
 protected:
  TestServer server_;
};

TEST_F(ClientTest, GetSendsAPlainClosingRequest) {
  Client client;
  Result<Response> got = client.Do({"GET", server_.url("/echo/a"), {{"X-Consul-Token", "t1"}}, ""});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, R"({"path":"/echo/a","body":"0"})");
  EXPECT_EQ(got.value().Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(got.value().Header("X-Missing"), "");
  EXPECT_THAT(got.value().statusLine, StartsWith("HTTP/1.1 200"));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.Header("User-Agent"), "kedo");
  EXPECT_EQ(r.Header("X-Consul-Token"), "t1");
  EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_FALSE(r.HasHeader("Expect"));
}

TEST_F(ClientTest, BodiesGoOutWithExactLengthAndOnlyTheGivenContentType) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<Header> headers;
    const char* contentLength;  // nullptr: header absent
    const char* contentType;    // nullptr: header absent
  } cases[] = {
      {"put with type",
       "PUT",
       "abc",
       {{"Content-Type", "application/octet-stream"}},
       "3",
       "application/octet-stream"},
      {"empty put", "PUT", "", {}, "0", nullptr},
      {"large post", "POST", std::string(70000, 'p'), {}, "70000", nullptr},
      {"delete", "DELETE", "", {}, nullptr, nullptr},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Requests().size();
    Result<Response> got = client.Do({c.method, server_.url("/echo/b"), c.headers, c.body});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.HasHeader("Expect"));
    if (c.contentLength) {
      EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    } else {
      EXPECT_FALSE(r.HasHeader("Content-Length"));
    }
    if (c.contentType) {
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    } else {
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    }
  }
}

TEST_F(ClientTest, ErrorStatusesAreAnswersNotFailures) {
  Client client;
  for (int status : {404, 403, 500}) {
    SCOPED_TRACE(status);
    Result<Response> got =
        client.Do({"GET", server_.url("/status/" + std::to_string(status)), {}, ""});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, status);
    EXPECT_EQ(got.value().body, "status " + std::to_string(status));
  }
}

TEST_F(ClientTest, FollowsRedirectsLikeABrowser) {
  struct Case {
    const char* path;
    std::string method;
    std::string finalMethod;
    std::string finalBody;
  } cases[] = {
      {"/r301", "PUT", "GET", ""},  {"/r302", "PUT", "GET", ""},  {"/r303", "PUT", "GET", ""},
      {"/r307", "PUT", "PUT", "v"}, {"/r308", "PUT", "PUT", "v"}, {"/r301", "GET", "GET", ""},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.method);
    std::string body = c.method == "PUT" ? "v" : "";
    std::vector<Header> headers;
    if (c.method == "PUT")
      headers.push_back({"Content-Type", "application/octet-stream"});
    Result<Response> got = client.Do({c.method, server_.url(c.path), headers, body});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
    auto last = server_.Requests().back();
    EXPECT_EQ(last.path, "/echo/after");
    EXPECT_EQ(last.method, c.finalMethod);
    EXPECT_EQ(last.body, c.finalBody);
    EXPECT_EQ(last.HasHeader("Content-Type"), c.finalMethod == "PUT");
  }
}

// Credentials stay with the server they were given for: a redirect elsewhere carries none of
// them, and a write is not sent on at all. On the same server everything goes on as before.
TEST_F(ClientTest, RedirectToAnotherHostDropsCredentialsAndRefusesWrites) {
  TestServer other(testsupport::LoopbackAddress());
  const std::string there = other.url("/echo/there");
  const std::vector<Header> secrets = {{"X-Consul-Token", "tok"},
                                       {"Authorization", "Basic YTpi"},
                                       {"Cookie", "c=1"},
                                       {"X-Other", "kept"}};
  Client client;
  for (const char* status : {"301", "302", "307", "308"}) {
    SCOPED_TRACE(status);
    Result<Response> got = client.Do(
        {"GET", server_.url(std::string("/to/") + status + "?url=" + there), secrets, ""});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
    auto r = other.Requests().back();
    EXPECT_EQ(r.path, "/echo/there");
    EXPECT_FALSE(r.HasHeader("X-Consul-Token"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("Cookie"));
    EXPECT_EQ(r.Header("X-Other"), "kept");
  }

  // User information of the URL is basic authentication too.
  std::string withUser = server_.url("/to/302?url=" + there);
  withUser.replace(withUser.find("://") + 3, 0, "alice:pw@");
  ASSERT_TRUE(client.Do({"GET", withUser, {}, ""}).ok());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Basic YWxpY2U6cHc=");
  EXPECT_FALSE(other.Requests().back().HasHeader("Authorization"));

  // A write is refused before anything reaches the other host.
  const size_t seen = other.Requests().size();
  for (const char* status : {"307", "308"}) {
    const std::string url = server_.url(std::string("/to/") + status + "?url=" + there);
    Result<Response> put = client.Do({"PUT", url, secrets, "value"});
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(
        put.error().message(),
        "Put \"" + url + "\": redirect of a PUT request to another host refused (" + there + ")");
  }
  EXPECT_EQ(other.Requests().size(), seen);

  // The same server keeps the token and the body.
  Result<Response> same = client.Do(
      {"PUT", server_.url("/to/307?url=" + server_.url("/echo/after")), secrets, "value"});
  ASSERT_TRUE(same.ok()) << same.error().message();
  auto r = server_.Requests().back();
  EXPECT_EQ(r.path, "/echo/after");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "value");
  EXPECT_EQ(r.Header("X-Consul-Token"), "tok");
  EXPECT_EQ(r.Header("Authorization"), "Basic YTpi");
}

TEST_F(ClientTest, AnswersOverTheBodyLimitFail) {
  ClientOptions o;
  o.maxBodyBytes = 4096;
  Client client(o);
  Result<Response> fits = client.Do({"GET", server_.url("/big/4096"), {}, ""});
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits.value().body.size(), 4096u);
  Result<Response> over = client.Do({"GET", server_.url("/big/300000"), {}, ""});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "Get \"" + server_.url("/big/300000") + "\": response body larger than 4096 bytes");
  EXPECT_EQ(Client().options().maxBodyBytes, size_t{64} << 20);
}

TEST(RedactURLTest, HidesThePasswordOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://alice:pw@host:8500/v1/kv/a", "http://alice:***@host:8500/v1/kv/a"},
      {"https://alice:@h", "https://alice:***@h"},
      {"http://alice@h:1/x", "http://alice@h:1/x"},
      {"http://h:1/x?a=b:c@d", "http://h:1/x?a=b:c@d"},
      {"http://a:p@ss@h/", "http://a:***@h/"},
      {"h:8500", "h:8500"},
      {"http://h", "http://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST_F(ClientTest, FailuresHideThePasswordOfTheURL) {
  const std::string url =
      "http://alice:s3cret@127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v1/kv/a";
  Result<Response> got = Client().Do({"GET", url, {}, ""});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("Get \"http://alice:***@127.0.0.1:"));
  EXPECT_THAT(got.error().message(), testing::Not(HasSubstr("s3cret")));
}

TEST_F(ClientTest, RedirectLoopStopsAfterTenHops) {
  Client client;
  Result<Response> got = client.Do({"GET", server_.url("/loop"), {}, ""});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Get \"" + server_.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().size(), 11u);
}

TEST_F(ClientTest, RedirectsAreNotFollowedWhenTurnedOff) {
  ClientOptions o;
  o.followRedirects = false;
  Client client(o);
  Result<Response> got = client.Do({"GET", server_.url("/r301"), {}, ""});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 301);
  EXPECT_EQ(got.value().Header("location"), "/echo/after");
}

TEST_F(ClientTest, SendFollowsNoRedirectWhenAskedNot) {
  Client client;
  SendOptions how;
  how.followRedirects = false;
  SendResult got = client.Send({"PUT", server_.url("/r307"), {}, "v"}, how);
  ASSERT_TRUE(got.result.ok()) << got.result.error().message();
  EXPECT_EQ(got.result.value().status, 307);
  EXPECT_TRUE(got.sent);
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The same request without the option goes on, as every request of the client does.
  ASSERT_TRUE(client.Send({"PUT", server_.url("/r307"), {}, "v"}, {}).result.ok());
  EXPECT_EQ(server_.Requests().back().path, "/echo/after");
}

// Send tells a request the server never saw from one whose answer was lost on the way back.
TEST(ClientSendTest, TellsWhetherTheRequestReachedTheServer) {
  ClientOptions kept;
  kept.keepAlive = true;
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/x";
  for (const ClientOptions& o : {ClientOptions{}, kept}) {
    SCOPED_TRACE(o.keepAlive ? "kept connection" : "connection of its own");
    // The server takes the first write and closes the connection without answering. It is
    // made before the client, so that a connection the client keeps is closed first.
    ScriptedNode server("x");
    Client client(o);
    // Nothing listens: the connection fails before any byte of the write goes out.
    SendResult refused = client.Send({"PUT", nowhere, {}, "x"}, {});
    EXPECT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().kind(), ErrorKind::kTransport);
    EXPECT_FALSE(refused.sent);

    SendResult lost = client.Send({"PUT", server.url("/a"), {}, "x"}, {});
    EXPECT_FALSE(lost.result.ok());
    EXPECT_TRUE(lost.sent);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"1 PUT /a HTTP/1.1"});

    SendResult answered = client.Send({"PUT", server.url("/b"), {}, "x"}, {});
    ASSERT_TRUE(answered.result.ok()) << answered.result.error().message();
    EXPECT_TRUE(answered.sent);
  }
}

TEST(ClientSendTest, AFreshConnectionClosesTheKeptOne) {
  ScriptedNode server("");
  ClientOptions o;
  o.keepAlive = true;
  Client client(o);
  ASSERT_TRUE(client.Do({"GET", server.url("/a"), {}, ""}).ok());
  SendOptions fresh;
  fresh.freshConnection = true;
  ASSERT_TRUE(client.Send({"GET", server.url("/b"), {}, ""}, fresh).result.ok());
  ASSERT_TRUE(client.Do({"GET", server.url("/c"), {}, ""}).ok());
  // ScriptedNode serves one connection at a time: the second could only be served once the
  // first was closed.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"1 GET /a HTTP/1.1", "2 GET /b HTTP/1.1",
                                                         "2 GET /c HTTP/1.1"}));
}

TEST_F(ClientTest, AbandonsARequestAfterTheTimeLimit) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  Result<Response> got = client.Do({"GET", server_.url("/hang"), {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + server_.url("/hang") + "\": "));
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
  // The server would answer after 5 s; the request must have been given up long before.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(ClientTest, TransportFailuresNameMethodAndUrl) {
  int port = testsupport::UnusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Client client;
  Result<Response> got = client.Do({"PUT", url, {}, "body"});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("Put \"" + url + "\": "));
  EXPECT_GT(got.error().message().size(), url.size() + 10);
}

TEST_F(ClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  struct Case {
    const char* name;
    Header header;
  } cases[] = {
      {"crlf in value", {"X-Consul-Token", "a\r\nX-Evil: 1"}},
      {"lf in value", {"X-A", "a\nb"}},
      {"space in name", {"X A", "b"}},
      {"empty name", {"", "b"}},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Response> got = client.Do({"GET", server_.url("/echo/h"), {c.header}, ""});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr("invalid header field"));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, NeverSendsLoopbackRequestsThroughAProxy) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  ClientOptions options;
  options.proxies =
      std::make_shared<const ProxyEnvironment>(ProxyEnvironment::From([&](const char* name) {
        const std::string n = name;
        return n == "http_proxy" || n == "HTTP_PROXY" || n == "all_proxy" ? proxy.c_str() : nullptr;
      }));
  Client client(options);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<Response> got = client.Do(
        {"GET", "http://" + host + ":" + std::to_string(server_.port()) + "/echo/p", {}, ""});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
  }
}

TEST(ClientUnixSocketTest, SendsEveryRequestOverTheSocket) {
  testsupport::TempDir dir;
  std::string path = dir.Join("agent.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string received;
  std::thread serve([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0)
      return;
    char buf[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0)
        break;
      received.append(buf, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  ClientOptions o;
  o.unixSocket = path;
  Client client(o);
  Result<Response> got = client.Do({"GET", "http://localhost/v1/kv/a", {}, ""});
  serve.join();
  ::close(listener);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().body, "ok");
  EXPECT_THAT(received, StartsWith("GET /v1/kv/a HTTP/1.1\r\n"));
  EXPECT_THAT(received, HasSubstr("Host: localhost\r\n"));
}

}  // namespace
}  // namespace kedo::http
