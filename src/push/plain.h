// Plain exchanges: HTTP/1.1 over a socket of our own, for the fan-out's many small requests to
// nodes named by address. Per request, libcurl spends several times the CPU of the exchange
// itself (a score of system calls, a handle reset, its URL parser, allocations); a fan-out to
// thousands of nodes pays that once per node. Only what this code can do exactly as libcurl
// would goes this way: http:// to an IP address, no proxy, no Unix socket, no header that
// shapes the framing. Answers are read by AnswerParser (answer_parser.h), as libcurl's are.
// Outside this module only its tests include this header.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace kedo::push {

// Where a plain exchange connects and what its request line and Host header say.
struct PlainTarget {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host;  // the address as the URL gives it, without brackets
  int port = 80;
  std::string hostHeader;  // "127.0.0.1:8080", "[::1]:8080", or without ":80"
  std::string target;      // the path and query, "/" when the URL has none
};

// The target of `req` when it may go over a plain exchange with `options`; nothing when it goes
// through libcurl, as every request does that ProxyFor sends through a proxy.
std::optional<PlainTarget> PlainTargetOf(const http::ClientOptions& options,
                                         const http::Request& req);

// The bytes of `req` as libcurl sends them: request line, Host, "Connection: close" when
// `closes`, User-Agent unless the request has its own, the request's headers in order ("Name:"
// for an empty value), then Content-Length for a request with a body; then the body.
std::string PlainRequestBytes(const http::Request& req, const PlainTarget& to,
                              const std::string& userAgent, bool closes);
// The same without the body: the head, up to and with its blank line.
std::string PlainRequestHead(const http::Request& req, const PlainTarget& to,
                             const std::string& userAgent, bool closes);

}  // namespace kedo::push
