// Name and address rules shared by the commands and their completion.
#include "service/names.h"

#include <algorithm>
#include <charconv>

#include "base/path.h"
#include "base/sprintf.h"

namespace kedo::service {
namespace {

// Decides whether typed document names, path segments and addresses are acceptable, working on the
// arguments alone with no shared state. CheckDocumentName is the base rule for names: CheckSegment
// refuses slashes and then calls it, and KeyBelow calls it before joining the name to its area.
// parsePort does the port work for both address functions, with the caller's maximum in
// ParseServerAddress and the default one in CheckClusterAddress. An Error built without text
// stands for success.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Parses a decimal port (an optional "-" and at least one digit) and checks its range.
Result<int64_t> parsePort(std::string_view text, int64_t maxPort = kMaxPort) {
  if (text.empty())
    return Error("empty port");
  // The sign is dropped for the digit test only and from_chars reads it again from `text`, so "-5"
  // gets the range message while "-" and "+5" are reported as not decimal.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    return Error("port is not a decimal number");
  int64_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Too large for any integer is out of range as well.
  if (ec != std::errc() || ptr != text.data() + text.size() || port < 1 || port > maxPort)
    return Error(Sprintf("port %s out of range 1-%d", text, maxPort));
  return port;
}

}  // namespace

Error CheckDocumentName(std::string_view name) {
  if (name.empty())
    return Error("the name is empty");
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty())
      return Error("it has an empty segment");
    if (segment == ".")
      return Error("it has a \".\" segment");
    if (segment == "..")
      return Error("it has a \"..\" segment");
    if (slash == std::string_view::npos)
      return Error();
    // A trailing slash puts `start` at name.size(), where substr still succeeds and yields an
    // empty segment, so "a/" fails on the next pass.
    start = slash + 1;
  }
}

Result<std::string> KeyBelow(std::string_view area, std::string_view name) {
  if (Error err = CheckDocumentName(name))
    return err;
  // CheckDocumentName has seen only the name; comparing the whole joined key covers the `area`
  // part too.
  std::string key = std::string(area) + "/" + std::string(name);
  // The key builder cleans the path; a key that cleaning changes is not the one checked.
  if (area.empty() || CleanPath(key) != key)
    return Error("its key falls outside " + std::string(area) + "/");
  return key;
}

Error CheckSegment(std::string_view segment) {
  // CheckDocumentName accepts "a/b" as two good segments, so the slash must be refused here.
  if (segment.find('/') != std::string_view::npos)
    return Error("it has a \"/\"");
  return CheckDocumentName(segment);
}

Result<HostPort> ParseServerAddress(std::string_view addr, int64_t maxPort) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return Error("expected host:port");
  HostPort out;
  out.host = std::string(addr.substr(0, colon));
  if (out.host.empty())
    return Error("empty host");
  Result<int64_t> port = parsePort(addr.substr(colon + 1), maxPort);
  if (!port.ok())
    return port.error();
  out.port = port.value();
  return out;
}

Error CheckClusterAddress(std::string_view address) {
  std::string_view rest = address;
  if (const size_t sep = address.find("://"); sep != std::string_view::npos) {
    rest = address.substr(sep + 3);
    if (address.substr(0, sep) == "unix")
      return rest.empty() ? Error("empty socket path") : Error();
  }
  // The path is cut off before the search for "@", so that one inside the prefix, as in
  // "host/a@b", is not taken for the end of the credentials.
  rest = rest.substr(0, rest.find('/'));
  // Credentials go before any colon is looked for; otherwise the colon of "user:password@host"
  // would be read as the start of a port.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  // Tells "host", which needs no port, from "host:", whose empty port parsePort refuses.
  bool hasPort = false;
  if (rest.starts_with('[')) {
    // A bracketed IPv6 literal; a port may follow the bracket.
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return Error("missing \"]\" after the IPv6 address");
    // "[::1]:8500" gives the host "::1" and leaves ":8500" in `after`.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':'))
        return Error("expected host:port");
      hasPort = true;
      port = after.substr(1);
    }
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    if (rest.find(':', colon + 1) != std::string_view::npos)
      return Error("expected host:port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty())
    return Error("empty host");
  if (hasPort) {
    Result<int64_t> parsed = parsePort(port);
    if (!parsed.ok())
      return parsed.error();
  }
  return Error();
}

}  // namespace kedo::service
