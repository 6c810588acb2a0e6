// Tests of the HTTP client against a loopback server.
#include "http/client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "devserver/http_runner.h"
#include "fanout_server.h"
#include "http/curl_api.h"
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
  testsupport::ScopedEnv env;
  std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  env.Set("http_proxy", proxy);
  env.Set("HTTP_PROXY", proxy);
  env.Set("all_proxy", proxy);
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  Client client;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<Response> got = client.Do(
        {"GET", "http://" + host + ":" + std::to_string(server_.port()) + "/echo/p", {}, ""});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().status, 200);
  }
}

TEST_F(ClientTest, DoAllReportsInCompletionOrderOncePerRequest) {
  int closed = testsupport::UnusedPort();
  std::vector<Request> reqs = {
      {"GET", server_.url("/delay/600"), {}, ""},
      {"GET", server_.url("/delay/400"), {}, ""},
      {"GET", server_.url("/delay/200"), {}, ""},
      {"GET", "http://127.0.0.1:" + std::to_string(closed) + "/x", {}, ""},
      {"GET", server_.url("/status/500"), {}, ""},
  };
  Client client;
  std::vector<size_t> order;
  std::vector<std::string> outcome(reqs.size());
  client.DoAll(reqs, [&](size_t i, Result<Response> r) {
    order.push_back(i);
    outcome[i] = r.ok() ? std::to_string(r.value().status) + " " + r.value().body
                        : "error " + r.error().message();
  });
  ASSERT_EQ(order.size(), reqs.size());
  // The refused connection and the immediate 500 come first (in either order), then the
  // delayed answers shortest first.
  EXPECT_THAT(std::vector<size_t>(order.begin(), order.begin() + 2),
              testing::UnorderedElementsAre(3u, 4u));
  EXPECT_THAT(std::vector<size_t>(order.begin() + 2, order.end()), testing::ElementsAre(2, 1, 0));
  EXPECT_EQ(outcome[0], "200 600");
  EXPECT_EQ(outcome[2], "200 200");
  EXPECT_THAT(outcome[3], StartsWith("error Get \"http://127.0.0.1:"));
  EXPECT_EQ(outcome[4], "500 status 500");
}

TEST(ClientFanOutTest, DoAllCarriesManyRequestsAndTheirBodies) {
  constexpr size_t kCount = 600;
  const std::vector<std::string> hosts = {"127.0.0.1", testsupport::LoopbackAddress(),
                                          testsupport::LoopbackAddress()};
  FanoutServer server(hosts, 0, std::chrono::milliseconds(20));
  ASSERT_TRUE(server.ok()) << server.error();
  server.Start();
  std::vector<Request> reqs;
  for (size_t i = 0; i < kCount; ++i) {
    std::string path = "/upstream/" + std::to_string(i);
    reqs.push_back(i % 2 == 0 ? Request{"GET", server.url(i % 3, path), {}, ""}
                              : Request{"PUT", server.url(i % 3, path), {}, std::string(i, 'b')});
  }
  Client client;
  std::vector<int> seen(kCount, 0);
  size_t good = 0;
  client.DoAll(reqs, [&](size_t i, Result<Response> r) {
    ++seen[i];
    std::string want = i % 2 == 0 ? "{\"path\":\"/upstream/" + std::to_string(i) +
                                        "\",\"host\":\"" + hosts[i % 3] + "\"}"
                                  : "ok";
    if (r.ok() && r.value().status == 200 && r.value().body == want)
      ++good;
  });
  EXPECT_EQ(good, kCount);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kCount));
  EXPECT_EQ(server.requests(), kCount);
}

// The lowest descriptor number that is free once every free number below the highest open one is
// taken: a process may open only numbers below its limit, so holes would leave room to spare.
// The fillers are returned so that the caller can close them.
int fillDescriptorHoles(std::vector<int>& fillers) {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return -1;
    if (fd > highest) {
      close(fd);
      return highest + 1;
    }
    fillers.push_back(fd);
  }
}

// With no descriptor left here and nothing else in flight to give one back, a request fails as
// not sent, naming the local cause: it must never read as a node that cannot be reached.
TEST(ClientFanOutTest, RunningOutOfDescriptorsHereIsNotBlamedOnTheNode) {
  // The sanitizer build also checks every virtual call, and that check probes memory through a
  // pipe of its own: with no descriptor left it cannot, and reports the call as invalid.
  if (testsupport::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  RaiseOpenFileLimit();  // once per process: the fan-out must not lift the limits set below
  // libcurl is loaded on first use, and loading it needs descriptors too: load it while there
  // are some, so that what runs short below is the transfer itself.
  ASSERT_TRUE(LoadCurl().ok());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/upstream/web";
  Client client;
  std::vector<std::string> messages;
  std::vector<int> fillers;
  const int firstFree = fillDescriptorHoles(fillers);
  ASSERT_GT(firstFree, 0);
  // Each run leaves a few more descriptors free, from none to enough for the connection.
  for (size_t extra = 0; extra <= 8; ++extra) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(firstFree) + extra;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string message = "no answer";
    client.DoAll({Request{"GET", url, {}, ""}}, [&](size_t, Result<Response> r) {
      message = r.ok() ? "ok" : r.error().message();
    });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    messages.push_back(message);
  }
  for (int fd : fillers)
    close(fd);
  const std::string local = "not sent: Too many open files on this machine";
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(local) != std::string::npos;
  })) << testing::PrintToString(messages);
  for (const std::string& m : messages) {
    // Until a socket could be opened every failure is a local one; after that the refused
    // connection is the node's.
    if (m.find("Too many open files") != std::string::npos ||
        m.find("unable") != std::string::npos) {
      EXPECT_THAT(m, HasSubstr("not sent: ")) << m;
    }
  }
  EXPECT_THAT(messages.back(), HasSubstr("connection refused")) << messages.back();
}

// A connection a chain keeps open holds a descriptor as a transfer in flight does. With room for
// a few transfers only, chains whose GET leaves its connection to the PUT and chains that end
// after their GET (whose kept connection is then shut and waits for libcurl to close it) all
// get their answers: none fails for want of a descriptor here.
TEST(ClientFanOutTest, KeptConnectionsCountAgainstTheOpenFileLimit) {
  if (testsupport::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  RaiseOpenFileLimit();
  ASSERT_TRUE(LoadCurl().ok());
  FanoutServer server({"127.0.0.1"}, 0, std::chrono::milliseconds(2));
  ASSERT_TRUE(server.ok()) << server.error();
  server.Start();
  constexpr size_t kChains = 300;
  std::vector<Request> reqs;
  for (size_t i = 0; i < kChains; ++i) {
    reqs.push_back({"GET", server.url(0, i % 2 == 0 ? "/status/404" : "/doc"), {}, ""});
  }
  std::vector<std::string> last(kChains);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  const int firstFree = fillDescriptorHoles(fillers);
  ASSERT_GT(firstFree, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(firstFree) + 56;  // a few transfers beyond the reserve
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Client client;
  client.DoChained(reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
    last[i] = r.ok() ? std::to_string(r.value().status) + " " + r.value().body
                     : "error " + r.error().message();
    if (!r.ok() || r.value().status != 200 || r.value().body == "ok")
      return std::nullopt;
    return Request{"PUT", reqs[i].url, {}, "x"};
  });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers)
    close(fd);
  for (size_t i = 0; i < kChains; ++i)
    EXPECT_EQ(last[i], i % 2 == 0 ? "404 status 404" : "200 ok") << i;
}

TEST_F(ClientTest, DoAllTimesOutHangingRequestsOnly) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  Client client(o);
  std::vector<Request> reqs = {{"GET", server_.url("/hang"), {}, ""},
                               {"GET", server_.url("/echo/fast"), {}, ""},
                               {"GET", server_.url("/hang"), {}, ""}};
  std::vector<std::string> outcome(reqs.size());
  client.DoAll(reqs, [&](size_t i, Result<Response> r) {
    outcome[i] = r.ok() ? "ok" : r.error().message();
  });
  EXPECT_THAT(outcome[0], HasSubstr("timed out"));
  EXPECT_EQ(outcome[1], "ok");
  EXPECT_THAT(outcome[2], HasSubstr("timed out"));
}

TEST_F(ClientTest, DoChainedRunsFollowUpsOnTheLoopWhileAnotherRequestHangs) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(1500);  // ends the hung request; the server holds 5 s
  Client client(o);
  std::vector<Request> reqs = {{"GET", server_.url("/hang"), {}, ""},
                               {"GET", server_.url("/echo/b"), {}, ""},
                               {"GET", server_.url("/echo/c"), {}, ""}};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> events;  // "<index> <method> <outcome>" in the order reported
  std::vector<int> steps(reqs.size(), 0);
  client.DoChained(reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    int step = steps[i]++;
    std::string method = step == 0 ? "GET" : "PUT";
    events.push_back(std::to_string(i) + " " + method + " " +
                     (r.ok() ? std::to_string(r.value().status) : "error " + r.error().message()));
    if (step > 0 || !r.ok())
      return std::nullopt;
    if (i == 1)  // the answer of the GET goes back as the body of the PUT
      return Request{"PUT", server_.url("/echo/b-put"), {}, r.value().body};
    // A follow-up that cannot start comes back as a failure of its own.
    return Request{"PUT", server_.url("/echo/c-put"), {{"Bad Name", "x"}}, "c"};
  });

  ASSERT_EQ(events.size(), 5u);
  // Both follow-ups ran and ended before the hung request of index 0 did.
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 4),
              testing::UnorderedElementsAre(
                  "1 GET 200", "1 PUT 200", "2 GET 200",
                  testing::AllOf(StartsWith("2 PUT error Put \"http://127.0.0.1:"),
                                 HasSubstr("invalid header field name"))));
  EXPECT_THAT(events[4], testing::AllOf(StartsWith("0 GET error Get"), HasSubstr("timed out")));
  auto at = [&](const std::string& prefix) {
    return std::find_if(events.begin(), events.end(),
                        [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_LT(at("1 GET"), at("1 PUT"));
  EXPECT_LT(at("2 GET"), at("2 PUT"));

  std::vector<std::string> seen;
  std::string putBody;
  for (const auto& r : server_.Requests()) {
    seen.push_back(r.method + " " + r.path);
    if (r.path == "/echo/b-put")
      putBody = r.body;
  }
  EXPECT_THAT(seen, testing::UnorderedElementsAre("GET /hang", "GET /echo/b", "PUT /echo/b-put",
                                                  "GET /echo/c"));
  EXPECT_EQ(putBody, R"({"path":"/echo/b","body":"0"})");
}

TEST(ClientFanOutTest, DoChainedCarriesAChainPerRequestAcrossManyTransfers) {
  constexpr size_t kCount = 600;  // more than one multi handle and one start batch hold
  FanoutServer server({"127.0.0.1", testsupport::LoopbackAddress()}, 0,
                      std::chrono::milliseconds(10));
  ASSERT_TRUE(server.ok()) << server.error();
  server.Start();
  std::vector<Request> reqs;
  for (size_t i = 0; i < kCount; ++i)
    reqs.push_back({"GET", server.url(i % 2, "/upstream/" + std::to_string(i)), {}, ""});
  Client client;
  std::vector<std::string> last(kCount);
  std::vector<int> calls(kCount, 0);
  client.DoChained(reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
    ++calls[i];
    last[i] = r.ok() ? std::to_string(r.value().status) + " " + r.value().body
                     : "error " + r.error().message();
    if (calls[i] == 1 && r.ok())
      return Request{"PUT", reqs[i].url, {}, r.value().body};
    return std::nullopt;
  });
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 2), static_cast<long>(kCount));
  EXPECT_EQ(std::count(last.begin(), last.end(), "200 ok"), static_cast<long>(kCount));
  EXPECT_EQ(server.requests(), 2 * kCount);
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
