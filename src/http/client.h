// Client: the program's HTTP client (libcurl loaded at run time), for Consul, the downloads and
// the node fan-out (push::DoAll, push::DoChained), and its options.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/download.h"
#include "http/exchange_log.h"
#include "http/message.h"
#include "http/proxy.h"
#include "http/tls.h"
#include "http/url.h"

namespace kedo::http {

// The default cap of one answer body: far above any document, far below what would hurt.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// The default bound of what the answers of one fan-out, and the request bodies its chains make
// of them, hold at once: room for several documents of the largest size (kMaxBodyBytes) in
// flight together, or thousands of ordinary ones, while staying far below the memory of the
// machines that push.
inline constexpr size_t kAnswerBudget = size_t{256} << 20;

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
  // What the answers of one fan-out (DoAll, DoChained) and the request bodies its chains make of
  // them may hold at once; 0: no bound.
  size_t answerBudget = kAnswerBudget;
  // Tests only: told, on the fan-out's thread, of every change of the bytes its answers hold
  // and of how many of them wait for room.
  std::function<void(size_t reserved, size_t waiting)> budgetObserver;
  // Trusted roots, client certificate and server name of https requests.
  TlsOptions tls;
  // The proxy variables every request is decided by (see ProxyFor); libcurl reads none itself.
  // Null: no proxy.
  std::shared_ptr<const ProxyEnvironment> proxies;
  // Do keeps its connection open for the next request to the same host (one connection per
  // host, requests one after another), instead of a fresh connection with "Connection: close"
  // each time. A request whose kept connection the server closed before answering is sent once
  // more on a new connection only when it is a GET or HEAD, or when nothing of it went out: a
  // write is never sent twice. Downloads always use fresh connections, and so does the fan-out,
  // but for a chain's GET and its follow-up (see push::DoChained).
  bool keepAlive = false;
  // With keepAlive: a kept connection idle for longer than this since its last answer is closed
  // and the next request opens a new one. A server may keep an idle connection forever, but a
  // middlebox between may drop the flow without a word, and a request sent into a dropped flow
  // waits out its whole time limit.
  std::chrono::milliseconds keptIdleLimit{30000};
  // Above 0: every connection this client opens gets TCP keep-alive probes after this long
  // without traffic, and again at this interval, so that a middlebox that forgets quiet flows
  // keeps a connection that waits long for its answer. 0: none.
  std::chrono::seconds tcpKeepAlive{0};
  // The fan-out (push::DoAll, push::DoChained) sends a plain http:// request to an IP address over
  // an HTTP/1.1 exchange of its own rather than libcurl's, at a fraction of the CPU; both send the
  // same bytes and report the same outcomes. Off: every request goes through libcurl.
  bool plainExchanges = true;
  // A request that fails on the way (a refused connection, a time-out, a connection that ended
  // early) says so in this client's own words, the same for a plain exchange and for libcurl
  // ("connection refused", "timed out after 10000 ms waiting for the answer", ...). Off:
  // libcurl's words for its transfers. Answers either way reads are refused in this client's
  // words ("invalid answer: ...").
  bool ownFailureWords = false;
};

struct KeptConnections;

// How Client::Send treats one request, besides the client's options.
struct SendOptions {
  // False: a 3xx answer is handed back as it is, whatever ClientOptions::followRedirects says.
  bool followRedirects = true;
  // The request goes on a new connection: the connections Do keeps (ClientOptions::keepAlive)
  // are closed first.
  bool freshConnection = false;
  // A time limit of its own instead of ClientOptions::timeout.
  std::optional<std::chrono::milliseconds> timeout;
};

// A request's outcome, and whether any of it reached the server.
struct SendResult {
  Result<Response> result;
  // False only when no byte of the request went out: no connection could be made (the name did
  // not resolve, the connection was refused or timed out, TLS could not be set up) or this
  // machine could not start the request. The server then cannot have acted on it. True for any
  // answer, and for a failure after the request (or part of it) was sent.
  bool sent = false;
};

// Every answer but a download's is read by one parser (see answer_parser.h), which refuses what
// HTTP/1.1 says a recipient must not take (two different lengths, a length with a transfer
// coding, a broken chunk), heads over 300 KiB and head lines over 100 KiB.
// Redirects are followed like a browser, except that a redirect to another origin (scheme, host
// or port) drops every credential (Authorization, Proxy-Authorization, Cookie, X-Consul-Token and
// user information in the URL) and fails a request that would have to send its body there.
// Sends requests over fresh connections (no keep-alive; "Connection: close") unless
// ClientOptions::keepAlive says otherwise for Do or a chain of push::DoChained goes on, never asks
// for compressed answers, verifies TLS peers as `options.tls` says (by default against the system
// roots, or SSL_CERT_FILE/SSL_CERT_DIR when set) and sends each request through the proxy that
// ProxyFor gives for its URL (never for loopback hosts, never over a Unix socket). Safe for
// concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Sends `req` and reads the whole answer. Any HTTP status is a success here; transport
  // failures and time-outs are errors naming the method and URL, e.g.
  // `Get "http://127.0.0.1:8500/v1/kv/a": Operation timed out after 10000 milliseconds ...`.
  Result<Response> Do(const Request& req) const;

  // Like Do, as `how` says, and telling whether the request reached the server (see SendResult).
  SendResult Send(const Request& req, const SendOptions& how) const;

  // Downloads `req` (a GET) piece by piece into `options`' callbacks, on the calling thread. The
  // request's own time limit does not apply: a large file may take long, and the stall limit
  // catches a transfer that has stopped. Redirects (up to 10, to http and https only) are
  // followed within the transfer, and credentials of the URL go only to its own host; the head
  // handed on is the final answer's. The proxy is the one of `req`'s URL, for every hop.
  // Messages are left to the caller, which names the URL in them.
  DownloadResult Download(const Request& req, const DownloadOptions& options) const;

 private:
  SendResult send(const Request& req, const SendOptions& how, bool tracksSent) const;

  ClientOptions options_;
  // The handle whose connections Do keeps open, when options_.keepAlive is set.
  std::shared_ptr<KeptConnections> kept_;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (once per process).
void RaiseOpenFileLimit();

}  // namespace kedo::http
