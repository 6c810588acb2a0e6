// Client: the requests to the nodes of a service, one at a time or all at once on one fan-out
// (DoAll, DoChained).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "http/exchange_log.h"
#include "http/proxy.h"
#include "push/response.h"

namespace kedo::push {

// Sends all `reqs` on the calling thread, one connection each, as `options` say, and calls
// `onDone` on the calling thread with each request's index and result, in completion order.
// Raises the soft open-file limit to the hard limit first; as many requests are in flight at
// once as that limit leaves room for, and the rest wait for a free place. A request that could
// not get a socket on this machine is started again once another has finished; when none is
// left to finish, it fails with an error that says "not sent" and names the local cause. Null
// `options.proxies`: no proxy.
// Answers are bounded by options.answerBudget: once its head has been read, an answer reserves
// its Content-Length, or maxBodyBytes when it has none (chunked, or ending with its
// connection), and one that finds no room waits, its connection left unread, until others have
// given theirs back; the time it waits does not count toward its time limit. While one waits, no
// new request starts. A reservation larger than the whole budget goes alone. The reservation is
// given back once the answer has been handed to `onDone`.
void DoAll(const http::ClientOptions& options, const std::vector<http::Request>& reqs,
           const std::function<void(size_t index, Result<http::Response> result)>& onDone);

// Like DoAll, with chains: `onDone` sees every answer of request `index` and may return the
// next request of that index, which starts at once on the same loop (with a time limit of its
// own) while the other requests go on; a chain ends when `onDone` returns nothing. A
// follow-up that cannot start comes back to `onDone` as a failure like any other.
// A GET goes without "Connection: close", and its follow-up (which says "Connection: close")
// takes its connection when the answer left it clean: a 200 over HTTP/1.1 framed by a length
// or chunks, read whole, with no "Connection: close" and nothing after it. Otherwise, and
// when the chain ends there, that connection is closed and the follow-up gets a new one. A
// follow-up whose taken connection dies is sent again on a new one only when nothing of it
// went out or it is a GET or HEAD; otherwise it fails.
// The budget (see DoAll) also covers what a chain makes of an answer: a GET's answer reserves
// 64 KiB more, room for an edit of it in its own buffer; the follow-up's body takes over the
// reservation, which is given back once that body has been sent on a plain exchange and cannot
// be sent again: with no redirects followed, at once on a new connection, and on the connection
// the chain kept once the answer starts (until then it may have to go again on a new one).
// Else, once the follow-up is answered. A chain let in once never waits for room again, so that
// it can always finish.
void DoChained(
    const http::ClientOptions& options, const std::vector<http::Request>& reqs,
    const std::function<std::optional<http::Request>(size_t index, Result<http::Response> result)>&
        onDone);

// Time limit of every node request.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// How a Client is made.
struct ClientOptions {
  // Time limit of every request.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // When set, every exchange (and every transport failure) is written to it.
  std::shared_ptr<const http::ExchangeLog> log;
  // The proxy variables of every request (see http::ProxyFor). Null: no proxy.
  std::shared_ptr<const http::ProxyEnvironment> proxies;
  // The machine's trust roots (SSL_CERT_FILE, SSL_CERT_DIR) of https requests to nodes.
  http::TrustRoots machineRoots;
  // What the answers of one fan-out and the bodies made of them may hold at once (see DoChained).
  size_t answerBudget = http::kAnswerBudget;
};

// The requests to the nodes. Nodes get neither Consul's roots nor its client certificate, and a
// node's request goes to that node only. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One request to "http://<host>:<port>/<path>" (one leading "/" of path dropped) with
  // `headers` under canonical names. Returns the answer body; transport failures, time-outs and
  // any status but a 2xx are errors. A node's request follows no redirect: a 3xx fails with
  // "<METHOD> \"<url>\": <status>, redirect to <target> not followed". Failures on the way are
  // worded the same whichever way the request went (see http::ClientOptions::ownFailureWords).
  Result<std::string> RawHttpRequest(const std::string& method, const std::string& path,
                                     const std::string& host, int port,
                                     const std::map<std::string, std::string>& headers,
                                     std::string_view body) const;
  // The same request to every host at once (bodies[i] goes to hosts[i]; a missing body is
  // empty). Returns one Response per host, in completion order, once every request has
  // finished.
  std::vector<Response> MultiHttpRequest(const std::string& method, const std::string& path,
                                         const std::vector<std::string>& hosts, int port,
                                         const std::map<std::string, std::string>& headers,
                                         const std::vector<std::string>& bodies) const;
  // One GET-then-PUT chain per host, all at once on one fan-out: a GET of
  // "http://<host>:<port>/<path>" and, when it succeeds, a PUT to the same URL of the body that
  // `edit(host index, GET answer body)` makes of it; an edit that changes the body it is given
  // in place (json::SetPathInPlace) holds no second copy of a large document. Each host's PUT
  // goes out as soon as its own GET is answered. Returns one Response per host, in the order the
  // chains finished: success with no body (the PUT's answer is not kept: many large answers
  // would otherwise be held until the end), or the failure of the GET, of `edit` or of the PUT
  // (any status but a 2xx fails, as for RawHttpRequest). The PUT goes to the node's own URL,
  // never where a redirect points.
  // `finished`, when given, is told of each host as soon as its result is known, whether it
  // succeeded, on the calling thread.
  std::vector<Response> MultiHttpGetPut(
      const std::string& path, const std::vector<std::string>& hosts, int port,
      const std::map<std::string, std::string>& headers,
      const std::function<Result<std::string>(size_t host, std::string body)>& edit,
      const std::function<void(bool ok)>& finished = nullptr) const;
  // The same chains, with a PUT only where `next(host index, GET answer body)` asks for one: it
  // returns the body to PUT, nothing to end the host's chain there with success, or an error
  // that fails the host. The GETs are those of MultiHttpGetPut, byte for byte, so a look at
  // what the nodes hold costs what a push's GET half does, and a PUT can follow on the
  // connection its GET kept. Returns and tells `finished` as MultiHttpGetPut does.
  std::vector<Response> MultiHttpGetThen(
      const std::string& path, const std::vector<std::string>& hosts, int port,
      const std::map<std::string, std::string>& headers,
      const std::function<Result<std::optional<std::string>>(size_t host, std::string body)>& next,
      const std::function<void(bool ok)>& finished = nullptr) const;

  // Whether the HTTP exchange log is written to standard error (KEDO_DEBUG naming no file).
  bool LogsToStderr() const;

 private:
  std::unique_ptr<http::Client> http_;
};

}  // namespace kedo::push
