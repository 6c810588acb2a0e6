// URL escaping, the host check and the parts of URLs.
#include "http/url.h"

#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"

namespace kedo::http {
namespace {

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  AppendHex(out, c, HexCase::kUpper);
}

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `c` is one of the (non-NUL) bytes of `set`.
bool isOneOf(unsigned char c, const char* set) {
  return c != 0 && std::strchr(set, c) != nullptr;
}

// Where the user information of an absolute URL lies: `start` is the first byte after "://",
// `info` the user information ("user:pw") without its "@"; npos `start` when there is none.
struct UserInfo {
  size_t start = std::string_view::npos;
  std::string_view info;
};

UserInfo userInfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return {};
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return {};
  return {start, authority.substr(0, at)};
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isAlnum(c) || isOneOf(c, "-_.~$&+,/:;=@")) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isAlnum(c) || isOneOf(c, "-_.~")) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeTarget(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || isOneOf(c, "\"<>\\^`{|}")) {
      appendPercent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RedirectTarget(std::string_view base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  size_t scheme = location.find("://");
  if (scheme != std::string_view::npos && location.find_first_of("/?") > scheme)
    return std::string(location);
  size_t authority = base.find("://") + 3;
  if (location.starts_with("//"))
    return std::string(base.substr(0, authority - 2)) + std::string(location);
  size_t pathStart = base.find('/', authority);
  std::string origin(base.substr(0, pathStart));
  std::string_view path = pathStart == std::string_view::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find('?'));
  if (location.starts_with("/"))
    return origin + std::string(location);
  if (location.starts_with("?"))
    return origin + std::string(path) + std::string(location);
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

bool ValidURLHost(std::string_view host) {
  if (host.empty())
    return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || isOneOf(c, "/?#@\\%\"<>^`{|}"))
      return false;
  }
  return true;
}

std::string_view UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "::1")
    return true;
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost"))
    return true;
  if (host.substr(0, 4) != "127.")
    return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9'))
      return false;
  }
  return true;
}

std::string UrlOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return {};
  std::string scheme = AsciiLower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = UrlHost(url);
  std::string_view port;
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    port = authority.substr(colon + 1);
  std::string out = scheme + "://" + AsciiLower(host) + ":";
  if (!port.empty())
    out += port;
  else
    out += scheme == "https" ? "443" : "80";
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  UserInfo u = userInfo(url);
  if (u.start == std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, u.start));
  out += url.substr(u.start + u.info.size() + 1);
  return out;
}

std::string RedactURL(std::string_view url) {
  UserInfo u = userInfo(url);
  size_t colon = u.info.find(':');
  if (colon == std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, u.start + colon + 1));
  out += "***";
  out += url.substr(u.start + u.info.size());
  return out;
}

}  // namespace kedo::http
