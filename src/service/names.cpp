// Name rules, and the server address of an upstream, shared by the commands and their
// completion.
#include "service/names.h"

#include "base/parse.h"
#include "base/path.h"
#include "base/sprintf.h"

namespace kedo::service {
// Applies the name and address rules to plain text, with no state between calls. CheckDocumentName
// walks the segments between slashes and is the base of the other name checks: KeyBelow runs it
// before joining name and area, and CheckSegment runs it once slashes are ruled out.
// ParseServerAddress stands apart and splits host from port.
Error CheckDocumentName(std::string_view name) {
  if (name.empty())
    return Error("the name is empty");
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash ends up here: "a/" yields "a" and then an empty
    // segment.
    if (segment.empty())
      return Error("it has an empty segment");
    if (segment == ".")
      return Error("it has a \".\" segment");
    if (segment == "..")
      return Error("it has a \"..\" segment");
    if (slash == std::string_view::npos)
      return Error();
    start = slash + 1;
  }
}

Result<std::string> KeyBelow(std::string_view area, std::string_view name) {
  if (Error err = CheckDocumentName(name))
    return err;
  std::string key = std::string(area) + "/" + std::string(name);
  // The key builder cleans the path; a key that cleaning changes is not the one checked.
  if (area.empty() || CleanPath(key) != key)
    return Error("its key falls outside " + std::string(area) + "/");
  return key;
}

Error CheckSegment(std::string_view segment) {
  // Must be tested separately, since CheckDocumentName accepts slashes as separators.
  if (segment.find('/') != std::string_view::npos)
    return Error("it has a \"/\"");
  return CheckDocumentName(segment);
}

Result<HostPort> ParseServerAddress(std::string_view addr, int64_t maxPort) {
  // Exactly one colon is allowed, so an IPv6 literal such as "::1" is refused.
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return Error("expected host:port");
  HostPort out;
  out.host = std::string(addr.substr(0, colon));
  if (out.host.empty())
    return Error("empty host");
  Result<int64_t> port = ParsePort(addr.substr(colon + 1), maxPort);
  if (!port.ok())
    return port.error();
  out.port = port.value();
  return out;
}

}  // namespace kedo::service
