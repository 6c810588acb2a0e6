// RecordedRequest: one HTTP request as a test server received it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kedo::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw request path, still percent-encoded as sent
  std::string query;  // raw query string without the '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, ignoring case
  std::string body;
  // The client's port: requests with the same one came on the same connection.
  int remotePort = 0;

  // First value of the header `name` (compared ignoring ASCII case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // First value of the query parameter `name`, percent-decoded ("+" as a space), or nullopt when
  // the query has no such parameter.
  std::optional<std::string> QueryValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

}  // namespace kedo::testsupport
