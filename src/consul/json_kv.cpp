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
  if (!laid.ok()) {
    SetResult failed;
    failed.err = laid.error();
    return failed;
  }
  value.text = std::string();
  SetResult result;
  if (verbose)
    result.diff = diff::JsonDiff(origin, laid.value(), onlyDiff, color_);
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
  // What the key held when it was read: the write of an unknown outcome is judged against it.
  std::optional<uint64_t> before;
  if (auto read = readIndex_.find(key); read != readIndex_.end())
    before = read->second;
  Put put = writeDocument(key, std::move(laid).value());
  result.outcome = put.outcome;
  if (put.outcome == WriteOutcome::kUnknown) {
    Result<std::optional<Stored>> seen = readBack(key);
    // The value read before the write is still there: the same ModifyIndex (Consul raises it
    // on every write, even of the same bytes), or still no key.
    bool old = seen.ok() && before && (seen.value() ? seen.value()->index == before : *before == 0);
    if (old) {
      result.outcome = WriteOutcome::kNotWritten;
      put.resp = Error(Sprintf(
          "%s; nothing was written: the answer was lost and reading the key back shows the old "
          "value",
          put.resp.error()));
    } else if (seen.ok() && seen.value() && seen.value()->value == put.value) {
      result.outcome = WriteOutcome::kWrittenAnswerLost;
    } else {
      std::string why = !seen.ok()     ? "failed: " + seen.error().message()
                        : seen.value() ? "shows another value"
                                       : "finds no key";
      put.resp = Error(Sprintf("%s; reading the key back %s", put.resp.error(), why));
    }
  }
  switch (result.outcome) {
    case WriteOutcome::kNotWritten:
      // Nothing was replaced, so there is nothing to keep.
      (void)Cache().RemoveVersion(stored.value());
      result.err = put.resp.error();
      return result;
    case WriteOutcome::kUnknown:
      // Consul may hold the new value: the replaced one is the way back.
      result.err = put.resp.error();
      result.version = stored.value().Time;
      return result;
    case WriteOutcome::kWritten:
    case WriteOutcome::kWrittenAnswerLost:
      break;
  }
  result.version = stored.value().Time;
  Cache().Prune(stored.value());
  return result;
}

}  // namespace kedo::consul
