// Client: the program's HTTP client (libcurl loaded at run time), with a fan-out for many
// requests at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/exchange_log.h"
#include "http/url.h"

namespace kedo::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 404 Not Found"
  std::vector<http::Header> headers;
  std::string body;

  // The first value of header `name` (compared case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
};

// The default cap of one answer body: far above any document, far below what would hurt.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;

struct ClientOptions {
  // Time limit of one request: connecting, sending, redirects and the whole body.
  std::chrono::milliseconds timeout{10000};
  // Follow 301/302/303/307/308 like a browser: 301-303 turn into a GET without body.
  bool followRedirects = true;
  // When set, every connection goes to this Unix socket instead of the URL's host.
  std::string unixSocket;
  std::string userAgent = "kedo";
  // When set, every exchange (and every transport failure) is written to it.
  std::shared_ptr<const ExchangeLog> log;
  // Largest answer body read (0: no limit); a longer one fails the request.
  size_t maxBodyBytes = kMaxBodyBytes;
};

// Redirects are followed like a browser, except that a redirect to another origin (scheme, host
// or port) drops every credential (Authorization, Proxy-Authorization, Cookie, X-Consul-Token and
// user information in the URL) and fails a request that would have to send its body there.
// Sends requests over fresh connections (no keep-alive; "Connection: close"), never asks for
// compressed answers, verifies TLS peers against the system roots and takes proxies from the
// standard environment (never for loopback hosts). Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Sends `req` and reads the whole answer. Any HTTP status is a success here; transport
  // failures and time-outs are errors naming the method and URL, e.g.
  // `Get "http://127.0.0.1:8500/v1/kv/a": Operation timed out after 10000 milliseconds ...`.
  Result<Response> Do(const Request& req) const;

  // Sends all `reqs` on the calling thread, one connection each, and calls `onDone` on the
  // calling thread with each request's index and result, in completion order. Raises the soft
  // open-file limit to the hard limit first; as many requests are in flight at once as that
  // limit leaves room for, and the rest wait for a free place. A request that could not get a
  // socket on this machine is started again once another has finished; when none is left to
  // finish, it fails with an error that says "not sent" and names the local cause.
  void DoAll(const std::vector<Request>& reqs,
             const std::function<void(size_t index, Result<Response> result)>& onDone) const;

  // Like DoAll, with chains: `onDone` sees every answer of request `index` and may return the
  // next request of that index, which starts at once on the same loop (with a time limit of its
  // own) while the other requests go on; a chain ends when `onDone` returns nothing. A
  // follow-up that cannot start comes back to `onDone` as a failure like any other.
  void DoChained(const std::vector<Request>& reqs,
                 const std::function<std::optional<Request>(size_t index, Result<Response> result)>&
                     onDone) const;

 private:
  ClientOptions options_;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (once per process).
void RaiseOpenFileLimit();

}  // namespace kedo::http
