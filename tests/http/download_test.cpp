// Tests of the client's download mode against loopback servers: the whole file, a resumed
// part, the byte cap, a stalled answer, redirects and the failures a caller tells apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "support/env.h"
#include "support/release_server.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;
using testsupport::ReleaseServer;

// What the callbacks of one download saw.
struct Seen {
  int answers = 0;
  int64_t start = -2;
  int64_t total = -2;
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

DownloadOptions recording(Seen& seen, DownloadOptions o = {}) {
  o.onAnswer = [&seen](const Response& head, int64_t start, int64_t total) {
    EXPECT_TRUE(head.body.empty());
    ++seen.answers;
    seen.start = start;
    seen.total = total;
    return Error();
  };
  o.onData = [&seen](std::string_view data) {
    seen.data.append(data);
    return Error();
  };
  o.onProgress = [&seen](int64_t received, int64_t total) {
    seen.progress.emplace_back(received, total);
  };
  return o;
}

// 40,000 bytes that differ along the file, so a piece in the wrong place shows.
std::string fileContent() {
  std::string s;
  for (int i = 0; i < 40000; ++i)
    s += static_cast<char>('a' + i % 26 + (i / 1000) % 2);
  return s;
}

// Progress only grows, and the last report is the whole file.
void expectProgressUpTo(const Seen& seen, int64_t first, int64_t size) {
  ASSERT_FALSE(seen.progress.empty());
  EXPECT_EQ(seen.progress.front(), std::make_pair(first, size));
  EXPECT_EQ(seen.progress.back(), std::make_pair(size, size));
  for (size_t i = 1; i < seen.progress.size(); ++i)
    EXPECT_LE(seen.progress[i - 1].first, seen.progress[i].first);
}

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  DownloadResult download(const std::string& url, const DownloadOptions& o) const {
    ClientOptions options;
    options.proxies = proxies_;
    return Client(options).Download({"GET", url, {}, ""}, o);
  }

  // The proxy variables of the downloads; none by default.
  std::shared_ptr<const ProxyEnvironment> proxies_;

  ReleaseServer server_;
};

TEST_F(DownloadTest, WholeFileReachesTheSinkWithProgress) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  Seen seen;
  DownloadResult got = download(server_.fileUrl("f"), recording(seen));
  EXPECT_EQ(got.failure, DownloadFailure::kNone) << got.err.message();
  EXPECT_EQ(got.head.status, 200);
  EXPECT_EQ(got.head.Header("Last-Modified"), ReleaseServer::kLastModified);
  EXPECT_EQ(got.received, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen.answers, 1);
  EXPECT_EQ(seen.start, 0);
  EXPECT_EQ(seen.total, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen.data, content);
  expectProgressUpTo(seen, 0, static_cast<int64_t>(content.size()));
  std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_FALSE(reqs[0].HasHeader("Range"));
}

TEST_F(DownloadTest, ResumeOffsetAsksForTheRestOnly) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  Seen seen;
  DownloadOptions o;
  o.offset = 12345;
  DownloadResult got = download(server_.fileUrl("f"), recording(seen, o));
  EXPECT_EQ(got.failure, DownloadFailure::kNone) << got.err.message();
  EXPECT_EQ(got.head.status, 206);
  EXPECT_EQ(seen.start, 12345);
  EXPECT_EQ(seen.total, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen.data, content.substr(12345));
  EXPECT_EQ(got.received, static_cast<int64_t>(content.size()));
  expectProgressUpTo(seen, 12345, static_cast<int64_t>(content.size()));
  std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=12345-");
}

// A range answer is only taken when it can be trusted and fits; the others come back to the
// caller, who decides whether to start over, and nothing reaches the sink.
TEST_F(DownloadTest, RangeAnswersThatCannotBeTakenAreFailures) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  server_.SetFile("unvalidated", content, std::nullopt);
  struct Case {
    const char* name;
    int64_t offset;
    DownloadFailure failure;
    long status;
  } cases[] = {
      {"unvalidated", 100, DownloadFailure::kUnvalidatedRange, 206},
      {"f", 40000, DownloadFailure::kStatus, 416},
      {"f", 50000, DownloadFailure::kStatus, 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.offset));
    Seen seen;
    DownloadOptions o;
    o.offset = c.offset;
    DownloadResult got = download(server_.fileUrl(c.name), recording(seen, o));
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(seen.answers, 0);
    EXPECT_EQ(seen.data, "");
    EXPECT_TRUE(seen.progress.empty());
  }
  DownloadOptions o;
  o.offset = 40000;
  DownloadResult past = download(server_.fileUrl("f"), o);
  EXPECT_EQ(past.head.Header("Content-Range"), "bytes */40000");
}

// The cap counts the whole file: an announced size over it fails before the first byte, a body
// without a length once it goes over, and a range answer counts from where the range begins.
TEST_F(DownloadTest, ByteCapCountsTheWholeFile) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  server_.Endless("endless");
  struct Case {
    const char* name;
    int64_t offset;
    int64_t cap;
    DownloadFailure failure;
    bool answered;
  } cases[] = {
      {"f", 0, 40000, DownloadFailure::kNone, true},
      {"f", 0, 39999, DownloadFailure::kTooLarge, false},
      {"f", 30000, 39999, DownloadFailure::kTooLarge, false},
      {"f", 30000, 40000, DownloadFailure::kNone, true},
      {"endless", 0, 100000, DownloadFailure::kTooLarge, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.offset) + " capped at " +
                 std::to_string(c.cap));
    Seen seen;
    DownloadOptions o;
    o.offset = c.offset;
    o.maxBytes = c.cap;
    DownloadResult got = download(server_.fileUrl(c.name), recording(seen, o));
    EXPECT_EQ(got.failure, c.failure) << got.err.message();
    EXPECT_EQ(seen.answers, c.answered ? 1 : 0);
    EXPECT_LE(got.received, c.cap);
    if (c.answered)
      EXPECT_EQ(static_cast<int64_t>(seen.data.size()), got.received - c.offset);
    else
      EXPECT_EQ(seen.data, "");
  }
}

TEST_F(DownloadTest, StallLimitEndsASilentAnswer) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  server_.StallAfter("f", 1000);
  Seen seen;
  DownloadOptions o;
  o.stallLimit = std::chrono::seconds(1);
  DownloadResult got = download(server_.fileUrl("f"), recording(seen, o));
  EXPECT_EQ(got.failure, DownloadFailure::kStalled);
  EXPECT_EQ(got.head.status, 200);
  EXPECT_EQ(seen.data, content.substr(0, 1000));
  EXPECT_EQ(got.received, 1000);
}

// Redirects are followed within the transfer, to another host too; the head handed on is the
// final answer's.
TEST_F(DownloadTest, FollowsRedirectsToTheFile) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  TestServer redirector(testsupport::LoopbackAddress());
  for (const char* status : {"301", "302", "303", "307", "308"}) {
    SCOPED_TRACE(status);
    Seen seen;
    DownloadResult got =
        download(redirector.url(std::string("/to/") + status + "?url=" + server_.fileUrl("f")),
                 recording(seen));
    EXPECT_EQ(got.failure, DownloadFailure::kNone) << got.err.message();
    EXPECT_EQ(got.head.status, 200);
    EXPECT_EQ(got.head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.head.Header("Location"), "");
    EXPECT_EQ(got.head.Header("Last-Modified"), ReleaseServer::kLastModified);
    EXPECT_EQ(seen.data, content);
  }
  DownloadResult loop = download(redirector.url("/loop"), {});
  EXPECT_EQ(loop.failure, DownloadFailure::kTransport);
  EXPECT_THAT(loop.err.message(), HasSubstr("redirects"));
}

TEST_F(DownloadTest, FailuresTellTheirKind) {
  server_.SetFile("f", fileContent());
  server_.FailWith("broken", 503);
  Seen seen;
  DownloadResult missing = download(server_.fileUrl("missing"), recording(seen));
  EXPECT_EQ(missing.failure, DownloadFailure::kStatus);
  EXPECT_EQ(missing.head.statusLine, "HTTP/1.1 404 Not Found");
  DownloadResult broken = download(server_.fileUrl("broken"), recording(seen));
  EXPECT_EQ(broken.failure, DownloadFailure::kStatus);
  EXPECT_EQ(broken.head.status, 503);
  EXPECT_EQ(seen.answers, 0);
  EXPECT_EQ(seen.data, "");

  std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/f";
  DownloadResult gone = download(refused, {});
  EXPECT_EQ(gone.failure, DownloadFailure::kTransport);
  EXPECT_EQ(gone.head.status, 0);
  EXPECT_THAT(gone.err.message(), HasSubstr("127.0.0.1"));

  DownloadOptions failingSink = recording(seen);
  failingSink.onData = [](std::string_view) { return Error("disk full"); };
  DownloadResult sunk = download(server_.fileUrl("f"), failingSink);
  EXPECT_EQ(sunk.failure, DownloadFailure::kSink);
  EXPECT_EQ(sunk.err.message(), "disk full");

  DownloadOptions refusingAnswer;
  refusingAnswer.onAnswer = [](const Response&, int64_t, int64_t) { return Error("no room"); };
  DownloadResult refusedAnswer = download(server_.fileUrl("f"), refusingAnswer);
  EXPECT_EQ(refusedAnswer.failure, DownloadFailure::kSink);
  EXPECT_EQ(refusedAnswer.err.message(), "no room");
}

// HTTP_PROXY in upper case is honoured for downloads of http URLs, never for loopback hosts.
TEST_F(DownloadTest, UpperCaseHttpProxyIsHonouredExceptForLoopback) {
  std::string content = fileContent();
  server_.SetFile("f", content);
  const std::string viaServer = server_.baseUrl();
  proxies_ = std::make_shared<const ProxyEnvironment>(ProxyEnvironment::From([&](const char* name) {
    return std::string(name) == "HTTP_PROXY" ? viaServer.c_str() : nullptr;
  }));
  Seen seen;
  DownloadResult got = download("http://release.invalid/softwares/kedo/f", recording(seen));
  EXPECT_EQ(got.failure, DownloadFailure::kNone) << got.err.message();
  EXPECT_EQ(seen.data, content);
  std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].path, "http://release.invalid/softwares/kedo/f");

  const std::string unused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  proxies_ = std::make_shared<const ProxyEnvironment>(ProxyEnvironment::From([&](const char* name) {
    return std::string(name) == "HTTP_PROXY" ? unused.c_str() : nullptr;
  }));
  DownloadResult direct = download(server_.fileUrl("f"), {});
  EXPECT_EQ(direct.failure, DownloadFailure::kNone) << direct.err.message();
}

}  // namespace
}  // namespace kedo::http
