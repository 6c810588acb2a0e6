// URL escaping, the host check and the parts of URLs.
#include "http/url.h"

#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"
#include "http/curl_api.h"

namespace kedo::http {
namespace {

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  AppendHex(out, c, HexCase::kUpper);
}

// Fixed ASCII ranges, so the locale plays no part and the bytes of a UTF-8 character are not
// letters: the escapers turn each into its own %XX.
bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `c` is one of the (non-NUL) bytes of `set`.
bool isOneOf(unsigned char c, const char* set) {
  // strchr also matches the terminator of `set`, so without the zero test a NUL byte would count
  // as a member of every set.
  return c != 0 && std::strchr(set, c) != nullptr;
}

// One URL in libcurl's parser, freed with it.
class CurlUrl {
 public:
  CurlUrl() {
    Result<const CurlApi*> api = LoadCurl();
    if (api.ok()) {
      api_ = api.value();
      h_ = api_->url();
    }
  }
  ~CurlUrl() {
    if (h_ != nullptr)
      api_->url_cleanup(h_);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Sets `what` (the whole URL, or a part); false when libcurl refuses it. Null clears a part.
  bool Set(CURLUPart what, const char* text, unsigned int flags) {
    return h_ != nullptr && api_->url_set(h_, what, text, flags) == CURLUE_OK;
  }
  bool Set(CURLUPart what, std::string_view text, unsigned int flags) {
    return Set(what, std::string(text).c_str(), flags);
  }
  // The part `what`; nothing when the URL has none.
  std::optional<std::string> Get(CURLUPart what, unsigned int flags = 0) {
    char* part = nullptr;
    if (h_ == nullptr || api_->url_get(h_, what, &part, flags) != CURLUE_OK)
      return std::nullopt;
    std::string out(part);
    api_->free(part);
    return out;
  }

 private:
  const CurlApi* api_ = nullptr;
  CURLU* h_ = nullptr;
};

// Every scheme is read, as libcurl reads the URL of a request; "unix://" names a socket.
constexpr unsigned int kAnyScheme = CURLU_NON_SUPPORT_SCHEME;

std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Where the user information of an absolute URL lies: `start` is the first byte after "://",
// `info` the user information ("user:pw") without its "@"; npos `start` when there is none.
// Read by hand rather than by libcurl: RedactURL shows addresses in commands that make no
// request (`config list`), which must not load libcurl, and it must show an address libcurl
// refuses as well.
struct UserInfo {
  size_t start = std::string_view::npos;
  std::string_view info;
};

UserInfo userInfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return {};
  size_t start = sep + 3;
  // The authority is cut off first, so that an "@" in the path or query is not taken for the end
  // of the user information.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  // The last "@" is the separator: "u:p@x@host" gives "u:p@x".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return {};
  return {start, authority.substr(0, at)};
}

}  // namespace

// Takes an unescaped path: "/" stays, but "%" is escaped too, so "a%20b" would become "a%2520b".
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

// "&", "=" and "+" are escaped, so a value cannot end its parameter, and a literal plus ("%2B")
// stays distinct from a space ("+").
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

// Unlike EscapePath this keeps "%", "?" and "#", so escapes and delimiters already present survive
// and a second pass changes nothing: "/a b%20c" becomes "/a%20b%20c".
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

std::optional<UrlParts> ParseURL(std::string_view url) {
  CurlUrl u;
  if (!u.Set(CURLUPART_URL, url, kAnyScheme))
    return std::nullopt;
  UrlParts parts;
  std::optional<std::string> scheme = u.Get(CURLUPART_SCHEME);
  std::optional<std::string> host = u.Get(CURLUPART_HOST);
  if (!scheme || !host)
    return std::nullopt;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  parts.user = u.Get(CURLUPART_USER).value_or("");
  parts.password = u.Get(CURLUPART_PASSWORD).value_or("");
  parts.zone = u.Get(CURLUPART_ZONEID).value_or("");
  std::optional<std::string> port = u.Get(CURLUPART_PORT);
  parts.portGiven = port.has_value();
  if (!port)
    port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port.value_or("80");
  return parts;
}

std::optional<std::string> URLWithHost(std::string_view url, std::string_view host) {
  CurlUrl u;
  if (!u.Set(CURLUPART_URL, url, kAnyScheme))
    return std::nullopt;
  std::optional<std::string> port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port || !u.Set(CURLUPART_HOST, host, 0) || !u.Set(CURLUPART_PORT, *port, 0))
    return std::nullopt;
  return u.Get(CURLUPART_URL);
}

std::string UrlHost(std::string_view url) {
  std::optional<UrlParts> parts = ParseURL(url);
  return parts ? bareHost(parts->host) : "";
}

std::string UrlOrigin(std::string_view url) {
  std::optional<UrlParts> parts = ParseURL(url);
  if (!parts)
    return "";
  return parts->scheme + "://" + AsciiLower(bareHost(parts->host)) + ":" + parts->port;
}

std::string RedirectTarget(std::string_view base, std::string_view location) {
  CurlUrl u;
  // An absolute Location is shown and followed as the server wrote it.
  if (u.Set(CURLUPART_URL, location, kAnyScheme))
    return std::string(location.substr(0, location.find('#')));
  // A relative one is read against the request's URL with the flags libcurl itself follows a
  // Location with.
  if (!u.Set(CURLUPART_URL, base, kAnyScheme))
    return std::string(location);
  std::optional<std::string> host = u.Get(CURLUPART_HOST), port = u.Get(CURLUPART_PORT);
  if (!u.Set(CURLUPART_URL, location, kAnyScheme | CURLU_URLENCODE | CURLU_ALLOW_SPACE))
    return std::string(location);
  std::optional<std::string> path = u.Get(CURLUPART_PATH), query = u.Get(CURLUPART_QUERY);
  if (!path || u.Get(CURLUPART_HOST) != host || u.Get(CURLUPART_PORT) != port) {
    // "//host/p": another server, named as libcurl writes it.
    if (!u.Set(CURLUPART_FRAGMENT, nullptr, 0))
      return std::string(location);
    return u.Get(CURLUPART_URL).value_or(std::string(location));
  }
  // The same server, named as the request's URL names it.
  const size_t authority = base.find("://") + 3;
  std::string out(base.substr(0, base.find_first_of("/?#", authority)));
  out += *path;
  if (query)
    out += "?" + *query;
  return out;
}

bool ValidURLHost(std::string_view host) {
  if (host.empty())
    return false;
  for (unsigned char c : host) {
    // These bytes could end the host early or shift where it starts. ":" and brackets pass, so a
    // port or an IPv6 literal is accepted.
    if (c <= 0x20 || c >= 0x7f || isOneOf(c, "/?#@\\%\"<>^`{|}"))
      return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "::1")
    return true;
  // ".localhost" is 10 bytes long; the strict comparison asks for at least one byte before it.
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost"))
    return true;
  if (host.substr(0, 4) != "127.")
    return false;
  // Digits and dots only, so that a DNS name such as "127.example.com" does not pass for an
  // address.
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9'))
      return false;
  }
  return true;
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
  // Without user information `info` is empty, so this one search covers that case as well as a
  // user name with no password.
  size_t colon = u.info.find(':');
  if (colon == std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, u.start + colon + 1));
  out += "***";
  out += url.substr(u.start + u.info.size());
  return out;
}

}  // namespace kedo::http
