// Connections: an accept path of the dev server's own, so that it treats connections as Consul's
// HTTP server does. cpp-httplib reads requests from an accepted socket until a keep-alive time-out
// and offers no hook before the first request is read; Consul keeps an idle connection for as
// long as it runs, closes one after some answers, and may refuse a connection with a canned 429
// before reading anything.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kedo::testsupport {

// The rules and the record of the connections of one server; safe for concurrent use.
class Connections {
 public:
  // The canned answer to a connection from a client that has too many open already.
  static constexpr const char* kTooManyConnectionsBody =
      "Your IP is issuing too many concurrent connections, please rate limit your calls";

  // A client address may hold `n` open connections (0: any number); each one beyond gets the
  // canned "429 Too Many Requests" with "Connection: close" before any of its requests is read,
  // and is not counted.
  void SetPerClientLimit(size_t n);
  // Connections answered with the canned 429 so far.
  size_t Rejected() const { return rejected_.load(); }
  // Connections open now, refused ones not counted.
  size_t Open() const;

  // Refuses new connections and ends the open ones at once: the serving loops see their sockets
  // shut down and return.
  void Stop();
  bool stopping() const { return stopping_.load(); }

  // For the serving loop. Takes connection `fd` from `client`: false when it is to be refused.
  bool Admit(int fd, const std::string& client);
  // Connection `fd` is about to be closed; `admitted`: what Admit said.
  void Closed(int fd, const std::string& client, bool admitted);

 private:
  mutable std::mutex mu_;
  size_t limit_ = 0;
  std::map<std::string, size_t> perClient_;
  std::set<int> open_;
  std::atomic<size_t> rejected_{0};
  std::atomic<bool> stopping_{false};
};

// Makes the answer being written on this thread the last one of its connection: the serving loop
// closes the connection after it. No effect on a server that does not use the loop.
void CloseAfterThisAnswer();

// A server whose accepted sockets are served by the loop of `connections`: keep-alive without an
// idle time-out, a close after an answer when CloseAfterThisAnswer was called or the request said
// "Connection: close", and the per-client limit. With `certFile` set it speaks TLS with that
// certificate, `keyFile` and, when set, client certificates signed by `clientCaFile`; is_valid()
// then says whether they could be loaded.
std::unique_ptr<httplib::Server> NewLoopServer(std::shared_ptr<Connections> connections,
                                               const std::string& certFile = "",
                                               const std::string& keyFile = "",
                                               const std::string& clientCaFile = "");

// A task queue that runs every accepted connection on a thread of its own, as Go runs a
// goroutine per connection: connections kept open without a time-out would otherwise use up a
// fixed pool. Counts the connections in `accepted`; shutdown() joins every thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<std::atomic<size_t>> accepted)
      : accepted_(std::move(accepted)) {}
  ~ThreadPerConnection() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<std::atomic<size_t>> accepted_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kedo::testsupport
