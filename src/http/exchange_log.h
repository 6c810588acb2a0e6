// ExchangeLog: the debug log of every HTTP exchange, selected by KEDO_DEBUG.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kedo::http {

// One request and its answer (or its transport failure) as the log shows them.
struct Exchange {
  std::chrono::system_clock::time_point start;  // when the request was sent
  std::string requestHead;  // request line and headers, one per line ("\r\n" or "\n")
  std::string requestBody;
  std::string responseHead;  // status line and headers; empty when none arrived
  std::string responseBody;
  std::string error;  // transport failure; empty on success
};

// Writes exchanges to a file or to standard error. Each exchange is written as one block with
// a single write under a lock, so parallel requests never interleave. Credential headers
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Consul-Token) are masked and bodies
// are shown in the form the log's BodyFormat gives them. Safe for concurrent use.
class ExchangeLog {
 public:
  // Bodies shown in the log file are cut at this many bytes each.
  static constexpr size_t kFileBodyLimit = 10000;

  // The text a body is shown as, before it is cut (the Consul client indents JSON with
  // json::Indent); it is given back unchanged when it has no better form. Called on the thread
  // of the request, on many at once. Empty: bodies are shown as they are.
  using BodyFormat = std::function<std::string(std::string_view body)>;

  // nullptr when the debug setting `value` (KEDO_DEBUG) is empty; otherwise
  // Open(value, color, format).
  static std::unique_ptr<ExchangeLog> FromSetting(const std::string& value, bool color,
                                                  BodyFormat format);
  // `value` names a file opened write-only for appending and never created. When it opens, the
  // log goes there without colours and with bodies cut at kFileBodyLimit; otherwise it goes to
  // standard error with bodies shown whole, in colour when `color` is on (off under NO_COLOR).
  static std::unique_ptr<ExchangeLog> Open(const std::string& value, bool color = false,
                                           BodyFormat format = {});

  // Takes ownership of `fd` when `ownsFd`. `bodyLimit` 0 means no limit.
  ExchangeLog(int fd, bool ownsFd, bool color, size_t bodyLimit, BodyFormat format = {});
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  bool color() const { return color_; }
  size_t bodyLimit() const { return bodyLimit_; }
  bool toFile() const { return ownsFd_; }

  // Formats `e` as one block and appends it to the log. Write failures are ignored.
  void Write(const Exchange& e) const;
  // The block that Write writes.
  std::string Format(const Exchange& e) const;

 private:
  int fd_;
  bool ownsFd_;
  bool color_;
  size_t bodyLimit_;
  BodyFormat format_;
  mutable std::mutex mu_;
};

// Replaces the secret part of credential header lines in a header block.
std::string MaskHeaders(std::string_view head);

}  // namespace kedo::http
