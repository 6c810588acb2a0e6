// Tests of the fan-out: many requests at once, their chains, and the open-file limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "fanout_server.h"
#include "http/client.h"
#include "http/curl_api.h"
#include "push/client.h"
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
  push::DoAll(client.options(), reqs, [&](size_t i, Result<Response> r) {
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
  push::DoAll(client.options(), reqs, [&](size_t i, Result<Response> r) {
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
    push::DoAll(client.options(), {Request{"GET", url, {}, ""}},
                [&](size_t, Result<Response> r) { message = r.ok() ? "ok" : r.error().message(); });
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
  push::DoChained(client.options(), reqs,
                  [&](size_t i, Result<Response> r) -> std::optional<Request> {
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
  push::DoAll(client.options(), reqs, [&](size_t i, Result<Response> r) {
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
  push::DoChained(
      client.options(), reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        int step = steps[i]++;
        std::string method = step == 0 ? "GET" : "PUT";
        events.push_back(
            std::to_string(i) + " " + method + " " +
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
  push::DoChained(client.options(), reqs,
                  [&](size_t i, Result<Response> r) -> std::optional<Request> {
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

}  // namespace
}  // namespace kedo::http
