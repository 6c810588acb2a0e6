// The dev server's own serving loop: admission, keep-alive without an idle time-out, prompt stop.
#include "devserver/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>

namespace kedo::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits inside one request: a client that stops halfway through its request (or stops reading
// the answer) does not hold its thread for ever. Between requests there is none.
constexpr milliseconds kReadLimit{5000};
constexpr milliseconds kWriteLimit{5000};
// How long a refused connection is read and dropped while the client finishes its request.
constexpr milliseconds kDrainLimit{2000};
// How often a waiting loop looks whether the server stops.
constexpr int kStopCheckMs = 50;

thread_local bool closeAfterAnswer = false;

std::string peerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return "";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One accepted connection as the library's request reader sees it, plain or TLS, with a read
// buffer: the reader takes the head a byte at a time.
class Peer : public httplib::Stream {
 public:
  Peer(int fd, SSL* ssl, const Connections& connections)
      : fd_(fd), ssl_(ssl), connections_(connections) {}

  bool is_readable() const override { return pending() || wait(POLLIN, kReadLimit); }
  bool is_writable() const override { return wait(POLLOUT, kWriteLimit); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable())
        return -1;
      ssize_t n = rawRead(buf_, sizeof buf_);
      if (n <= 0)
        return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable())
      return -1;
    if (ssl_ != nullptr) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : -1;
    }
    ssize_t n = 0;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits for the next request, however long: false when the server stops.
  bool WaitForRequest() const { return pending() || wait(POLLIN, std::nullopt); }

  // Writes all of `bytes`; false when the connection fails first.
  bool WriteAll(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = write(bytes.data() + at, bytes.size() - at);
      if (n <= 0)
        return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads and drops what the client still sends, until it closes or `limit` passes.
  void Drain(milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    char scratch[4096];
    while (Clock::now() < end && wait(POLLIN, kReadLimit)) {
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EINTR))
        return;
    }
  }

 private:
  bool pending() const { return begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  bool wait(short events, std::optional<milliseconds> limit) const {
    const Clock::time_point end = Clock::now() + limit.value_or(milliseconds(0));
    for (;;) {
      if (connections_.stopping())
        return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, kStopCheckMs);
      if (r > 0)
        return true;  // a hang-up or an error too: the read or write that follows sees it
      if (r < 0 && errno != EINTR)
        return false;
      if (limit && Clock::now() >= end)
        return false;
    }
  }

  ssize_t rawRead(char* ptr, size_t size) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0)
        return n;
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t n = 0;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int fd_;
  SSL* ssl_;
  const Connections& connections_;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The canned answer Consul writes to a connection over the per-client limit.
std::string tooManyConnections() {
  const std::string body = Connections::kTooManyConnectionsBody;
  return "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

template <class Base>
class LoopServer final : public Base {
 public:
  template <class... Args>
  explicit LoopServer(std::shared_ptr<Connections> connections, Args&&... args)
      : Base(std::forward<Args>(args)...), connections_(std::move(connections)) {}

 private:
  static constexpr bool kTls = std::is_base_of_v<httplib::SSLServer, Base>;

  // Called on the connection's own thread for every accepted socket, before anything is read.
  bool process_and_close_socket(socket_t sock) override {
    const std::string client = peerAddress(sock);
    const bool admitted = connections_->Admit(sock, client);
    SSL* ssl = nullptr;
    bool ready = !connections_->stopping();
    if constexpr (kTls) {
      if (ready) {
        ssl = SSL_new(this->ssl_context());
        ready = ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1;
      }
    }
    if (ready) {
      Peer peer(sock, ssl, *connections_);
      if (admitted) {
        serve(peer);
        if (ssl != nullptr)
          SSL_shutdown(ssl);
      } else {
        (void)peer.WriteAll(tooManyConnections());
        if (ssl != nullptr)
          SSL_shutdown(ssl);
        // Closing with the client's request unread would reset the connection, and a reset can
        // take the answer with it before the client reads it: the writing side is closed and
        // what the client still sends is dropped until it closes as well.
        ::shutdown(sock, SHUT_WR);
        peer.Drain(kDrainLimit);
      }
    }
    connections_->Closed(sock, client, admitted);
    if (ssl != nullptr)
      SSL_free(ssl);
    ::close(sock);
    return true;
  }

  // Requests one after another until the client closes, a request says "Connection: close", an
  // answer ends the connection, or the server stops. No time limit between requests.
  void serve(Peer& peer) {
    while (peer.WaitForRequest()) {
      bool closed = false;
      closeAfterAnswer = false;
      bool ok = this->process_request(peer, false, closed, [](httplib::Request&) {});
      if (!ok || closed || closeAfterAnswer)
        return;
    }
  }

  std::shared_ptr<Connections> connections_;
};

}  // namespace

void Connections::SetPerClientLimit(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = n;
}

size_t Connections::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [client, count] : perClient_)
    n += count;
  return n;
}

void Connections::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (int fd : open_)
    ::shutdown(fd, SHUT_RDWR);
}

bool Connections::Admit(int fd, const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.insert(fd);
  if (stopping_)
    ::shutdown(fd, SHUT_RDWR);
  size_t& count = perClient_[client];
  if (limit_ != 0 && count >= limit_) {
    ++rejected_;
    return false;
  }
  ++count;
  return true;
}

void Connections::Closed(int fd, const std::string& client, bool admitted) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  if (admitted) {
    auto it = perClient_.find(client);
    if (it != perClient_.end() && --it->second == 0)
      perClient_.erase(it);
  }
}

void CloseAfterThisAnswer() {
  closeAfterAnswer = true;
}

std::unique_ptr<httplib::Server> NewLoopServer(std::shared_ptr<Connections> connections,
                                               const std::string& certFile,
                                               const std::string& keyFile,
                                               const std::string& clientCaFile) {
  if (certFile.empty())
    return std::make_unique<LoopServer<httplib::Server>>(std::move(connections));
  return std::make_unique<LoopServer<httplib::SSLServer>>(
      std::move(connections), certFile.c_str(), keyFile.c_str(),
      clientCaFile.empty() ? nullptr : clientCaFile.c_str());
}

ThreadPerConnection::~ThreadPerConnection() {
  shutdown();
}

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  accepted_->fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  // Threads whose connection has ended are joined here, so that a long run does not pile them up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->thread = std::thread([fn = std::move(fn), w] {
    fn();
    w->done = true;
  });
  workers_.push_back(std::move(worker));
}

void ThreadPerConnection::shutdown() {
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable())
      w->thread.join();
  }
}

}  // namespace kedo::testsupport
