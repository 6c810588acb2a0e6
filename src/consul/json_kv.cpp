// GetJsonValue and SetJsonValue: typed reads of documents and their one write path.
#include "base/sprintf.h"
#include "consul/client.h"
#include "diff/json.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/layout.h"
#include "json/path.h"

namespace kedo::consul {

RawResult Client::GetJsonValue(const std::string& key,
                               const std::function<Error(const json::Value&)>& decode) const {
  Result<std::string> read = GetValue(key);
  if (!read.ok())
    return {"", read.error()};
  std::string raw = std::move(read).value();
  Result<json::Value> doc = json::ParseForDecode(raw);
  if (!doc.ok())
    return {std::move(raw), doc.error()};
  Error err = decode(doc.value());
  return {std::move(raw), err};
}

SetResult Client::SetJsonValue(const std::string& key, const std::string& path, NewValue value,
                               std::string_view origin, bool preview, bool verbose,
                               bool onlyDiff) const {
  // The document goes from the caller's text to the laid-out text that is sent with no copy in
  // between: a whole new document is laid out from a view of the caller's bytes, and the
  // laid-out text is moved into the request. The caller's text and the edited document are freed
  // as soon as the laid-out text exists, before the diff and the request.
  Result<std::string> laid = [&]() -> Result<std::string> {
    if (path.empty())
      return json::Layout(value.text);
    // Bytes placed inside a document become a JSON string.
    Result<std::string> edited =
        json::SetPath(origin, path, value.bytes ? json::QuoteString(value.text) : value.text);
    if (!edited.ok())
      return edited.error();
    return json::Layout(edited.value());
  }();
  if (!laid.ok())
    return {"", laid.error()};
  value.text = std::string();
  SetResult result;
  if (verbose)
    result.diff = diff::JsonDiff(origin, laid.value(), onlyDiff);
  if (preview)
    return result;
  // The replaced value is kept before the write, so that no change reaches Consul without its
  // version; a change whose version cannot be kept is not made.
  Result<cache::StoredVersion> stored = Cache().SetValue(key, origin);
  if (!stored.ok()) {
    result.err = Error(Sprintf(
        "the version of %s could not be stored, so nothing was written: %s (make the version "
        "cache writable, or set KEDO_CACHE to a writable directory)",
        key, stored.error()));
    return result;
  }
  if (Error err = writeDocument(key, std::move(laid).value())) {
    // Nothing was replaced, so there is nothing to keep.
    (void)Cache().RemoveVersion(stored.value());
    result.err = err;
    return result;
  }
  Cache().Prune(stored.value());
  return result;
}

}  // namespace kedo::consul
