// Header, Request and Response: the HTTP messages the client sends and reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 404 Not Found"
  std::vector<http::Header> headers;
  std::string body;

  // The first value of header `name` (compared case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
};

// The first value of header `name` in `headers` (compared case-insensitively); "" when absent.
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name);

// How much of a server's reason phrase StatusText shows.
inline constexpr size_t kShownReasonLimit = 200;

// "HTTP/1.1 404 Not Found" -> "404 Not Found" (just the status when the line has no reason);
// the reason phrase is the server's, so it is shown escaped and cut short.
std::string StatusText(const Response& resp);

}  // namespace kedo::http
