// The node requests: one at a time through the HTTP client, or all at once on one fan-out.
#include "push/client.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/terminal.h"
#include "http/curl_api.h"
#include "http/header.h"
#include "http/url.h"
#include "push/fanout.h"

namespace kedo::push {
namespace {

// All requests run on the calling thread, over one epoll set that drives libcurl's multi
// interface and the fan-out's own plain exchanges (see plain.h): a thread per node would cost a
// stack and a context switch each for 10,000 nodes, and select/poll would scan every socket on
// every wake-up. The outcome of each request reaches `onDone` on this thread, so the callers need
// no locking. A chain is one transfer that, once its request is done, takes its next request on
// the same loop: a slow request of one index holds up only that index's follow-ups.
void runFanOut(const http::ClientOptions& options, const std::vector<http::Request>& reqs,
               const FanOut::OnDone& onDone, bool chained) {
  if (reqs.empty())
    return;
  Result<const http::CurlApi*> loaded = http::LoadCurl();
  if (!loaded.ok()) {
    for (size_t i = 0; i < reqs.size(); ++i)
      (void)onDone(i, loaded.error());
    return;
  }
  http::RaiseOpenFileLimit();
  FanOut(*loaded.value(), options, reqs, onDone, chained).run();
}

// The body of a node's answer to a `method` request of `url`; any status but a 2xx is a
// failure. A redirect is never followed: a GET's answer from elsewhere (another service, a
// secret) would go back to the node inside its PUT, and a PUT taken elsewhere is not taken by
// the node.
Result<std::string> nodeAnswer(std::string_view method, const std::string& url,
                               Result<http::Response> resp) {
  if (!resp.ok())
    return resp.error();
  const http::Response& r = resp.value();
  if (r.status >= 300 && r.status < 400) {
    std::string location = r.Header("Location");
    if (location.empty())
      return Error(Sprintf("%s %q: %s, redirect not followed", method, url, http::StatusText(r)));
    std::string target = http::RedactURL(http::RedirectTarget(url, location));
    return Error(Sprintf("%s %q: %s, redirect to %s not followed", method, url, http::StatusText(r),
                         ShowForeign(target, http::kShownReasonLimit)));
  }
  if (r.status < 200 || r.status >= 300)
    return Error(Sprintf("%s %q: %s", method, url, http::StatusText(r)));
  return std::move(resp).value().body;
}

// The requests of a node fan-out, one per host with a valid address; hosts that cannot be put
// into a URL get their failure in `responses` at once.
struct NodeRequests {
  std::vector<http::Request> reqs;
  std::vector<size_t> hostOf;  // request index -> host index
};

NodeRequests nodeRequests(const std::string& method, const std::string& path,
                          const std::vector<std::string>& hosts, int port,
                          const std::map<std::string, std::string>& headers,
                          const std::vector<std::string>& bodies,
                          std::vector<Response>& responses) {
  std::string p = path;
  if (!p.empty() && p.front() == '/')
    p.erase(0, 1);
  std::string target = http::EscapeTarget(p);
  std::vector<http::Header> canonical;
  for (const auto& [name, value] : headers) {
    std::string key = http::CanonicalHeaderKey(name);
    std::erase_if(canonical, [&](const http::Header& h) { return h.name == key; });
    canonical.push_back({key, value});
  }
  NodeRequests out;
  out.reqs.reserve(hosts.size());
  out.hostOf.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!http::ValidURLHost(hosts[i])) {
      responses.push_back({hosts[i], "", Error(Sprintf("invalid node address %q", hosts[i]))});
      continue;
    }
    out.reqs.push_back({method, Sprintf("http://%s:%d/%s", hosts[i], port, target), canonical,
                        i < bodies.size() ? bodies[i] : std::string()});
    out.hostOf.push_back(i);
  }
  return out;
}

}  // namespace

void DoAll(const http::ClientOptions& options, const std::vector<http::Request>& reqs,
           const std::function<void(size_t, Result<http::Response>)>& onDone) {
  // No request has a follow-up, so none keeps its connection.
  runFanOut(
      options, reqs,
      [&](size_t index, Result<http::Response> result) -> std::optional<http::Request> {
        onDone(index, std::move(result));
        return std::nullopt;
      },
      false);
}

void DoChained(
    const http::ClientOptions& options, const std::vector<http::Request>& reqs,
    const std::function<std::optional<http::Request>(size_t, Result<http::Response>)>& onDone) {
  runFanOut(options, reqs, onDone, true);
}

Client::Client(ClientOptions options) {
  http::ClientOptions o;
  o.timeout = options.timeout;
  o.log = std::move(options.log);
  o.proxies = std::move(options.proxies);
  o.tls.machineRoots = std::move(options.machineRoots);
  o.answerBudget = options.answerBudget;
  // A node's request goes to that node only (see nodeAnswer), and its failures read the same
  // whichever way it went.
  o.followRedirects = false;
  o.ownFailureWords = true;
  http_ = std::make_unique<http::Client>(std::move(o));
}

Result<std::string> Client::RawHttpRequest(const std::string& method, const std::string& path,
                                           const std::string& host, int port,
                                           const std::map<std::string, std::string>& headers,
                                           std::string_view body) const {
  std::vector<Response> invalid;
  NodeRequests n = nodeRequests(method, path, {host}, port, headers, {std::string(body)}, invalid);
  if (!invalid.empty())
    return invalid.front().Err;
  return nodeAnswer(method, n.reqs.front().url, http_->Do(n.reqs.front()));
}

std::vector<Response> Client::MultiHttpRequest(const std::string& method, const std::string& path,
                                               const std::vector<std::string>& hosts, int port,
                                               const std::map<std::string, std::string>& headers,
                                               const std::vector<std::string>& bodies) const {
  std::vector<Response> responses;
  responses.reserve(hosts.size());
  NodeRequests n = nodeRequests(method, path, hosts, port, headers, bodies, responses);
  DoAll(http_->options(), n.reqs, [&](size_t index, Result<http::Response> resp) {
    const http::Request& sent = n.reqs[index];
    Result<std::string> body = nodeAnswer(sent.method, sent.url, std::move(resp));
    const std::string& host = hosts[n.hostOf[index]];
    if (body.ok()) {
      responses.push_back({host, std::move(body).value(), Error()});
    } else {
      responses.push_back({host, "", body.error()});
    }
  });
  return responses;
}

std::vector<Response> Client::MultiHttpGetPut(
    const std::string& path, const std::vector<std::string>& hosts, int port,
    const std::map<std::string, std::string>& headers,
    const std::function<Result<std::string>(size_t host, std::string body)>& edit,
    const std::function<void(bool ok)>& finished) const {
  return MultiHttpGetThen(
      path, hosts, port, headers,
      [&](size_t host, std::string body) -> Result<std::optional<std::string>> {
        Result<std::string> edited = edit(host, std::move(body));
        if (!edited.ok())
          return edited.error();
        return std::optional<std::string>(std::move(edited).value());
      },
      finished);
}

std::vector<Response> Client::MultiHttpGetThen(
    const std::string& path, const std::vector<std::string>& hosts, int port,
    const std::map<std::string, std::string>& headers,
    const std::function<Result<std::optional<std::string>>(size_t host, std::string body)>& next,
    const std::function<void(bool ok)>& finished) const {
  std::vector<Response> responses;
  responses.reserve(hosts.size());
  NodeRequests n = nodeRequests("GET", path, hosts, port, headers, {}, responses);
  if (finished) {
    for (size_t i = 0; i < responses.size(); ++i)
      finished(false);  // hosts that cannot be asked at all
  }
  std::vector<char> putting(n.reqs.size(), 0);  // whether the chain has reached its PUT
  DoChained(http_->options(), n.reqs,
            [&](size_t index, Result<http::Response> resp) -> std::optional<http::Request> {
              const http::Request& sent = n.reqs[index];
              Result<std::string> body =
                  nodeAnswer(putting[index] ? "PUT" : "GET", sent.url, std::move(resp));
              size_t host = n.hostOf[index];
              Error err = body.ok() ? Error() : body.error();
              if (body.ok() && !putting[index]) {
                Result<std::optional<std::string>> put = next(host, std::move(body).value());
                if (put.ok() && put.value()) {
                  putting[index] = 1;
                  return http::Request{"PUT", sent.url, sent.headers, std::move(*put.value())};
                }
                if (!put.ok())
                  err = put.error();
              }
              // The PUT's answer is not kept: many large answers would otherwise be held until
              // the end.
              responses.push_back({hosts[host], "", std::move(err)});
              if (finished)
                finished(!responses.back().Err);
              return std::nullopt;
            });
  return responses;
}

bool Client::LogsToStderr() const {
  const std::shared_ptr<const http::ExchangeLog>& log = http_->options().log;
  return log && !log->toFile();
}

}  // namespace kedo::push
