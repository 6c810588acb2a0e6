// HttpRunner: runs one loopback HTTP server on its own thread and stops it promptly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devserver/connections.h"
#include "devserver/recorded_request.h"

namespace kedo::testsupport {

// The files of a server that speaks TLS.
struct TlsFiles {
  std::string certFile;      // the server's certificate (PEM)
  std::string keyFile;       // its private key (PEM)
  std::string clientCaFile;  // when set, a client must show a certificate signed by this CA
};

class HttpRunner {
 public:
  HttpRunner() = default;
  HttpRunner(const HttpRunner&) = delete;
  HttpRunner& operator=(const HttpRunner&) = delete;
  ~HttpRunner() { Stop(); }

  httplib::Server& server() { return *server_; }

  // Serves https with `files` instead of plain http; call before setting handlers and Start().
  // Returns false and fills error() when the certificate or key cannot be loaded.
  bool UseTls(const TlsFiles& files);
  // Serves every accepted connection with the loop of Connections instead of the library's own
  // (over https with `tls` when given): kept connections have no idle time-out, each runs on a
  // thread of its own, and Stop() ends them itself. Call before setting handlers and Start().
  // Returns false and fills error() when the certificate or key cannot be loaded.
  bool UseOwnConnections(const TlsFiles* tls = nullptr);
  // The rules and record of the connections; null unless UseOwnConnections was called.
  Connections* connections() const { return connections_.get(); }

  // Binds host:port (0 = ephemeral, SO_REUSEADDR set) and starts serving on a new thread with
  // `workers` threads, enough for the hanging requests and idle keep-alive connections
  // expected at once. Returns false and fills error() when the address cannot be bound.
  bool Start(const std::string& host, int port, size_t workers);
  // Wakes every Sleep(), stops accepting and joins the serving thread.
  void Stop();

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Connections accepted so far (each one handed to a worker).
  size_t AcceptedConnections() const { return accepted_->load(); }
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
  std::unique_ptr<httplib::Server> server_ = std::make_unique<httplib::Server>();
  std::shared_ptr<Connections> connections_;
  std::thread thread_;
  int port_ = 0;
  std::string error_;
  std::shared_ptr<std::atomic<size_t>> accepted_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A port on 127.0.0.1 on which nothing listens, nor can while this process runs: it stays bound,
// never listening and without SO_REUSEADDR, until the process ends. Connections to it are
// refused, no other program can bind it or be given it for port 0, and no connection to it can
// be given it as its own port and so connect to itself.
int UnusedPort();

}  // namespace kedo::testsupport
