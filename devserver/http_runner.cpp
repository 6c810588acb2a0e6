// HttpRunner and the request recorder shared by the fake Consul server and the fake nodes.
#include "devserver/http_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"

namespace kedo::testsupport {

std::optional<std::string> HttpRunner::PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name))
      return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = part.find('=');
    std::optional<std::string> key = HttpRunner::PercentDecode(part.substr(0, eq), true);
    if (!key || *key != name)
      continue;
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    std::optional<std::string> decoded = HttpRunner::PercentDecode(value, true);
    return decoded ? *decoded : std::string(value);
  }
  return std::nullopt;
}

bool HttpRunner::UseTls(const TlsFiles& files) {
  auto tls = std::make_unique<httplib::SSLServer>(
      files.certFile.c_str(), files.keyFile.c_str(),
      files.clientCaFile.empty() ? nullptr : files.clientCaFile.c_str());
  if (!tls->is_valid()) {
    error_ = "cannot load the TLS certificate " + files.certFile + " or its key";
    return false;
  }
  server_ = std::move(tls);
  return true;
}

bool HttpRunner::UseOwnConnections(const TlsFiles* tls) {
  auto connections = std::make_shared<Connections>();
  std::unique_ptr<httplib::Server> server =
      tls == nullptr ? NewLoopServer(connections)
                     : NewLoopServer(connections, tls->certFile, tls->keyFile, tls->clientCaFile);
  if (!server->is_valid()) {
    error_ = "cannot load the TLS certificate " + tls->certFile + " or its key";
    return false;
  }
  server_ = std::move(server);
  connections_ = std::move(connections);
  return true;
}

namespace {

// The worker pool, counting what it is handed: the server hands it one task per accepted
// connection.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(size_t workers, std::shared_ptr<std::atomic<size_t>> accepted)
      : pool_(workers), accepted_(std::move(accepted)) {}
  void enqueue(std::function<void()> fn) override {
    accepted_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<std::atomic<size_t>> accepted_;
};

}  // namespace

bool HttpRunner::Start(const std::string& host, int port, size_t workers) {
  if (connections_) {
    server_->new_task_queue = [accepted = accepted_] { return new ThreadPerConnection(accepted); };
  } else {
    server_->new_task_queue = [workers, accepted = accepted_] {
      return new CountingPool(workers, accepted);
    };
  }
  // The library's default adds SO_REUSEPORT, which would let a second server share a busy
  // address and steal half its connections. Only SO_REUSEADDR is wanted.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit this; without it, answers written in two parts wait for the
    // peer's delayed acknowledgement.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Short idle limits so that Stop() never waits long for a quiet connection. The own loop has
  // none and ends its connections itself; the library still names its limit in every answer's
  // Keep-Alive header, so a large one keeps clients that read it from closing early.
  server_->set_keep_alive_timeout(connections_ ? 3600 : 1);
  // Consul's server puts no cap on the requests of one kept connection.
  server_->set_keep_alive_max_count(100000);
  server_->set_read_timeout(2, 0);
  server_->set_write_timeout(2, 0);
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) {
      port_ = 0;
      error_ = "cannot bind " + host + " to any port";
      return false;
    }
  } else {
    if (!server_->bind_to_port(host, port)) {
      error_ = "cannot bind " + host + ":" + std::to_string(port);
      return false;
    }
    port_ = port;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    done_ = true;
  });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (connections_)
    connections_->Stop();
  if (thread_.joinable()) {
    // listen_after_bind may not have reached its accept loop yet; stop() until it returns.
    while (!done_.load()) {
      server_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
}

bool HttpRunner::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpRunner::DisableCompression(const httplib::Request& req) {
  // The request object the library hands out is its own mutable one; the handler only sees it
  // through a const reference. Dropping the header keeps every answer uncompressed.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

RecordedRequest HttpRunner::Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos)
    r.query = req.target.substr(q + 1);
  for (const auto& [key, value] : req.headers) {
    // The library adds these itself; they were not sent by the client.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(key, value);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;
  return r;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 1;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
    return port;  // fd stays open, so the port stays taken
  }
  ::close(fd);
  return port;
}

}  // namespace kedo::testsupport
