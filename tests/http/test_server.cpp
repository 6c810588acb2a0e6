// The loopback server of the HTTP client tests.
#include "test_server.h"

#include <chrono>

namespace kedo::http {

// Every handler captures this and calls record() before it builds a reply, so a request is already
// in Requests() when the client has its answer, and also while the handler still waits.
TestServer::TestServer(const std::string& host) : host_(host) {
  httplib::Server& s = runner_.server();
  auto echo = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // The body member is the length written as a string, not the content: a PUT of 3 bytes to
    // /echo/a answers {"path":"/echo/a","body":"3"}.
    res.set_content(
        "{\"path\":\"" + req.path + "\",\"body\":\"" + std::to_string(req.body.size()) + "\"}",
        "application/json");
  };
  s.Get(R"(/echo/.*)", echo);
  s.Put(R"(/echo/.*)", echo);
  s.Post(R"(/echo/.*)", echo);
  s.Delete(R"(/echo/.*)", echo);
  auto status = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // matches[1] is the first capture group, and \d+ in the route means stoi is handed digits
    // only.
    res.status = std::stoi(req.matches[1]);
    res.set_content("status " + std::string(req.matches[1]), "text/plain");
  };
  s.Get(R"(/status/(\d+))", status);
  s.Put(R"(/status/(\d+))", status);
  s.Get(R"(/delay/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Waiting through the runner instead of a plain thread sleep lets a stopping server end the
    // wait early.
    runner_.Sleep(std::chrono::milliseconds(std::stoi(req.matches[1])));
    res.set_content(std::string(req.matches[1]), "text/plain");
  });
  s.Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    runner_.Sleep(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  s.Get(R"(/big/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/echo/after");
  };
  // The group takes the whole status, so /r307 answers 307.
  s.Get(R"(/r(30\d))", redirect);
  s.Put(R"(/r(30\d))", redirect);
  auto redirectTo = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", req.get_param_value("url"));
  };
  s.Get(R"(/to/(30\d))", redirectTo);
  s.Put(R"(/to/(30\d))", redirectTo);
  s.Delete(R"(/to/(30\d))", redirectTo);
  s.Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  // Start comes last so that the routes exist before the first request can arrive. url() asks the
  // runner for the port.
  runner_.Start(host_, 0, 32);
}

TestServer::~TestServer() {
  runner_.Stop();
}

// path must bring its own leading slash, because nothing is put between the port and it.
std::string TestServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(runner_.port()) + path;
}

void TestServer::record(const httplib::Request& req) {
  // The copy is built before the lock is taken, so handler threads hold mu_ only for the
  // push_back.
  testsupport::RecordedRequest seen = testsupport::HttpRunner::Record(req);
  testsupport::HttpRunner::DisableCompression(req);
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(seen));
}

std::vector<testsupport::RecordedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made before the lock is released, so callers can walk it while handlers keep
  // appending.
  return requests_;
}

}  // namespace kedo::http
