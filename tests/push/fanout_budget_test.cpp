// The fan-out's memory budget: answers wait for room and all end, never more than the budget is
// reserved at once, and the time an answer waits does not count toward its limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/http_runner.h"
#include "http/client.h"
#include "push/client.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;

// Serves GET /doc/<n>?size=<bytes>&chunked=<0|1>[&close=1]: a body of that many bytes, with a
// length or in chunks, in pieces of 16 KiB (with close=1, an answer that ends its connection,
// so the PUT after it goes on a new one); a PUT is answered "ok" (after `putDelay`) and its body's
// size kept. Like a node's server, it closes a connection left idle for a second. Its listen
// backlog is short (5): more connections at once than that would wait for a SYN sent again.
class DocNodes {
 public:
  explicit DocNodes(std::chrono::milliseconds putDelay = std::chrono::milliseconds(0)) {
    auto& svr = runner_.server();
    svr.Get("/doc/.*", [](const httplib::Request& req, httplib::Response& res) {
      testsupport::HttpRunner::DisableCompression(req);
      size_t size = std::stoul(req.get_param_value("size"));
      if (req.get_param_value("close") == "1")
        res.set_header("Connection", "close");
      auto piece = [size](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string bytes(std::min<size_t>({length, size - offset, 16384}), 'x');
        return sink.write(bytes.data(), bytes.size());
      };
      if (req.get_param_value("chunked") == "1") {
        res.set_chunked_content_provider("text/plain",
                                         [size, piece](size_t offset, httplib::DataSink& sink) {
                                           if (offset >= size) {
                                             sink.done();
                                             return true;
                                           }
                                           return piece(offset, size - offset, sink);
                                         });
      } else {
        res.set_content_provider(size, "text/plain", piece);
      }
    });
    svr.Put("/doc/.*", [this, putDelay](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(putDelay);
      std::lock_guard<std::mutex> lock(mu_);
      putSizes_.push_back(req.body.size());
      res.set_content("ok", "text/plain");
    });
    ok_ = runner_.Start("127.0.0.1", 0, 16);
  }

  bool ok() const { return ok_; }
  std::string url(size_t n, size_t size, bool chunked, bool close = false) const {
    return "http://127.0.0.1:" + std::to_string(runner_.port()) + "/doc/" + std::to_string(n) +
           "?size=" + std::to_string(size) + "&chunked=" + (chunked ? "1" : "0") +
           (close ? "&close=1" : "");
  }
  std::vector<size_t> putSizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<size_t> out = putSizes_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testsupport::HttpRunner runner_;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<size_t> putSizes_;
};

// What the budget went through during one push.
struct Watched {
  size_t mostReserved = 0;
  size_t mostWaiting = 0;
};

// A GET of every URL, then a PUT of its answer with one byte added, as a push does; each
// outcome in request order as "<GET status> <PUT status or error>". `order`, when given, gets
// "G" or "P" for each answer in the order they came.
std::vector<std::string> push(const std::vector<std::string>& urls, ClientOptions o,
                              Watched& watched,
                              std::chrono::milliseconds editTime = std::chrono::milliseconds(0),
                              std::string* order = nullptr) {
  o.budgetObserver = [&](size_t reserved, size_t waiting) {
    watched.mostReserved = std::max(watched.mostReserved, reserved);
    watched.mostWaiting = std::max(watched.mostWaiting, waiting);
  };
  std::vector<Request> reqs;
  for (const std::string& url : urls)
    reqs.push_back({"GET", url, {}, ""});
  std::vector<std::string> out(urls.size());
  std::vector<char> putting(urls.size(), 0);
  push::DoChained(o, reqs, [&](size_t i, Result<Response> r) -> std::optional<Request> {
    std::string shown = r.ok() ? std::to_string(r.value().status) : "error " + r.error().message();
    if (order != nullptr)
      *order += putting[i] ? "P" : "G";
    if (putting[i]) {
      out[i] += " " + shown;
      return std::nullopt;
    }
    out[i] = shown;
    if (!r.ok())
      return std::nullopt;
    putting[i] = 1;
    std::this_thread::sleep_for(editTime);
    std::string body = std::move(r).value().body;
    body.push_back('!');
    return Request{"PUT", urls[i], {}, std::move(body)};
  });
  return out;
}

TEST(FanOutBudgetTest, AnswersWaitForRoomAndAllEnd) {
  DocNodes nodes;
  ASSERT_TRUE(nodes.ok());
  constexpr size_t kDoc = 300 << 10;
  // Room for two answers and their edit room, not three.
  constexpr size_t kBudget = 2 * (kDoc + (64 << 10)) + 1000;
  struct Case {
    const char* name;
    bool chunked;
    size_t maxBody;  // a chunked answer reserves the cap: keep it near the document's size
  } cases[] = {
      {"answers with a length", false, kMaxBodyBytes},
      {"chunked answers", true, kDoc + 100},
  };
  for (bool plain : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", libcurl"));
      std::vector<std::string> urls;
      for (size_t i = 0; i < 6; ++i)
        urls.push_back(nodes.url(i, kDoc, c.chunked));
      ClientOptions o;
      o.plainExchanges = plain;
      o.answerBudget = kBudget;
      o.maxBodyBytes = c.maxBody;
      Watched watched;
      EXPECT_EQ(push(urls, o, watched), std::vector<std::string>(6, "200 200"));
      EXPECT_GT(watched.mostWaiting, 0u);  // they queued
      EXPECT_LE(watched.mostReserved, kBudget);
    }
  }
  EXPECT_EQ(nodes.putSizes(), std::vector<size_t>(24, kDoc + 1));
}

TEST(FanOutBudgetTest, TheTimeAnAnswerWaitsIsNotCharged) {
  DocNodes nodes;
  ASSERT_TRUE(nodes.ok());
  constexpr size_t kDoc = 200 << 10;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    std::vector<std::string> urls;
    for (size_t i = 0; i < 5; ++i)
      urls.push_back(nodes.url(i, kDoc, false));
    ClientOptions o;
    o.plainExchanges = plain;
    o.answerBudget = kDoc;  // one at a time
    o.timeout = std::chrono::milliseconds(900);
    // Each edit holds its answer's room for 300 ms: the last answer waits about 1.2 s, more
    // than its limit, while no request of its own takes long. The nodes close the connections
    // of the last GETs before their PUTs: those PUTs take new ones.
    Watched watched;
    EXPECT_EQ(push(urls, o, watched, std::chrono::milliseconds(300)),
              std::vector<std::string>(5, "200 200"));
    EXPECT_EQ(watched.mostWaiting, 4u);
    EXPECT_LE(watched.mostReserved, kDoc + (64 << 10));
  }
}

TEST(FanOutBudgetTest, APlainExchangeGivesTheRoomBackOnceThePutCanNoLongerBeSentAgain) {
  // The nodes answer a PUT only after 300 ms. A PUT on a new connection is never sent again, so
  // its room goes as soon as it is sent, and the next answer need not wait for the node. One on
  // the connection its GET kept would go once more on a new one, should that one end before the
  // answer: its body, and its room, stay until the node starts answering. (A transfer of
  // libcurl's keeps the body, and its room, until the PUT is answered; and so does a plain
  // exchange while redirects are followed, which would send the body again.)
  DocNodes nodes(std::chrono::milliseconds(300));
  ASSERT_TRUE(nodes.ok());
  constexpr size_t kDoc = 200 << 10;
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept connection" : "new connection");
    std::vector<std::string> urls;
    for (size_t i = 0; i < 3; ++i)
      urls.push_back(nodes.url(i, kDoc, false, /*close=*/!kept));
    ClientOptions o;
    o.answerBudget = kDoc;  // one at a time
    o.followRedirects = false;
    Watched watched;
    std::string order;
    EXPECT_EQ(push(urls, o, watched, std::chrono::milliseconds(0), &order),
              std::vector<std::string>(3, "200 200"));
    // Each answer was read only once the one before had given its room back: on new
    // connections, every GET answered before the first PUT was; on kept ones, each GET only
    // after the PUT before it.
    EXPECT_EQ(order, kept ? "GPGPGP" : "GGGPPP");
    EXPECT_LE(watched.mostReserved, kDoc + (64 << 10));
  }
  EXPECT_EQ(nodes.putSizes(), std::vector<size_t>(6, kDoc + 1));
}

TEST(FanOutBudgetTest, OneAnswerLargerThanTheBudgetGoesAloneAndOneAboveTheCapFails) {
  DocNodes nodes;
  ASSERT_TRUE(nodes.ok());
  constexpr size_t kDoc = 500 << 10;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "libcurl");
    ClientOptions o;
    o.plainExchanges = plain;
    o.answerBudget = 100 << 10;
    o.maxBodyBytes = kDoc;
    std::vector<std::string> urls = {nodes.url(0, kDoc, false), nodes.url(1, kDoc, true),
                                     nodes.url(2, kDoc, false), nodes.url(3, kDoc + 1, false)};
    Watched watched;
    std::vector<std::string> out = push(urls, o, watched);
    EXPECT_EQ(out[0], "200 200");
    EXPECT_EQ(out[1], "200 200");
    EXPECT_EQ(out[2], "200 200");
    EXPECT_THAT(out[3], HasSubstr("response body larger than 512000 bytes"));
    // Never two at once: each holds more than the whole budget.
    EXPECT_LE(watched.mostReserved, kDoc + (64 << 10));
    EXPECT_GT(watched.mostWaiting, 0u);
  }
}

}  // namespace
}  // namespace kedo::http
