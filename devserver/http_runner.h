// HttpRunner: runs one loopback HTTP server on its own thread and stops it promptly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devserver/recorded_request.h"

namespace kedo::testsupport {

class HttpRunner {
 public:
  HttpRunner() = default;
  HttpRunner(const HttpRunner&) = delete;
  HttpRunner& operator=(const HttpRunner&) = delete;
  ~HttpRunner() { Stop(); }

  httplib::Server& server() { return server_; }

  // Binds host:port (0 = ephemeral, SO_REUSEADDR set) and starts serving on a new thread with
  // `workers` threads, enough for the hanging requests and idle keep-alive connections
  // expected at once. Returns false and fills error() when the address cannot be bound.
  bool Start(const std::string& host, int port, size_t workers);
  // Wakes every Sleep(), stops accepting and joins the serving thread.
  void Stop();

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  bool stopping() const { return stopping_.load(); }

  // Waits `d`, returning early (false) when Stop() begins.
  bool Sleep(std::chrono::milliseconds d);

  // Removes the request's Accept-Encoding so the library never compresses an answer.
  static void DisableCompression(const httplib::Request& req);
  // Decodes %XX escapes exactly once; '+' stays unless `plusIsSpace`. nullopt on a bad escape.
  static std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
  // The request as received: method, raw path and query split from the target, headers, body.
  static RecordedRequest Record(const httplib::Request& req);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A port on 127.0.0.1 that nothing listens on right now (bound, read, released).
int UnusedPort();

}  // namespace kedo::testsupport
