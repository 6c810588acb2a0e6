// Tests of the exchange log of the fan-out: plain exchanges logged as libcurl's are, and
// parallel exchanges as whole blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "fanout_server.h"
#include "http/client.h"
#include "http/exchange_log.h"
#include "push/client.h"
#include "support/env.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggedClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.WriteFile("debug.log", "earlier line\n"));
    logPath_ = dir_.Join("debug.log");
  }
  Client client() {
    ClientOptions o;
    o.log = ExchangeLog::Open(logPath_);
    return Client(o);
  }
  TestServer server_;
  testsupport::TempDir dir_;
  std::string logPath_;
};

// The log shows the exchanges that run without it: a fan-out request to an address still goes
// over a plain exchange (whose refused connection reads "connection refused" where libcurl
// has words of its own), and its block reads as libcurl's would.
TEST_F(LoggedClientTest, PlainExchangesAreLoggedAsLibcurlsAre) {
  std::vector<std::string> logs;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ASSERT_TRUE(dir_.WriteFile("debug.log", ""));
    ScriptedNode node("aa");
    const std::string url = node.url("/upstream/web");
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/down";
    ClientOptions o;
    o.log = ExchangeLog::Open(logPath_);
    o.plainExchanges = plain;
    Client c(o);
    std::vector<std::string> outcomes;
    push::DoChained(
        c.options(), {{"GET", url, {{"X-Consul-Token", "t"}}, ""}, {"GET", refused, {}, ""}},
        [&](size_t i, Result<Response> r) -> std::optional<Request> {
          outcomes.push_back(r.ok() ? r.value().body : r.error().message());
          if (i == 0 && r.ok() && r.value().body == "answer 0")
            return Request{"PUT", url, {{"Content-Type", "application/json"}}, "{\"a\":1}"};
          return std::nullopt;
        });
    std::string log = readFile(logPath_);
    if (plain) {
      EXPECT_THAT(log, HasSubstr("GET " + refused + "\n\nerror: connection refused\n"));
    }
    ASSERT_EQ(outcomes.size(), 3u);
    // The refused request's block, the time line of each and the ports differ between runs.
    size_t down = log.find("GET " + refused);
    ASSERT_NE(down, std::string::npos) << log;
    size_t from = log.rfind("---------- ", down);
    size_t to = log.find("---------- ", down);
    log.erase(from, to == std::string::npos ? std::string::npos : to - from);
    log = std::regex_replace(log, std::regex("---------- [^\n]* ----------"), "-----");
    log = std::regex_replace(log, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:P");
    logs.push_back(log);
    EXPECT_THAT(log, HasSubstr("X-Consul-Token: ****"));
    EXPECT_THAT(log, HasSubstr("PUT /upstream/web HTTP/1.1"));
    EXPECT_THAT(log, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(log, HasSubstr("answer 1"));
  }
  EXPECT_EQ(logs[0], logs[1]);
}

TEST_F(LoggedClientTest, ParallelExchangesStayWholeBlocks) {
  constexpr int kCount = 200;
  FanoutServer fanout({"127.0.0.1"}, 0, std::chrono::milliseconds(10));
  ASSERT_TRUE(fanout.ok()) << fanout.error();
  fanout.Start();
  std::vector<Request> reqs;
  for (int i = 0; i < kCount; ++i) {
    reqs.push_back({"GET", fanout.url(0, "/echo/n" + std::to_string(i)), {}, ""});
  }
  Client c = client();
  // Fan-out plus two threads of single requests write to the one log at once.
  std::thread t1([&] {
    for (int i = 0; i < 10; ++i)
      (void)c.Do({"GET", server_.url("/echo/t1"), {}, ""});
  });
  std::thread t2([&] {
    for (int i = 0; i < 10; ++i)
      (void)c.Do({"GET", server_.url("/echo/t2"), {}, ""});
  });
  push::DoAll(c.options(), reqs, [](size_t, Result<Response>) {});
  t1.join();
  t2.join();

  std::string log = readFile(logPath_);
  const std::string sep = "---------- ";
  size_t blocks = 0;
  size_t pos = log.find(sep);
  while (pos != std::string::npos) {
    size_t next = log.find(sep, pos + sep.size());
    std::string block = log.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    ++blocks;
    // Each block holds one request and the answer to that same request.
    size_t get = block.find("GET /echo/");
    ASSERT_NE(get, std::string::npos) << block;
    std::string path = block.substr(get + 4, block.find(' ', get + 4) - get - 4);
    EXPECT_EQ(block.find("GET /echo/", get + 1), std::string::npos) << block;
    // The answer as sent: this log has no body format.
    EXPECT_THAT(block, HasSubstr("\"path\":\"" + path + "\"")) << block;
    EXPECT_THAT(block, HasSubstr("HTTP/1.1 200")) << block;
    pos = next;
  }
  EXPECT_EQ(blocks, static_cast<size_t>(kCount + 20));
}

}  // namespace
}  // namespace kedo::http
