// TestServer: a loopback HTTP server with the endpoints the HTTP client tests need.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "devserver/http_runner.h"
#include "devserver/recorded_request.h"

namespace kedo::http {

// Endpoints:
//   /echo/...          200, JSON body {"path":"<path>","body":"<length>"}
//   /status/<n>        status n, body "status <n>"
//   /delay/<ms>        200 after ms, body "<ms>"
//   /hang              200 after 5 s (cut short when the server stops)
//   /big/<n>           200 with n bytes of 'x'
//   /r301 /r302 /r303 /r307 /r308   redirect to /echo/after
//   /loop              302 to itself
//   /to/<3xx>?url=U    redirect with status 3xx to U (absolute or not)
class TestServer {
 public:
  explicit TestServer(const std::string& host = "127.0.0.1");
  // Stops the runner, and so every handler thread, before the members the handlers use go.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  std::string url(const std::string& path) const;
  int port() const { return runner_.port(); }
  std::vector<testsupport::RecordedRequest> Requests() const;

 private:
  void record(const httplib::Request& req);
  std::string host_;
  mutable std::mutex mu_;
  std::vector<testsupport::RecordedRequest> requests_;
  // Last, so that it is also destroyed first: the handlers read host_, mu_ and requests_.
  testsupport::HttpRunner runner_;
};

}  // namespace kedo::http
