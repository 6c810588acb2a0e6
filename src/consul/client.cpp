// Client construction, request building and sending Consul's requests.
#include "consul/client.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/parse.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "fs/file.h"
#include "http/exchange_log.h"
#include "http/tls.h"
#include "http/url.h"
#include "json/decode.h"
#include "json/indent.h"
#include "json/parse.h"

namespace kedo::consul {
namespace {

// The TLS settings of the Consul connection: Consul's own client variables, each overridden by
// the cluster's entry. A CA file wins over a CA directory, as in Consul's own clients, and a
// client certificate comes with the key of the same source.
http::TlsOptions consulTls(const config::Cluster& cluster, const ConsulVariables& vars,
                           std::vector<std::string>& warnings) {
  http::TlsOptions tls;
  tls.caFile = vars.caCert;
  tls.caPath = tls.caFile.empty() ? vars.caPath : "";
  tls.clientCert = vars.clientCert;
  tls.clientKey = vars.clientKey;
  tls.serverName = vars.tlsServerName;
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
  const std::string& verify = vars.httpSslVerify;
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

namespace {

// An address split at its first "://" and at the first "/" after it.
struct AddressParts {
  std::optional<std::string_view> scheme;  // none without "://"
  std::string_view rest;                   // after "://": all of it for unix://
  std::string_view authority;              // [user[:password]@]host[:port]
  std::string_view path;                   // "" or from the first "/"
};

AddressParts splitAddress(std::string_view address) {
  AddressParts parts;
  parts.rest = address;
  if (const size_t sep = address.find("://"); sep != std::string_view::npos) {
    parts.scheme = address.substr(0, sep);
    parts.rest = address.substr(sep + 3);
  }
  const size_t slash = parts.rest.find('/');
  parts.authority = parts.rest.substr(0, slash);
  if (slash != std::string_view::npos)
    parts.path = parts.rest.substr(slash);
  return parts;
}

}  // namespace

// Read by hand rather than by libcurl's URL parser, which reads every other URL of the program:
// this runs at start-up for every command, and a command that makes no request must not load
// libcurl (4 ms and 36 libraries); and its scheme is compared case-sensitively ("Unknown
// protocol scheme: HTTP"), where libcurl's parser lowers the scheme.
Result<Address> ParseAddress(std::string_view address, bool tls) {
  Address out;
  out.scheme = tls ? "https" : "http";
  const AddressParts parts = splitAddress(address);
  if (parts.scheme) {
    if (*parts.scheme == "https") {
      out.scheme = "https";
    } else if (*parts.scheme == "unix") {
      out.host = "localhost";
      out.unixSocket = std::string(parts.rest);
      return out;
    } else if (*parts.scheme != "http") {
      return Error(Sprintf("Unknown protocol scheme: %s", *parts.scheme));
    }
  }
  out.host = std::string(parts.authority);
  std::string_view prefix = parts.path;
  // A trailing "/" would double the slash in front of every request path.
  while (!prefix.empty() && prefix.back() == '/')
    prefix.remove_suffix(1);
  out.pathPrefix = std::string(prefix);
  return out;
}

Error CheckAddress(std::string_view address) {
  const AddressParts parts = splitAddress(address);
  if (parts.scheme == "unix")
    return parts.rest.empty() ? Error("empty socket path") : Error();
  std::string_view rest = parts.authority;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    // A bracketed IPv6 literal; a port may follow the bracket.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return Error("missing \"]\" after the IPv6 address");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':'))
        return Error("expected host:port");
      hasPort = true;
      port = after.substr(1);
    }
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    if (rest.find(':', colon + 1) != std::string_view::npos)
      return Error("expected host:port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty())
    return Error("empty host");
  if (hasPort) {
    Result<int64_t> parsed = ParsePort(port);
    if (!parsed.ok())
      return parsed.error();
  }
  return Error();
}

Error StatusError(const http::Response& resp) {
  return Error(Sprintf("Unexpected response code: %d (%s)", resp.status,
                       ShowForeign(Trim(resp.body), kShownBodyLimit)));
}

Error UnmarshalError(const json::Value& v, std::string_view what) {
  return json::UnmarshalError(v, what);
}

Result<json::Value> Client::getJson(std::string_view path,
                                    std::vector<std::pair<std::string, std::string>> params,
                                    bool missingIsNull, const http::SendOptions& how) const {
  Result<http::Response> resp = send(NewRequest("GET", path, std::move(params)), how);
  if (!resp.ok())
    return resp.error();
  // Listings and catalogue reads drop what the token may not see; a listing left empty that
  // way is a 404.
  noteFiltered(resp.value());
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
  c->checkAndSet_ = clientOptions.checkAndSet;
  const ConsulVariables& vars = clientOptions.variables;

  bool tls = false;
  const std::string& ssl = vars.httpSsl;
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
    address = vars.httpAddr;
  if (address.empty())
    address = "127.0.0.1:8500";
  Result<Address> parsed = ParseAddress(address, tls);
  if (!parsed.ok())
    return parsed.error();
  c->address_ = parsed.value();

  // A cluster with a token file of its own never takes the environment's token: that one
  // belongs to whichever cluster the shell meant, and an empty or unreadable file of the
  // cluster's must not fall back to it.
  const bool ownToken = !cluster.TokenFile.empty();
  std::string token = ownToken ? std::string() : vars.httpToken;
  const std::string& tokenFile = ownToken ? cluster.TokenFile : vars.httpTokenFile;
  if (!tokenFile.empty()) {
    // A regular file only: a FIFO or a device would block or never end.
    Result<std::string> data = fs::ReadFile(tokenFile);
    if (!data.ok()) {
      Error err(Sprintf("Error loading token file %s : %s", tokenFile, data.error()));
      // The cluster's own file fails its requests, not the client, as its TLS files do: the
      // commands that send nothing, and the ones that fix the cluster file, still run.
      if (!ownToken)
        return err;
      c->tokenError_ = std::move(err);
    } else {
      c->tokenFile_ = tokenFile;
      std::string_view fromFile = Trim(data.value());
      if (!fromFile.empty())
        token = std::string(fromFile);
    }
  }
  if (!token.empty())
    c->headers_.push_back({"X-Consul-Token", token});
  std::string auth = vars.httpAuth;
  if (!auth.empty()) {
    // "user:pass", split at the first ':'; without one the password is empty.
    if (auth.find(':') == std::string::npos)
      auth += ':';
    c->headers_.push_back({"Authorization", "Basic " + Base64Encode(auth)});
  }
  // The cluster's own namespace and partition win over the environment's; a datacenter comes
  // only from the cluster.
  const std::string& ns = cluster.Namespace.empty() ? vars.ns : cluster.Namespace;
  const std::string& partition = cluster.Partition.empty() ? vars.partition : cluster.Partition;
  if (!cluster.Datacenter.empty())
    c->params_.emplace_back("dc", cluster.Datacenter);
  if (!ns.empty())
    c->params_.emplace_back("ns", ns);
  if (!partition.empty())
    c->params_.emplace_back("partition", partition);

  http::TlsOptions tlsOptions = consulTls(cluster, vars, c->warnings_);
  tlsOptions.machineRoots = clientOptions.machineRoots;
  // A file that cannot be read fails the first Consul request, not the client: commands that
  // send nothing (and the ones that fix the cluster file) still run.
  c->tlsError_ = tlsOptions.CheckFiles();
  c->keyFile_ = tlsOptions.KeyFile();

  c->notice_ = std::move(clientOptions.notice);
  c->timeout_ = clientOptions.timeout;

  http::ClientOptions options;
  options.timeout = clientOptions.timeout;
  c->color_ = clientOptions.color;
  options.log =
      http::ExchangeLog::FromSetting(clientOptions.debug, clientOptions.color, json::Indent);
  options.proxies = std::move(clientOptions.proxies);
  options.unixSocket = c->address_.unixSocket;
  options.tls = std::move(tlsOptions);
  // The requests of one run go to Consul one after another: one kept connection saves a
  // connect (and a TLS handshake) per request.
  options.keepAlive = true;
  options.keptIdleLimit = clientOptions.keptIdleLimit;
  // A blocking read keeps its connection quiet for minutes: probes every 30 s, as the agent
  // sets on the sockets it accepts, keep a middlebox from forgetting the flow.
  options.tcpKeepAlive = kTcpKeepAlive;
  c->http_ = std::make_unique<http::Client>(std::move(options));

  c->cache_ = std::make_unique<cache::Cache>(
      cache::Cache::New(clientOptions.dirs, &c->cfg_, std::move(clientOptions.commandLine)));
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

std::string TokenModeWarning(const std::string& path) {
  return http::FileModeWarning("token file", path);
}

void Client::checkTokenOnce() const {
  // As for a client key: the token is used all the same, and the operator is told once, when it
  // is about to be sent.
  if (tokenChecked_ || tokenFile_.empty())
    return;
  tokenChecked_ = true;
  if (std::string warning = TokenModeWarning(tokenFile_); !warning.empty() && notice_)
    notice_(warning);
}

void Client::checkKeyOnce(const http::Request& req) const {
  // A key others can read is used all the same, as ssh would not: the operator is told once, when
  // it is about to be shown to Consul.
  if (keyChecked_ || keyFile_.empty() || req.url.rfind("https://", 0) != 0)
    return;
  keyChecked_ = true;
  if (std::string warning = http::KeyModeWarning(keyFile_); !warning.empty() && notice_)
    notice_(warning);
}

namespace {

// "0.5 s", "2 s", "1.3 s": a pause as the retry notice shows it, rounded up to a tenth.
std::string showPause(std::chrono::milliseconds pause) {
  long long tenths = (pause.count() + 99) / 100;
  if (tenths % 10 == 0)
    return Sprintf("%d s", tenths / 10);
  return Sprintf("%d.%d s", tenths / 10, tenths % 10);
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty())
    return std::nullopt;
  uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    // Anything above a day is as good as never; the cap keeps the arithmetic in range.
    return std::chrono::milliseconds(std::min<uint64_t>(seconds, 86400) * 1000);
  }
  // The three date forms of HTTP: IMF-fixdate, the obsolete RFC 850 form and asctime's.
  std::string text(value);
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), form, &tm);
    if (rest == nullptr || *rest != '\0')
      continue;
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (at <= now)
      return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(at - now);
  }
  return std::nullopt;
}

Result<http::Response> Client::send(const http::Request& req, const http::SendOptions& how,
                                    bool* sent) const {
  if (tokenError_)
    return tokenError_;
  if (tlsError_)
    return tlsError_;
  checkTokenOnce();
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + timeout_;
  std::chrono::milliseconds limit = timeout_;
  checkKeyOnce(req);
  http::SendOptions attemptHow = how;
  for (int attempt = 1;; ++attempt) {
    attemptHow.timeout = limit;
    http::SendResult out = http_->Send(req, attemptHow);
    if (sent != nullptr)
      *sent = out.sent;
    Result<http::Response> resp = std::move(out.result);
    // A 429 says that Consul did nothing, for a write as for a read: sending it again is safe.
    if (!resp.ok() || resp.value().status != 429 || attempt == kMaxAttempts)
      return resp;
    std::chrono::milliseconds pause = kRetryPauses[attempt - 1];
    if (std::optional<std::chrono::milliseconds> asked =
            RetryAfter(resp.value().Header("Retry-After"), std::chrono::system_clock::now()))
      pause = *asked;
    // The attempts share the time limit of one request: when the pause would use up what is
    // left of it, Consul's answer stands.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (pause >= left)
      return resp;
    if (notice_) {
      notice_(Sprintf("Consul answered %s; trying again in %s (attempt %d of %d)",
                      http::StatusText(resp.value()), showPause(pause), attempt + 1, kMaxAttempts));
    }
    std::this_thread::sleep_for(pause);
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (limit.count() <= 0)
      return resp;
  }
}

void Client::noteFiltered(const http::Response& resp) const {
  if (filteredNoticed_ || !EqualFold(resp.Header("X-Consul-Results-Filtered-By-Acls"), "true"))
    return;
  filteredNoticed_ = true;
  if (notice_)
    notice_(kFilteredByAclsNotice);
}

}  // namespace kedo::consul
