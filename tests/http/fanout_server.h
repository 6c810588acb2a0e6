// FanoutServer: a single-threaded epoll HTTP server for many simultaneous connections, on one
// port of many loopback addresses, answering each request after a fixed delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kedo::http {

// Keeps a connection for the client's next request unless the request says "Connection: close"
// (or is HTTP/1.0), as a node's server does; a closing answer says "Connection: close". Answers:
//   any path starting /status/<n>   status n, body "status <n>"
//   GET                              200, {"path":"<path>","host":"<listen address>"}, or the
//                                    body SetGetBody gave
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
  // Every GET (but of /status/<n>) is answered `body`, the same for every host, from now on,
  // e.g. a node document with its server list; set it before serving.
  void SetGetBody(std::string body) { getBody_ = std::move(body); }
  std::string url(size_t host, const std::string& path) const;

  // Serves on a background thread until Stop() or destruction.
  void Start();
  // Serves on the calling thread until Stop() is called from elsewhere.
  void Run();
  void Stop();
  uint64_t requests() const { return requests_.load(); }
  uint64_t connections() const { return connections_.load(); }

 private:
  std::vector<std::string> hosts_;
  std::vector<int> listeners_;
  int port_ = 0;
  std::chrono::milliseconds delay_;
  std::string getBody_;
  std::atomic<uint32_t>* putCounts_;
  std::vector<std::atomic<uint32_t>> ownCounts_;
  int epoll_ = -1;
  int wake_ = -1;
  bool ok_ = false;
  std::string error_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> connections_{0};
  std::thread thread_;
};

// A loopback node for the rules of a kept connection: it serves one connection at a time, and
// answers the n-th request it receives overall as `script[n]` says (past the script: 'a'):
//   'a' 200 with a Content-Length, connection kept    'k' 200 chunked, kept
//   'C' 200 saying "Connection: close", then closes   'h' an HTTP/1.0 200, then closes
//   'u' 200 whose body ends where the connection does
//   'c' 200 with a Content-Length, then closes without saying so
//   'd' the same, closing 5 ms after the answer without reading what came meanwhile
//   'e' 200 followed by a stray answer past its Content-Length, kept
//   'K' 200 chunked followed by a stray answer, kept
//   'E' the same, the stray answer 20 ms after the answer
//   'n' 204 followed by a stray answer, kept           'N' the same, the stray answer 20 ms later
//   'm' 404 with a Content-Length, kept                'x' closes without answering
//   'L' 200 with two different Content-Length values (the right one last), kept
//   'T' 200 with a Content-Length and chunked coding, kept
//   'z' 200 chunked with a chunk size that is not hexadecimal, kept
//   '1' '2' '3' '7' a 301, 302, 303 or 307 to Setup::location, kept
// The body of a 200 is "answer <n>", or Setup::body. The stray answer is a whole "200 stale"
// answer: a client that reads it as the answer of its next request on that connection shows
// "stale".
class ScriptedNode {
 public:
  struct Setup {
    // Where it listens; port 0: any free port.
    std::string host = "127.0.0.1";
    int port = 0;
    std::string body;       // the body of each 200, when not empty
    std::string extraHead;  // lines ("Name: value\r\n") put into the head of each 200
    std::string location;   // where a redirect points
  };

  explicit ScriptedNode(std::string script) : ScriptedNode(std::move(script), Setup()) {}
  ScriptedNode(std::string script, Setup setup);
  ~ScriptedNode();
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  // Whether it listens.
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const;
  size_t accepted() const { return accepted_.load(); }
  // Connections that have ended, by either side.
  size_t ended() const { return ended_.load(); }
  // Waits up to 5 s for every accepted connection to end; returns whether they all did.
  bool allEnded() const;
  // Waits up to 5 s until `n` answers have been written in full, bytes sent late included;
  // returns whether they were.
  bool answered(size_t n) const;
  // "<connection number> <request line>" of every request received.
  std::vector<std::string> requests() const;
  // The head and the body of every request received.
  std::vector<std::string> heads() const;
  std::vector<std::string> bodies() const;

 private:
  void serve();
  void serveConnection(int fd, size_t conn);

  std::string script_;
  Setup setup_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> ended_{0};
  std::atomic<size_t> answered_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace kedo::http
