// The HTTP client over the run-time loaded libcurl: one request at a time, or a download.
#include "http/client.h"

#include <sys/resource.h>

#include <mutex>

#include "http/curl_api.h"
#include "http/transfer.h"

namespace kedo::http {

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

Client::Client(ClientOptions options) : options_(std::move(options)) {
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
    // Every kept request goes through the one multi handle whose cache keeps the connection.
    lock = std::unique_lock<std::mutex>(kept_->mu);
    kept_->pool.api = api.value();
    // Idle time counts from the last answer, so a request that waits long for its own answer
    // (a blocking read) leaves a connection as fresh as any.
    if (how.freshConnection ||
        (kept_->lastAnswer && Clock::now() - *kept_->lastAnswer > options_.keptIdleLimit))
      DropKeptConnections(*kept_);
    else
      DropStaleConnections(*kept_);
    t->pool = &kept_->pool;
    t->kept = kept_.get();
    t->keepAlive = true;
  }
  for (;;) {
    if (Error err = beginHop(*t))
      return {err, t->redirects > 0};
    CURLcode code = kept_ ? PerformKept(*kept_, *t) : t->api->easy_perform(t->easy);
    if (kept_)
      kept_->lastAnswer = Clock::now();
    // An answer, even one of an earlier hop, means the request reached a server.
    bool sent = t->sent || code == CURLE_OK || t->redirects > 0;
    std::optional<Result<Response>> out = finishHop(*t, code);
    // A connection that may hold bytes of no known answer, or is in an unknown state, is closed.
    if (kept_ && t->dropConnection)
      DropKeptConnections(*kept_);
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

}  // namespace kedo::http
