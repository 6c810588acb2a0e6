// Client construction, request building and the node requests.
#include "consul/client.h"

#include <algorithm>

#include "base/parse.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "http/exchange_log.h"
#include "http/url.h"
#include "json/decode.h"
#include "json/parse.h"
#include "utils/base64.h"
#include "utils/env.h"
#include "utils/file.h"

namespace kedo::consul {
namespace {

// How much of a server's reason phrase a message shows.
constexpr size_t kShownReasonLimit = 200;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; the reason phrase is the server's, so it is shown
// escaped.
std::string statusText(const http::Response& resp) {
  size_t sp = resp.statusLine.find(' ');
  if (sp != std::string::npos)
    return ShowForeign(resp.statusLine.substr(sp + 1), kShownReasonLimit);
  return Sprintf("%d", resp.status);
}

// The body of a node's answer to a `method` request of `url`; a status of 400 or more is a
// failure.
Result<std::string> nodeAnswer(std::string_view method, const std::string& url,
                               Result<http::Response> resp) {
  if (!resp.ok())
    return resp.error();
  if (resp.value().status >= 400)
    return Error(Sprintf("%s %q: %s", method, url, statusText(resp.value())));
  return std::move(resp).value().body;
}

// The TLS settings of the Consul connection: Consul's own client variables, each overridden by
// the cluster's entry. A CA file wins over a CA directory, as in Consul's own clients, and a
// client certificate comes with the key of the same source.
http::TlsOptions consulTls(const config::Cluster& cluster, std::vector<std::string>& warnings) {
  http::TlsOptions tls;
  tls.caFile = utils::EnvOrEmpty("CONSUL_CACERT");
  tls.caPath = tls.caFile.empty() ? utils::EnvOrEmpty("CONSUL_CAPATH") : "";
  tls.clientCert = utils::EnvOrEmpty("CONSUL_CLIENT_CERT");
  tls.clientKey = utils::EnvOrEmpty("CONSUL_CLIENT_KEY");
  tls.serverName = utils::EnvOrEmpty("CONSUL_TLS_SERVER_NAME");
  if (!cluster.CaFile.empty()) {
    tls.caFile = cluster.CaFile;
    tls.caPath.clear();
  }
  if (!cluster.ClientCert.empty()) {
    tls.clientCert = cluster.ClientCert;
    tls.clientKey = cluster.ClientKey;
  }
  if (!cluster.TlsServerName.empty())
    tls.serverName = cluster.TlsServerName;
  std::string verify = utils::EnvOrEmpty("CONSUL_HTTP_SSL_VERIFY");
  if (!verify.empty()) {
    Result<bool> parsed = ParseBool(verify);
    if (!parsed.ok()) {
      warnings.emplace_back("could not parse CONSUL_HTTP_SSL_VERIFY");
    } else if (!parsed.value()) {
      tls.verify = false;
      warnings.emplace_back(
          "Warning: CONSUL_HTTP_SSL_VERIFY is false: the Consul server's TLS certificate is not "
          "verified");
    }
  }
  return tls;
}

}  // namespace

Result<Address> ParseAddress(std::string_view address, bool tls) {
  Address out;
  out.scheme = tls ? "https" : "http";
  std::string_view rest = address;
  size_t sep = address.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = address.substr(0, sep);
    rest = address.substr(sep + 3);
    if (scheme == "https") {
      out.scheme = "https";
    } else if (scheme == "unix") {
      out.host = "localhost";
      out.unixSocket = std::string(rest);
      return out;
    } else if (scheme != "http") {
      return Error(Sprintf("Unknown protocol scheme: %s", scheme));
    }
  }
  size_t slash = rest.find('/');
  out.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view prefix = rest.substr(slash);
    // A trailing "/" would double the slash in front of every request path.
    while (!prefix.empty() && prefix.back() == '/')
      prefix.remove_suffix(1);
    out.pathPrefix = std::string(prefix);
  }
  return out;
}

Error StatusError(const http::Response& resp) {
  return Error(Sprintf("Unexpected response code: %d (%s)", resp.status,
                       ShowForeign(trimSpace(resp.body), kShownBodyLimit)));
}

Error UnmarshalError(const json::Value& v, std::string_view what) {
  return json::UnmarshalError(v, what);
}

Result<json::Value> Client::getJson(std::string_view path,
                                    std::vector<std::pair<std::string, std::string>> params,
                                    bool missingIsNull) const {
  Result<http::Response> resp = send(NewRequest("GET", path, std::move(params)));
  if (!resp.ok())
    return resp.error();
  if (resp.value().status == 404 && missingIsNull)
    return json::Value();
  if (resp.value().status != 200)
    return StatusError(resp.value());
  return json::Parse(resp.value().body);
}

Result<std::unique_ptr<Client>> Client::NewClient(const config::Cluster& cluster,
                                                  ClientOptions clientOptions) {
  std::unique_ptr<Client> c(new Client());
  c->cfg_ = cluster;

  bool tls = false;
  std::string ssl = utils::EnvOrEmpty("CONSUL_HTTP_SSL");
  if (!ssl.empty()) {
    Result<bool> parsed = ParseBool(ssl);
    if (parsed.ok()) {
      tls = parsed.value();
    } else {
      c->warnings_.push_back("could not parse CONSUL_HTTP_SSL");
    }
  }
  std::string address = cluster.Address;
  if (address.empty())
    address = utils::EnvOrEmpty("CONSUL_HTTP_ADDR");
  if (address.empty())
    address = "127.0.0.1:8500";
  Result<Address> parsed = ParseAddress(address, tls);
  if (!parsed.ok())
    return parsed.error();
  c->address_ = parsed.value();

  std::string token = utils::EnvOrEmpty("CONSUL_HTTP_TOKEN");
  std::string tokenFile = utils::EnvOrEmpty("CONSUL_HTTP_TOKEN_FILE");
  if (!tokenFile.empty()) {
    // A regular file only: a FIFO or a device would block or never end.
    Result<std::string> data = utils::ReadFile(tokenFile);
    if (!data.ok()) {
      return Error(Sprintf("Error loading token file %s : %s", tokenFile, data.error()));
    }
    std::string_view fromFile = trimSpace(data.value());
    if (!fromFile.empty())
      token = std::string(fromFile);
  }
  if (!token.empty())
    c->headers_.push_back({"X-Consul-Token", token});
  std::string auth = utils::EnvOrEmpty("CONSUL_HTTP_AUTH");
  if (!auth.empty()) {
    // "user:pass", split at the first ':'; without one the password is empty.
    if (auth.find(':') == std::string::npos)
      auth += ':';
    c->headers_.push_back({"Authorization", "Basic " + utils::Base64Encode(auth)});
  }
  std::string ns = utils::EnvOrEmpty("CONSUL_NAMESPACE");
  if (!ns.empty())
    c->params_.emplace_back("ns", ns);
  std::string partition = utils::EnvOrEmpty("CONSUL_PARTITION");
  if (!partition.empty())
    c->params_.emplace_back("partition", partition);

  http::TlsOptions tlsOptions = consulTls(cluster, c->warnings_);
  // A file that cannot be read fails the first Consul request, not the client: commands that
  // send nothing (and the ones that fix the cluster file) still run.
  c->tlsError_ = tlsOptions.CheckFiles();

  http::ClientOptions options;
  options.timeout = clientOptions.timeout;
  options.log = http::ExchangeLog::FromEnv();
  options.answerBudget = clientOptions.nodeAnswerBudget;
  // The nodes get neither the Consul roots nor the client certificate: those are for Consul.
  c->nodeHttp_ = std::make_unique<http::Client>(options);
  options.unixSocket = c->address_.unixSocket;
  options.tls = std::move(tlsOptions);
  // The requests of one run go to Consul one after another: one kept connection saves a
  // connect (and a TLS handshake) per request.
  options.keepAlive = true;
  c->http_ = std::make_unique<http::Client>(std::move(options));

  c->cache_ = std::make_unique<cache::Cache>(
      cache::Cache::New(&c->cfg_, std::move(clientOptions.commandLine)));
  return c;
}

http::Request Client::NewRequest(std::string method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>> params) const {
  params.insert(params.end(), params_.begin(), params_.end());
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  http::Request req;
  req.method = std::move(method);
  req.url = address_.scheme + "://" + address_.host +
            http::EscapePath(address_.pathPrefix + std::string(path));
  for (size_t i = 0; i < params.size(); ++i) {
    req.url += i == 0 ? '?' : '&';
    req.url += http::EscapeQuery(params[i].first) + "=" + http::EscapeQuery(params[i].second);
  }
  req.headers = headers_;
  return req;
}

Result<http::Response> Client::send(const http::Request& req) const {
  if (tlsError_)
    return tlsError_;
  return http_->Do(req);
}

namespace {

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
                          std::vector<utils::Response>& responses) {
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

Result<std::string> Client::RawHttpRequest(const std::string& method, const std::string& path,
                                           const std::string& host, int port,
                                           const std::map<std::string, std::string>& headers,
                                           std::string_view body) const {
  std::vector<utils::Response> invalid;
  NodeRequests n = nodeRequests(method, path, {host}, port, headers, {std::string(body)}, invalid);
  if (!invalid.empty())
    return invalid.front().Err;
  return nodeAnswer(method, n.reqs.front().url, nodeHttp_->Do(n.reqs.front()));
}

std::vector<utils::Response> Client::MultiHttpRequest(
    const std::string& method, const std::string& path, const std::vector<std::string>& hosts,
    int port, const std::map<std::string, std::string>& headers,
    const std::vector<std::string>& bodies) const {
  std::vector<utils::Response> responses;
  responses.reserve(hosts.size());
  NodeRequests n = nodeRequests(method, path, hosts, port, headers, bodies, responses);
  nodeHttp_->DoAll(n.reqs, [&](size_t index, Result<http::Response> resp) {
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

std::vector<utils::Response> Client::MultiHttpGetPut(
    const std::string& path, const std::vector<std::string>& hosts, int port,
    const std::map<std::string, std::string>& headers,
    const std::function<Result<std::string>(size_t host, std::string body)>& edit,
    const std::function<void(bool ok)>& finished) const {
  std::vector<utils::Response> responses;
  responses.reserve(hosts.size());
  NodeRequests n = nodeRequests("GET", path, hosts, port, headers, {}, responses);
  if (finished) {
    for (size_t i = 0; i < responses.size(); ++i)
      finished(false);  // hosts that cannot be asked at all
  }
  std::vector<char> putting(n.reqs.size(), 0);  // whether the chain has reached its PUT
  nodeHttp_->DoChained(
      n.reqs, [&](size_t index, Result<http::Response> resp) -> std::optional<http::Request> {
        const http::Request& sent = n.reqs[index];
        Result<std::string> body =
            nodeAnswer(putting[index] ? "PUT" : "GET", sent.url, std::move(resp));
        size_t host = n.hostOf[index];
        if (body.ok() && !putting[index]) {
          body = edit(host, std::move(body).value());
          if (body.ok()) {
            putting[index] = 1;
            return http::Request{"PUT", sent.url, sent.headers, std::move(body).value()};
          }
        }
        if (body.ok()) {
          responses.push_back({hosts[host], "", Error()});
        } else {
          responses.push_back({hosts[host], "", body.error()});
        }
        if (finished)
          finished(!responses.back().Err);
        return std::nullopt;
      });
  return responses;
}

bool Client::LogsToStderr() const {
  const std::shared_ptr<const http::ExchangeLog>& log = nodeHttp_->options().log;
  return log && !log->toFile();
}

}  // namespace kedo::consul
