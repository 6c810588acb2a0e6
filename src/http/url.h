// Pieces of URLs built from names and values: escaping of paths, query values and request
// targets, the check of a host put into a URL as it is, and what a URL names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kedo::http {

// Escapes a URL path: A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ stay, every other byte is %XX.
std::string EscapePath(std::string_view path);

// Escapes a query value: space becomes "+", A-Z a-z 0-9 - _ . ~ stay, the rest is %XX.
std::string EscapeQuery(std::string_view value);

// Escapes what may not appear raw in a request target (control bytes, space, bytes of 0x7f and
// above, " < > \ ^ ` { | }) as %XX; URL syntax such as "/", "?" and "%" stays as it is.
std::string EscapeTarget(std::string_view target);

// Whether `host` ("name", "name:port", "1.2.3.4:80") can go into a URL as it is: not empty, no
// control, space or non-ASCII byte and none of / ? # @ \ % " < > ^ ` { | }, so it cannot carry
// a path, a query, user information or an escape of its own.
bool ValidURLHost(std::string_view host);

// The parts of an absolute URL as libcurl reads it: the scheme in lower case, IPv4 addresses in
// their dotted form of four numbers, the port as a number.
struct UrlParts {
  std::string scheme;
  std::string user, password;  // "" when the URL has none
  std::string host;            // with brackets for an IPv6 address, without its zone
  std::string zone;            // an IPv6 address's zone id, "" when none
  std::string port;            // the scheme's default (80 for a scheme libcurl does not know)
  bool portGiven = false;      // whether the URL writes a port
};

// Reads `url` with libcurl's URL parser (loading libcurl on first use), which accepts any
// scheme here. Nothing when libcurl cannot be loaded or refuses the URL.
std::optional<UrlParts> ParseURL(std::string_view url);

// `url` as libcurl writes it after naming `host` in place of its own host and writing out its
// port; nothing when ParseURL gives nothing or libcurl refuses the host.
std::optional<std::string> URLWithHost(std::string_view url, std::string_view host);

// The host of an absolute URL (ParseURL), without brackets, zone or port; "" when ParseURL gives
// nothing.
std::string UrlHost(std::string_view url);

// Whether `host` (as UrlHost gives it) names this machine: "localhost", a name ending in
// ".localhost", "::1", or a dotted address of digits only that starts with "127." (so
// "127.example.com" is not one). Requests to such hosts never go through a proxy.
bool IsLoopbackHost(std::string_view host);

// "scheme://host:port" of an absolute URL (ParseURL), in lower case and with the scheme's default
// port filled in: two URLs with the same origin reach the same server. "" when ParseURL gives
// nothing.
std::string UrlOrigin(std::string_view url);

// The absolute URL a redirect's Location names, read against `base`, the absolute URL of the
// request, as libcurl reads it when it follows a redirect itself (spaces and other bytes not
// allowed in a URL escaped, "." and ".." segments taken out); no fragment. `location` as it is
// when libcurl refuses it.
std::string RedirectTarget(std::string_view base, std::string_view location);

// `url` without its user information ("http://user:pw@h/" -> "http://h/").
std::string WithoutUserInfo(std::string_view url);

// `url` with the password of its user information shown as "***"
// ("http://alice:pw@h:1/x" -> "http://alice:***@h:1/x"), for messages, logs and progress lines.
std::string RedactURL(std::string_view url);

}  // namespace kedo::http
