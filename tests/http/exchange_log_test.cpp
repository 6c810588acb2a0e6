// Tests of the HTTP exchange log: destination choice, masking, body format and cut, and whole
// blocks under parallel requests.
#include "http/exchange_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fanout_server.h"
#include "http/client.h"
#include "support/env.h"
#include "test_server.h"

namespace kedo::http {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(MaskHeadersTest, HidesCredentialsOnly) {
  std::string head =
      "GET /v1/kv/a HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "authorization: Basic dXNlcjpwYXNz\r\n"
      "X-Consul-Token: secret-token\r\n"
      "Cookie: id=secret\r\n"
      "Set-Cookie: id=secret; Path=/\r\n"
      "Proxy-Authorization: Bearer secret\r\n"
      "X-Other: visible\r\n\r\n";
  std::string masked = MaskHeaders(head);
  EXPECT_EQ(masked,
            "GET /v1/kv/a HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "authorization: Basic ****\r\n"
            "X-Consul-Token: ****\r\n"
            "Cookie: ****\r\n"
            "Set-Cookie: ****\r\n"
            "Proxy-Authorization: Bearer ****\r\n"
            "X-Other: visible\r\n");
  EXPECT_THAT(masked, Not(HasSubstr("secret")));
}

TEST(ExchangeLogTest, FromSettingNeedsANonEmptyValue) {
  EXPECT_EQ(ExchangeLog::FromSetting("", false, {}), nullptr);
  std::unique_ptr<ExchangeLog> log = ExchangeLog::FromSetting("1", false, {});
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->toFile());
  EXPECT_FALSE(exists("1"));
}

TEST(ExchangeLogTest, ChoosesFileOrColouredStandardError) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("debug.log", "old\n"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  // A reader on the FIFO, so that opening it for writing would succeed (and block writes).
  int reader = ::open(dir.Join("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero").c_str()), 0);
  ASSERT_EQ(::symlink("debug.log", dir.Join("link.log").c_str()), 0);
  struct Case {
    const char* name;
    std::string value;
    bool toFile, color;
    size_t limit;
  } cases[] = {
      {"existing file", dir.Join("debug.log"), true, false, ExchangeLog::kFileBodyLimit},
      {"missing file", dir.Join("missing.log"), false, true, 0},
      {"directory", dir.path(), false, true, 0},
      {"FIFO", dir.Join("fifo"), false, true, 0},
      {"device", "/dev/null", false, true, 0},
      {"link to a device", dir.Join("zero"), false, true, 0},
      {"link to a file", dir.Join("link.log"), true, false, ExchangeLog::kFileBodyLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ExchangeLog> log = ExchangeLog::Open(c.value, /*color=*/true);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->toFile(), c.toFile);
    EXPECT_EQ(log->color(), c.color);
    // Under NO_COLOR standard error gets no colour either.
    EXPECT_FALSE(ExchangeLog::Open(c.value, /*color=*/false)->color());
    EXPECT_EQ(log->bodyLimit(), c.limit);
  }
  EXPECT_FALSE(exists(dir.Join("missing.log")));
  ::close(reader);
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

TEST_F(LoggedClientTest, AppendsMaskedExchangesWithBodiesCut) {
  std::string body = std::string(9000, 'a') + std::string(21000, 'b');
  Result<Response> got = client().Do({"PUT",
                                      server_.url("/echo/k"),
                                      {{"X-Consul-Token", "tok-secret"},
                                       {"Authorization", "Basic dXNlcjpzZWNyZXQ="},
                                       {"Content-Type", "application/octet-stream"}},
                                      body});
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::string log = readFile(logPath_);
  EXPECT_EQ(log.rfind("earlier line\n", 0), 0u) << "the file is appended to";
  EXPECT_THAT(log, HasSubstr("PUT /echo/k HTTP/1.1"));
  EXPECT_THAT(log, HasSubstr("X-Consul-Token: ****"));
  EXPECT_THAT(log, HasSubstr("Authorization: Basic ****"));
  EXPECT_THAT(log, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(log, Not(HasSubstr("dXNlcjpzZWNyZXQ=")));
  EXPECT_THAT(
      log, HasSubstr(std::string(9000, 'a') + std::string(1000, 'b') + "\n... (20000 more bytes)"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(1001, 'b'))));
  // The answer as sent (this log has no body format), and no colour sequences in a file.
  EXPECT_THAT(log, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(log, HasSubstr("\n{\"path\":\"/echo/k\",\"body\":\"30000\"}\n"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b[")));
}

TEST_F(LoggedClientTest, LogsTransportFailures) {
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/down";
  Result<Response> got = client().Do({"GET", url, {}, ""});
  ASSERT_FALSE(got.ok());
  std::string log = readFile(logPath_);
  EXPECT_THAT(log, HasSubstr("GET " + url));
  EXPECT_THAT(log, HasSubstr("error: "));

  // The request line of a failed exchange shows the URL without its password.
  std::string withUser = url;
  withUser.replace(withUser.find("://") + 3, 0, "alice:s3cret@");
  ASSERT_FALSE(client().Do({"GET", withUser, {}, ""}).ok());
  log = readFile(logPath_);
  EXPECT_THAT(log, HasSubstr("GET http://alice:***@127.0.0.1:"));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
}

TEST(ExchangeLogStderrTest, WritesInColourToStandardError) {
  TestServer server;
  testsupport::TempDir dir;
  std::string captured = dir.Join("stderr.txt");
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ClientOptions o;
  o.log = ExchangeLog::Open(dir.Join("no-such.log"), /*color=*/true);
  Result<Response> got = Client(o).Do({"GET", server.url("/big/20000"), {}, ""});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::string err = readFile(captured);
  EXPECT_THAT(err, HasSubstr("\x1b[1;36mGET /big/20000 HTTP/1.1\x1b[0m"));
  EXPECT_THAT(err, HasSubstr("\x1b[1;32mHTTP/1.1 200 OK\x1b[0m"));
  EXPECT_THAT(err, HasSubstr(std::string(20000, 'x'))) << "no body limit on standard error";
  EXPECT_FALSE(exists(dir.Join("no-such.log")));
}

}  // namespace
}  // namespace kedo::http

namespace kedo::http {
namespace {

TEST(ExchangeLogFormatTest, StatusColourFromAThreeDigitCodeOnly) {
  ExchangeLog log(-1, false, /*color=*/true, 0);
  struct Case {
    std::string head;
    const char* colour;
  } cases[] = {
      {"HTTP/1.1 200 OK", "\x1b[1;32m"},
      {"HTTP/1.1 503 Service Unavailable", "\x1b[1;31m"},
      // A hostile status line with a long run of digits is not a failure code.
      {"HTTP/1.1 " + std::string(40, '9') + " X", "\x1b[1;32m"},
  };
  for (const Case& c : cases) {
    Exchange e;
    e.requestHead = "GET /x HTTP/1.1\r\n";
    e.responseHead = c.head + "\r\n";
    EXPECT_THAT(log.Format(e), HasSubstr(std::string(c.colour) + c.head)) << c.head;
  }
}

// Both bodies go through the log's format, which sees each whole, before the cut.
TEST(ExchangeLogFormatTest, BodiesAreFormattedThenCut) {
  auto shout = [](std::string_view body) { return "<" + std::string(body) + ">"; };
  struct Case {
    const char* name;
    ExchangeLog::BodyFormat format;
    size_t limit;
    std::string request, response;
  } cases[] = {
      {"no format", {}, 0, "\n{\"a\": 1}\n", "\nabcdef\n"},
      {"format", shout, 0, "\n<{\"a\": 1}>\n", "\n<abcdef>\n"},
      {"format then cut", shout, 4, "\n<{\"a\n... (6 more bytes)\n",
       "\n<abc\n... (4 more bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeLog log(-1, false, /*color=*/false, c.limit, c.format);
    Exchange e;
    e.requestHead = "PUT /x HTTP/1.1\r\n";
    e.requestBody = "{\"a\": 1}";
    e.responseHead = "HTTP/1.1 200 OK\r\n";
    e.responseBody = "abcdef";
    std::string block = log.Format(e);
    EXPECT_THAT(block, HasSubstr("PUT /x HTTP/1.1\n" + c.request + "\nHTTP/1.1 200 OK\n" +
                                 c.response + "\n"));
  }
}

}  // namespace
}  // namespace kedo::http
