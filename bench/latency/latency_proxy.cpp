// latency_proxy: a loopback TCP proxy that puts a fixed distance between a client and a server.
// A new connection costs one delay (the handshake) before its first byte goes on, and every
// byte from the client reaches the server one delay after it was sent (the request's way
// there and the answer's way back in one), so that a client's wall time divided by the delay
// counts its round trips.
//
// usage: latency_proxy DELAY_MS UPSTREAM_HOST:PORT [LISTEN_HOST:PORT]
// Prints "latency_proxy listening on HOST:PORT" once ready; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool parseAddress(const std::string& text, sockaddr_in& addr) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  std::string host = text.substr(0, colon);
  if (host.compare(0, 4, "127.") != 0)
    return false;  // loopback only
  return inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

void noDelay(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One proxied connection; its sockets close when the last of its threads is done.
struct Link {
  int client = -1;
  int server = -1;
  Clock::time_point ready;  // when the handshake would have finished
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> queue;  // empty string: end
  ~Link() {
    ::close(client);
    ::close(server);
  }
};

// Client to server: chunks are stamped as they arrive and go on one delay later.
void readClient(const std::shared_ptr<Link>& link, Clock::duration delay) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(link->client, buf, sizeof buf, 0);
    Clock::time_point at = std::max(Clock::now(), link->ready) + delay;
    std::lock_guard<std::mutex> lock(link->mu);
    link->queue.emplace_back(at, n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
    link->cv.notify_one();
    if (n <= 0)
      return;
  }
}

void writeServer(const std::shared_ptr<Link>& link) {
  for (;;) {
    std::pair<Clock::time_point, std::string> item;
    {
      std::unique_lock<std::mutex> lock(link->mu);
      link->cv.wait(lock, [&] { return !link->queue.empty(); });
      item = std::move(link->queue.front());
      link->queue.pop_front();
    }
    std::this_thread::sleep_until(item.first);
    if (item.second.empty() || !writeAll(link->server, item.second.data(), item.second.size())) {
      ::shutdown(link->server, SHUT_WR);
      return;
    }
  }
}

// Server to client: answers go back at once (their way back is in the request's delay).
void serverToClient(const std::shared_ptr<Link>& link) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(link->server, buf, sizeof buf, 0);
    if (n <= 0 || !writeAll(link->client, buf, static_cast<size_t>(n))) {
      ::shutdown(link->client, SHUT_WR);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: latency_proxy DELAY_MS UPSTREAM_HOST:PORT [LISTEN_HOST:PORT]\n");
    return 2;
  }
  auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
  sockaddr_in upstream{};
  sockaddr_in listenAddr{};
  if (!parseAddress(argv[2], upstream) ||
      !parseAddress(argc > 3 ? argv[3] : "127.0.0.1:0", listenAddr)) {
    std::fprintf(stderr, "latency_proxy: addresses must be loopback HOST:PORT\n");
    return 2;
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t len = sizeof listenAddr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0 ||
      ::listen(lfd, 128) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&listenAddr), &len) != 0) {
    std::perror("latency_proxy: listen");
    return 1;
  }
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &listenAddr.sin_addr, host, sizeof host);
  std::printf("latency_proxy listening on %s:%d\n", host, ntohs(listenAddr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int client = ::accept(lfd, nullptr, nullptr);
    if (client < 0)
      continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->ready = Clock::now() + delay;
    link->server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(link->server, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0)
      continue;  // the link closes both
    noDelay(client);
    noDelay(link->server);
    std::thread([link, delay] { readClient(link, delay); }).detach();
    std::thread([link] { writeServer(link); }).detach();
    std::thread([link] { serverToClient(link); }).detach();
  }
}
