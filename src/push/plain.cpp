// Plain exchanges: which requests may take them and their bytes.
#include "push/plain.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/header.h"
#include "http/proxy.h"
#include "http/url.h"

namespace kedo::push {

using http::ClientOptions;
using http::Header;
using http::IsHeaderValue;
using http::IsToken;
using http::Request;

namespace {

// Headers that shape how the request is framed or routed: a request carrying one goes through
// libcurl, which knows what to do with each.
constexpr std::string_view kShapingHeaders[] = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Upgrade", "TE"};

// Whether libcurl would send `target` as it is: printable ASCII without spaces, no fragment,
// no "." or ".." segment (which it would take out).
bool plainTargetText(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= ' ' || c >= 0x7f || c == '#')
      return false;
  }
  std::string_view path = target.substr(0, target.find('?'));
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at + 1);
    std::string_view seg = path.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (seg == "." || seg == "..")
      return false;
    if (end == std::string_view::npos)
      break;
    at = end;
  }
  return true;
}

}  // namespace

std::optional<PlainTarget> PlainTargetOf(const ClientOptions& options, const Request& req) {
  constexpr std::string_view kScheme = "http://";
  std::string_view url = req.url;
  if (!options.unixSocket.empty() || !IsToken(req.method) ||
      url.substr(0, kScheme.size()) != kScheme) {
    return std::nullopt;
  }
  for (const Header& h : req.headers) {
    if (!IsToken(h.name) || !IsHeaderValue(h.value))
      return std::nullopt;
    for (std::string_view shaping : kShapingHeaders) {
      if (EqualFold(h.name, shaping))
        return std::nullopt;
    }
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (target.front() == '?' || !plainTargetText(target))
    return std::nullopt;

  // The address libcurl would connect to, read by its own URL parser. User information (which
  // libcurl would send as basic authentication) and IPv6 zones stay with libcurl, and so does an
  // address the parser writes otherwise than the URL does (the short IPv4 forms such as
  // "127.1", an empty port): the messages then name the node as the operator wrote it.
  std::optional<http::UrlParts> parts = http::ParseURL(url);
  if (!parts || !parts->user.empty() || !parts->password.empty() || !parts->zone.empty() ||
      !rest.starts_with(parts->host)) {
    return std::nullopt;
  }
  const size_t afterHost = parts->host.size();
  if (afterHost != rest.size() && afterHost != slash &&
      (rest[afterHost] != ':' || !parts->portGiven)) {
    return std::nullopt;
  }
  PlainTarget to;
  if (parts->host.starts_with("[")) {
    to.host = parts->host.substr(1, parts->host.size() - 2);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&to.addr);
    if (inet_pton(AF_INET6, to.host.c_str(), &a6->sin6_addr) != 1)
      return std::nullopt;
    a6->sin6_family = AF_INET6;
    to.addrLen = sizeof(sockaddr_in6);
  } else {
    to.host = parts->host;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&to.addr);
    if (inet_pton(AF_INET, to.host.c_str(), &a4->sin_addr) != 1)
      return std::nullopt;
    a4->sin_family = AF_INET;
    to.addrLen = sizeof(sockaddr_in);
  }
  int port = 0;
  auto [end, ec] =
      std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  if (ec != std::errc() || end != parts->port.data() + parts->port.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  to.port = port;
  // A request for a proxy goes to the proxy, which libcurl speaks to.
  if (options.proxies && !ProxyFor(*options.proxies, url).empty())
    return std::nullopt;
  uint16_t netPort = htons(static_cast<uint16_t>(to.port));
  if (to.addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&to.addr)->sin6_port = netPort;
  else
    reinterpret_cast<sockaddr_in*>(&to.addr)->sin_port = netPort;
  to.hostHeader = to.addr.ss_family == AF_INET6 ? "[" + to.host + "]" : to.host;
  if (to.port != 80)
    to.hostHeader += ":" + std::to_string(to.port);
  to.target = std::string(target);
  return to;
}

std::string PlainRequestBytes(const Request& req, const PlainTarget& to,
                              const std::string& userAgent, bool closes) {
  return PlainRequestHead(req, to, userAgent, closes) + req.body;
}

std::string PlainRequestHead(const Request& req, const PlainTarget& to,
                             const std::string& userAgent, bool closes) {
  const std::string& m = req.method;
  const bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  std::string out;
  out.reserve(128);
  out.append(m).append(" ").append(to.target).append(" HTTP/1.1\r\nHost: ");
  out.append(to.hostHeader).append("\r\n");
  if (closes)
    out.append("Connection: close\r\n");
  bool ownAgent = false;
  for (const Header& h : req.headers)
    ownAgent = ownAgent || EqualFold(h.name, "User-Agent");
  if (!ownAgent)
    out.append("User-Agent: ").append(userAgent).append("\r\n");
  for (const Header& h : req.headers) {
    out.append(h.name).append(":");
    if (!h.value.empty())
      out.append(" ").append(h.value);
    out.append("\r\n");
  }
  if (sendsBody)
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace kedo::push
