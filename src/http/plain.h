// Plain exchanges: HTTP/1.1 over a socket of our own, for the fan-out's many small requests to
// nodes named by address. Per request, libcurl spends several times the CPU of the exchange
// itself (a score of system calls, a handle reset, its URL parser, allocations); a fan-out to
// thousands of nodes pays that once per node. Only what this code can do exactly as libcurl
// would goes this way: http:// to an IP address, no proxy, no Unix socket, no exchange log, no
// header that shapes the framing. Outside this module only its tests include this header.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace kedo::http {

// Where a plain exchange connects and what its request line and Host header say.
struct PlainTarget {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host;  // the address as the URL gives it, without brackets
  int port = 80;
  std::string hostHeader;  // "127.0.0.1:8080", "[::1]:8080", or without ":80"
  std::string target;      // the path and query, "/" when the URL has none
};

// Whether the environment names a proxy libcurl would use for http:// (http_proxy, all_proxy,
// ALL_PROXY). Read once per fan-out.
bool EnvironmentNamesProxy();

// The target of `req` when it may go over a plain exchange with `options`; nothing when it goes
// through libcurl. `environmentProxy`: what EnvironmentNamesProxy says.
std::optional<PlainTarget> PlainTargetOf(const ClientOptions& options, const Request& req,
                                         bool environmentProxy = EnvironmentNamesProxy());

// The bytes of `req` as libcurl sends them: request line, Host, "Connection: close" when
// `closes`, User-Agent unless the request has its own, the request's headers in order ("Name:"
// for an empty value), then Content-Length for a request with a body; then the body.
std::string PlainRequestBytes(const Request& req, const PlainTarget& to,
                              const std::string& userAgent, bool closes);
// The same without the body: the head, up to and with its blank line.
std::string PlainRequestHead(const Request& req, const PlainTarget& to,
                             const std::string& userAgent, bool closes);

// Reads one answer from the bytes of a connection as they arrive: interim 1xx answers are
// skipped; the body is framed by its chunks, its length, or the end of the connection.
class AnswerReader {
 public:
  // kHead: only with `stopAtHead`, once the final answer's head is read and a body follows;
  // nothing more is read until Continue.
  enum class State { kMore, kHead, kDone, kFailed };

  // `head`: the request was a HEAD, so the answer has no body. `maxBody`: the largest body read
  // (0: no limit). `stopAtHead`: stop between the final head and its body (see kHead), so that
  // the caller can make room for the body first.
  AnswerReader(bool head, size_t maxBody, bool stopAtHead = false)
      : head_(head), maxBody_(maxBody), stopAtHead_(stopAtHead) {}

  // Takes the next bytes of the connection. In kHead the bytes are kept for Continue.
  State Feed(std::string_view data);
  // After kHead: reads on, starting with the bytes that came after the head.
  State Continue();
  // The most the body may take in memory (see GrowAnswerBody): reserved at once for a body of
  // known length.
  void ReserveBody(size_t room);
  // The peer closed the connection.
  State End();

  State state() const { return state_; }
  // Why the answer could not be read (kFailed), in libcurl's words where it has some.
  const std::string& error() const { return error_; }
  bool tooLarge() const { return tooLarge_; }
  // The answer read so far; whole once kDone.
  Response& response() { return resp_; }
  // Whether any byte arrived, and how many of the body.
  bool anyByte() const { return anyByte_; }
  size_t bodyBytes() const { return resp_.body.size(); }
  // The body's length by its head; -1 when the head has not said.
  int64_t expected() const { return expected_; }
  // Whether bytes arrived after the end of the answer: they belong to no request of ours.
  bool trailingBytes() const { return trailing_; }

 private:
  enum class Phase { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kUntilClose };
  State fail(std::string why);
  State done();
  State tooLarge();
  // Takes the complete head in pending_ (without its blank line).
  State takeHead(std::string_view head);
  bool appendBody(std::string_view data);

  const bool head_;
  const size_t maxBody_;
  const bool stopAtHead_;
  State state_ = State::kMore;
  std::string held_;  // bytes after the head, while stopped there
  size_t room_ = 0;   // see ReserveBody
  Phase phase_ = Phase::kHead;
  std::string pending_;  // head or chunk line bytes not complete yet
  size_t left_ = 0;      // body or chunk bytes still to come
  std::string error_;
  Response resp_;
  bool anyByte_ = false;
  bool tooLarge_ = false;
  bool trailing_ = false;
  int64_t expected_ = -1;
};

}  // namespace kedo::http
