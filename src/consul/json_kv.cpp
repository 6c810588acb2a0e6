// GetJsonValue and SetJsonValue: typed reads of documents and their one write path.
#include <iostream>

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
  Result<std::string> raw = GetValue(key);
  if (!raw.ok())
    return {"", raw.error()};
  Result<json::Value> doc = json::ParseForDecode(raw.value());
  if (!doc.ok())
    return {raw.value(), doc.error()};
  return {raw.value(), decode(doc.value())};
}

SetResult Client::SetJsonValue(const std::string& key, const std::string& path,
                               const NewValue& value, std::string_view origin, bool preview,
                               bool verbose, bool onlyDiff) const {
  std::string text;
  if (path.empty()) {
    text = value.text;
  } else {
    // Bytes placed inside a document become a JSON string.
    Result<std::string> set =
        json::SetPath(origin, path, value.bytes ? json::QuoteString(value.text) : value.text);
    if (!set.ok())
      return {"", set.error()};
    text = std::move(set).value();
  }
  Result<std::string> laid = json::Layout(text);
  if (!laid.ok())
    return {"", laid.error()};
  SetResult result;
  if (verbose)
    result.diff = diff::JsonDiff(origin, laid.value(), onlyDiff);
  if (preview)
    return result;
  if (Error err = writeDocument(key, laid.value())) {
    result.err = err;
    return result;
  }
  if (Error err = Cache().SetValue(key, origin)) {
    std::cerr << Sprintf("set cache failed: %s", err);
    std::cerr.flush();
  }
  return result;
}

}  // namespace kedo::consul
