// FanoutServer: a single-threaded epoll HTTP server for many simultaneous connections, on one
// port of many loopback addresses, answering each request after a fixed delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kedo::http {

// Answers (always with "Connection: close"):
//   any path starting /status/<n>   status n, body "status <n>"
//   GET                              200, {"path":"<path>","host":"<listen address>"}
//   PUT/POST                         200, "ok"; counts the PUT for that listen address
class FanoutServer {
 public:
  // Listens on every one of `hosts` at one shared port (the first bind picks it when `port` is
  // 0). `putCounts`, when given, must have room for hosts.size() counters; it may live in
  // shared memory so that a parent process can read what a serving child saw.
  FanoutServer(std::vector<std::string> hosts, int port, std::chrono::milliseconds delay,
               std::atomic<uint32_t>* putCounts = nullptr);
  ~FanoutServer();
  FanoutServer(const FanoutServer&) = delete;
  FanoutServer& operator=(const FanoutServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url(size_t host, const std::string& path) const;

  // Serves on a background thread until Stop() or destruction.
  void Start();
  // Serves on the calling thread until Stop() is called from elsewhere.
  void Run();
  void Stop();
  uint64_t requests() const { return requests_.load(); }

 private:
  std::vector<std::string> hosts_;
  std::vector<int> listeners_;
  int port_ = 0;
  std::chrono::milliseconds delay_;
  std::atomic<uint32_t>* putCounts_;
  std::vector<std::atomic<uint32_t>> ownCounts_;
  int epoll_ = -1;
  int wake_ = -1;
  bool ok_ = false;
  std::string error_;
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace kedo::http
