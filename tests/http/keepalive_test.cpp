// Keep-alive of Client::Do: one connection for requests one after another, and the one resend
// allowed when the server closed a kept connection before answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace kedo::http {
namespace {

// A loopback server that reads requests one by one and treats the n-th request it receives
// overall as `script[n]` says: 'a' answers it and keeps the connection, 'c' answers it and
// closes the connection, 'x' closes the connection without a word (past the script: 'a').
// Misbehaving answers that leave a whole forged answer on the connection: 'n' a 204 with that as
// its body, 'N' the same body 20 ms after the head; 'e' a 200 followed at once by the forged
// answer beyond its Content-Length, 'E' the forged answer 20 ms later.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t accepted() const { return accepted_.load(); }
  // "<connection number> <request line>" of every request received.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The head of every request received.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0)
        return;
      size_t conn = ++accepted_;
      serveConnection(fd, conn);
      ::close(fd);
    }
  }

  void serveConnection(int fd, size_t conn) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
          return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      size_t length = 0;
      size_t at = head.find("Content-Length: ");
      if (at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
          return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      size_t number;
      {
        std::lock_guard<std::mutex> lock(mu_);
        number = requests_.size();
        requests_.push_back(std::to_string(conn) + " " + head.substr(0, head.find("\r\n")));
        heads_.push_back(head);
      }
      char what = number < script_.size() ? script_[number] : 'a';
      if (what == 'x')
        return;
      std::string body = "answer " + std::to_string(number);
      const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      std::string late;
      if (what == 'n' || what == 'N') {
        out = "HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(forged.size()) +
              "\r\n\r\n";
        (what == 'n' ? out : late) += forged;
      } else if (what == 'e' || what == 'E') {
        (what == 'e' ? out : late) += forged;
      }
      if (!writeAll(fd, out))
        return;
      if (!late.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!writeAll(fd, late))
          return;
      }
      if (what == 'c')
        return;
    }
  }

  static bool writeAll(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  std::string script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

Client keptClient() {
  ClientOptions o;
  o.keepAlive = true;
  o.timeout = std::chrono::milliseconds(5000);
  return Client(o);
}

TEST(ClientKeepAliveTest, RequestsOneAfterAnotherShareOneConnection) {
  ScriptedServer server("");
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
  ScriptedServer server("");
  Client client;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(client.Do({"GET", server.url("/a"), {}, ""}).ok());
  EXPECT_EQ(server.accepted(), 2u);
  for (const std::string& head : server.heads())
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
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
    ScriptedServer server(c.script);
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
  ScriptedServer server("c");
  Client client = keptClient();
  ASSERT_TRUE(client.Do({"GET", server.url("/first"), {}, ""}).ok());
  // Give the close time to arrive, as it does for a connection that sat idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Result<Response> r = client.Do({"PUT", server.url("/second"), {}, "x"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"1 GET /first HTTP/1.1", "2 PUT /second HTTP/1.1"}));
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(ClientKeepAliveTest, BytesLeftOnTheConnectionAreNeverReadAsTheNextAnswer) {
  // A connection that may hold bytes beyond the answer just read is closed, not kept: the next
  // request goes on a new connection and reads its own answer, never the forged one.
  struct Case {
    const char* name;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"204 with a body", "n"},
      {"204 with a body sent after its head", "N"},
      {"bytes beyond the Content-Length", "e"},
      {"bytes beyond the Content-Length sent later", "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Client client = keptClient();
    Result<Response> first = client.Do({"GET", server.url("/first"), {}, ""});
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The next request comes after a pause, as the next step of a command does.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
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
