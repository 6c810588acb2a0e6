// Pieces of URLs built from names and values: escaping of paths, query values and request
// targets, the check of a host put into a URL as it is, and what a URL names.
#pragma once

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

// The host part of an absolute URL, without user information, port or brackets; "" when `url`
// has no "://".
std::string_view UrlHost(std::string_view url);

// Whether `host` (as UrlHost gives it) names this machine: "localhost", a name ending in
// ".localhost", "::1", or a dotted address of digits only that starts with "127." (so
// "127.example.com" is not one). Requests to such hosts never go through a proxy.
bool IsLoopbackHost(std::string_view host);

// "scheme://host:port" of an absolute URL, in lower case and with the scheme's default port
// filled in: two URLs with the same origin reach the same server. "" when `url` has no "://".
std::string UrlOrigin(std::string_view url);

// The absolute URL a redirect's Location names, read against `base`, the absolute URL of the
// request: an absolute Location as it is, "//host/p" with base's scheme, "/p" and "?q" with
// base's origin (and path), any other relative one beside base's last path segment; no fragment.
std::string RedirectTarget(std::string_view base, std::string_view location);

// `url` without its user information ("http://user:pw@h/" -> "http://h/").
std::string WithoutUserInfo(std::string_view url);

// `url` with the password of its user information shown as "***"
// ("http://alice:pw@h:1/x" -> "http://alice:***@h:1/x"), for messages, logs and progress lines.
std::string RedactURL(std::string_view url);

}  // namespace kedo::http
