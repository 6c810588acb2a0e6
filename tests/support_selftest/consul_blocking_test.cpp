// Blocking queries of the fake Consul server, its index of a prefix, the rewound index and a
// restart on the same address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "devserver/consul_server.h"
#include "raw_http.h"

namespace kedo::testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ConsulBlockingTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  // A GET on a connection of its own, answered within `timeoutMs`.
  RawResponse get(const std::string& target, int timeoutMs = 5000) {
    RawConnection c("127.0.0.1", server_.port());
    if (!c.connected() || !c.Send(MakeRequest("GET", target)))
      return {};
    return c.Read(timeoutMs);
  }
  // The same, started on another thread once the call returns: the caller waits for it to
  // block (WaitForBlockedReads) before it changes anything.
  std::future<RawResponse> getLater(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return get(target, 20000); });
  }
  // Starts `target`, which must block, and returns its answer once `change` has run.
  RawResponse blockThen(const std::string& target, const std::function<void()>& change) {
    const size_t before = server_.BlockedReads();
    std::future<RawResponse> answer = getLater(target);
    EXPECT_TRUE(server_.WaitForBlockedReads(before + 1, milliseconds(5000))) << target;
    change();
    return answer.get();
  }

  ConsulServer server_;
};

std::string indexOf(const RawResponse& r) {
  return r.Header("X-Consul-Index").value_or("<none>");
}

TEST_F(ConsulBlockingTest, AKeyReadReturnsWhenTheKeyChangesPastTheIndex) {
  server_.Put("a", "1");  // index 2
  RawResponse r = blockThen("/v1/kv/a?index=2&wait=10s", [&] {
    server_.Put("b", "1");  // index 3: another key does not end the wait
    server_.Put("a", "2");  // index 4
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "4");
  EXPECT_NE(r.body.find("\"Value\":\"Mg==\""), std::string::npos) << r.body;

  // Deleted: a 404 with the index of the deletion.
  r = blockThen("/v1/kv/a?index=4&wait=10s", [&] { server_.Delete("a"); });
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(indexOf(r), "5");
}

TEST_F(ConsulBlockingTest, AnIndexBelowTheResourcesAnswersAtOnce) {
  server_.Put("a", "1");  // index 2
  server_.Put("b", "1");  // index 3
  const auto start = steady_clock::now();
  for (const char* target :
       {"/v1/kv/a?index=1&wait=10s", "/v1/kv/nope?index=2&wait=10s",
        "/v1/kv/?recurse&index=2&wait=10s", "/v1/kv/a?index=0&wait=10s", "/v1/kv/a?wait=10s"}) {
    SCOPED_TRACE(target);
    RawResponse r = get(target);
    EXPECT_NE(r.status, 0);
  }
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(server_.BlockedReads(), 0u);
}

TEST_F(ConsulBlockingTest, AMissingKeyWaitsForItsCreationOnly) {
  server_.Put("other", "1");  // index 2
  RawResponse r = blockThen("/v1/kv/new?index=2&wait=10s", [&] {
    server_.Put("other", "2");  // index 3: the table index moves, the key is still missing
    server_.Put("new", "x");    // index 4
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "4");
}

TEST_F(ConsulBlockingTest, TheWaitEndsWithAnOrdinaryAnswerAfterWaitAndJitter) {
  server_.Put("a", "1");  // index 2
  const auto start = steady_clock::now();
  RawResponse r = get("/v1/kv/a?index=2&wait=1s");
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "2");
  EXPECT_GE(took, milliseconds(1000));
  // The jitter adds at most a sixteenth of the wait.
  EXPECT_LT(took, milliseconds(1062 + 1000));
  EXPECT_EQ(get("/v1/kv/nope?index=1&wait=200ms").status, 404);
}

TEST_F(ConsulBlockingTest, BadIndexOrWaitIsRefused) {
  EXPECT_EQ(get("/v1/kv/a?index=x").body, "Invalid index");
  EXPECT_EQ(get("/v1/kv/a?index=-1").body, "Invalid index");
  EXPECT_EQ(get("/v1/kv/a?index=1&wait=soon").body, "Invalid wait time");
  EXPECT_EQ(get("/v1/kv/a?index=1&wait=10").body, "Invalid wait time");
}

// The index of a prefix is the highest of its keys and of the keys deleted under it; with
// neither, the table's. A write elsewhere does not end a wait on a prefix that holds keys.
TEST_F(ConsulBlockingTest, APrefixCountsItsDeletedKeys) {
  server_.Put("p/a", "1");  // 2
  server_.Put("p/b", "1");  // 3
  server_.Put("q", "1");    // 4
  EXPECT_EQ(indexOf(get("/v1/kv/p/?recurse")), "3");
  server_.Delete("p/b");  // 5
  RawResponse r = get("/v1/kv/p/?recurse");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "5");
  server_.Delete("p/a");  // 6
  r = get("/v1/kv/p/?recurse");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(indexOf(r), "6");
  EXPECT_EQ(indexOf(get("/v1/kv/never/?recurse")), "6");

  r = blockThen("/v1/kv/p/?recurse&index=6&wait=10s", [&] {
    server_.Put("q", "2");    // 7
    server_.Put("p/c", "1");  // 8
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "8");
  EXPECT_NE(r.body.find("\"Key\":\"p/c\""), std::string::npos) << r.body;

  // A recursive delete leaves a tombstone of each key, all at its one index.
  r = blockThen("/v1/kv/p/?recurse&index=8&wait=10s", [&] {
    EXPECT_EQ(RawExchange(server_.port(), MakeRequest("DELETE", "/v1/kv/p/?recurse")).body,
              "true");  // 9
  });
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(indexOf(r), "9");
}

TEST_F(ConsulBlockingTest, ARewoundIndexEndsEveryWaitWithTheLowerIndex) {
  for (int i = 0; i < 5; ++i)
    server_.Put("a", std::to_string(i));  // index 6
  RawResponse r = blockThen("/v1/kv/a?index=6&wait=10s", [&] { server_.RewindIndex(3); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "3");
  EXPECT_EQ(server_.Index(), 3u);
  server_.Put("a", "again");
  EXPECT_EQ(indexOf(get("/v1/kv/a")), "4");
}

TEST_F(ConsulBlockingTest, ARestartKeepsTheDataOrStartsAfresh) {
  server_.Put("a", "1");
  server_.Put("a", "2");  // index 3
  const int port = server_.port();
  // A blocking read in progress ends when the server stops, well before its wait of 10 s.
  const auto start = steady_clock::now();
  RawResponse r = blockThen("/v1/kv/a?index=3&wait=10s", [&] { server_.Stop(); });
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_FALSE(RawConnection("127.0.0.1", port).connected());

  ASSERT_TRUE(server_.Restart(/*keepData=*/true)) << server_.error();
  EXPECT_EQ(server_.port(), port);
  r = get("/v1/kv/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(indexOf(r), "3");

  ASSERT_TRUE(server_.Restart(/*keepData=*/false)) << server_.error();
  EXPECT_EQ(server_.port(), port);
  r = get("/v1/kv/a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(indexOf(r), "1");
}

}  // namespace
}  // namespace kedo::testsupport
