// The HTTP client over the run-time loaded libcurl: one request at a time, or a fan-out.
#include "http/client.h"

#include <sys/resource.h>

#include <mutex>

#include "base/ascii.h"
#include "http/curl_api.h"
#include "http/fanout.h"
#include "http/transfer.h"

namespace kedo::http {

std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name))
      return h.value;
  }
  return "";
}

std::string Response::Header(std::string_view name) const {
  return HeaderValue(headers, name);
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

namespace {

// All requests run on the calling thread, over one epoll set that drives libcurl's multi
// interface and the fan-out's own plain exchanges (see plain.h): a thread per node would cost a
// stack and a context switch each for 10,000 nodes, and select/poll would scan every socket on
// every wake-up. The outcome of each request reaches `onDone` on this thread, so the callers need
// no locking. A chain is one transfer that, once its request is done, takes its next request on
// the same loop: a slow request of one index holds up only that index's follow-ups.
void runFanOut(const ClientOptions& options, const std::vector<Request>& reqs,
               const FanOut::OnDone& onDone, bool chained) {
  if (reqs.empty())
    return;
  Result<const CurlApi*> loaded = LoadCurl();
  if (!loaded.ok()) {
    for (size_t i = 0; i < reqs.size(); ++i)
      (void)onDone(i, loaded.error());
    return;
  }
  RaiseOpenFileLimit();
  FanOut(*loaded.value(), options, reqs, onDone, chained).run();
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.proxies)
    options_.proxies = std::make_shared<const ProxyEnvironment>(ProxyEnvironment::FromProcess());
  if (options_.keepAlive)
    kept_ = std::make_shared<KeptConnections>();
}

Result<Response> Client::Do(const Request& req) const {
  return send(req, {}, /*tracksSent=*/false).result;
}

SendResult Client::Send(const Request& req, const SendOptions& how) const {
  return send(req, how, /*tracksSent=*/true);
}

SendResult Client::send(const Request& req, const SendOptions& how, bool tracksSent) const {
  Result<const CurlApi*> api = LoadCurl();
  if (!api.ok())
    return {api.error(), false};
  // Declared before the transfer so that the handle goes back before the lock is let go.
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<Transfer> t = newTransfer(api.value(), options_, 0, req, how.timeout);
  t->followRedirects = options_.followRedirects && how.followRedirects;
  t->tracksSent = tracksSent;
  if (kept_) {
    // libcurl keeps a handle's connections between transfers: the same handle for every
    // request keeps the connection.
    lock = std::unique_lock<std::mutex>(kept_->mu);
    kept_->pool.api = api.value();
    // Idle time counts from the last answer, so a request that waits long for its own answer
    // leaves a connection as fresh as any.
    if (how.freshConnection ||
        (kept_->lastAnswer && Clock::now() - *kept_->lastAnswer > options_.keptIdleLimit))
      DropKeptConnections(kept_->pool);
    else
      DropStaleConnections(kept_->pool);
    t->pool = &kept_->pool;
    t->keepAlive = true;
  }
  for (;;) {
    if (Error err = beginHop(*t))
      return {err, t->redirects > 0};
    CURLcode code = t->api->easy_perform(t->easy);
    if (kept_)
      kept_->lastAnswer = Clock::now();
    // An answer, even one of an earlier hop, means the request reached a server.
    bool sent = t->sent || code == CURLE_OK || t->redirects > 0;
    std::optional<Result<Response>> out = finishHop(*t, code);
    if (out)
      return {std::move(*out), sent};
  }
}

DownloadResult Client::Download(const Request& req, const DownloadOptions& options) const {
  Result<const CurlApi*> api = LoadCurl();
  if (!api.ok())
    return {DownloadFailure::kLocal, api.error(), {}, 0};
  DownloadState state;
  state.options = &options;
  std::unique_ptr<Transfer> t = newTransfer(api.value(), options_, 0, req);
  t->download = &state;
  if (Error err = beginHop(*t))
    return {DownloadFailure::kLocal, err, {}, 0};
  return finishDownload(*t, t->api->easy_perform(t->easy));
}

void Client::DoAll(const std::vector<Request>& reqs,
                   const std::function<void(size_t, Result<Response>)>& onDone) const {
  // No request has a follow-up, so none keeps its connection.
  runFanOut(
      options_, reqs,
      [&](size_t index, Result<Response> result) -> std::optional<Request> {
        onDone(index, std::move(result));
        return std::nullopt;
      },
      false);
}

void Client::DoChained(
    const std::vector<Request>& reqs,
    const std::function<std::optional<Request>(size_t, Result<Response>)>& onDone) const {
  runFanOut(options_, reqs, onDone, true);
}

}  // namespace kedo::http
