// Key-value operations: GetValue, SetValue, CheckAndSetValue, ListKey.
#include <charconv>
#include <optional>

#include "base/sprintf.h"
#include "consul/client.h"
#include "json/parse.h"
#include "utils/base64.h"

namespace kedo::consul {
namespace {

// The ModifyIndex of a key-value entry; nullopt when it is absent or not an unsigned integer.
std::optional<uint64_t> modifyIndex(const json::Value& entry) {
  const json::Value* index = entry.Find("ModifyIndex");
  if (index == nullptr || !index->IsNumber())
    return std::nullopt;
  std::string_view raw = index->RawNumber();
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The whole number must be consumed: "12.0" or "1e3" stops the parse early, "-1" has no unsigned
  // reading, and a value past 64 bits is out of range. Each gives nullopt, not a partial index.
  if (ec != std::errc() || ptr != raw.data() + raw.size())
    return std::nullopt;
  return n;
}

}  // namespace

// Besides returning the decoded value, this records in readIndex_ the index that writeDocument
// needs, filed under the key without its leading slash. A missing key reads as an empty string,
// not as an error.
Result<std::string> Client::GetValue(const std::string& key) const {
  std::string_view k = key;
  if (!k.empty() && k.front() == '/')
    k.remove_prefix(1);
  // The earlier index goes first, so a failed request or an entry without a usable index leaves
  // nothing stale for a later check-and-set write.
  readIndex_.erase(std::string(k));
  Result<json::Value> doc = getJson("/v1/kv/" + std::string(k), {}, true);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  if (v.IsNull() || (v.IsArray() && v.AsArray().empty())) {
    readIndex_[std::string(k)] = 0;  // missing: a check-and-set write may only create it
    return std::string();
  }
  if (!v.IsArray())
    return UnmarshalError(v, "a key-value list");
  const json::Value& entry = v.AsArray().front();
  if (!entry.IsObject())
    return UnmarshalError(entry, "a key-value pair");
  if (std::optional<uint64_t> index = modifyIndex(entry))
    readIndex_[std::string(k)] = *index;
  const json::Value* value = entry.Find("Value");
  // The text is now the same as for a missing key, but readIndex_ still tells them apart: 0 there,
  // the entry's own index here.
  if (value == nullptr || value->IsNull())
    return std::string();
  if (!value->IsString())
    return UnmarshalError(*value, "a value of bytes");
  return utils::Base64Decode(value->AsString());
}

Result<http::Response> Client::putValue(
    const std::string& key, std::string value,
    std::vector<std::pair<std::string, std::string>> params) const {
  if (!key.empty() && key.front() == '/') {
    return Error(Sprintf("Invalid key. Key must not begin with a '/': %s", key));
  }
  http::Request req = NewRequest("PUT", "/v1/kv/" + key, std::move(params));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::move(value);  // a document is moved into the request, not copied
  Result<http::Response> resp = send(req);
  if (!resp.ok())
    return resp.error();
  // A refused check-and-set also arrives with status 200, so passing this test does not prove that
  // the value was stored; CheckAndSetValue reads that from the body.
  if (resp.value().status != 200)
    return StatusError(resp.value());
  return resp;
}

Error Client::SetValue(const std::string& key, std::string value) const {
  Result<http::Response> resp = putValue(key, std::move(value), {});
  return resp.ok() ? Error() : resp.error();
}

// Consul writes only if the key's ModifyIndex still equals index, and with index 0 only if the key
// does not exist. A lost race is the value false; an Error means the request or its answer failed.
Result<bool> Client::CheckAndSetValue(const std::string& key, std::string value,
                                      uint64_t index) const {
  Result<http::Response> resp = putValue(key, std::move(value), {{"cas", std::to_string(index)}});
  if (!resp.ok())
    return resp.error();
  Result<json::Value> answer = json::Parse(resp.value().body);
  if (!answer.ok() || !answer.value().IsBool())
    return Error(Sprintf("Unexpected answer to a check-and-set write: %q",
                         resp.value().body.substr(0, kShownBodyLimit)));
  return answer.value().AsBool();
}

Error Client::writeDocument(const std::string& key, std::string text) const {
  // Without check-and-set the last writer wins, and readIndex_ is neither consulted nor changed.
  if (!checkAndSet_)
    return SetValue(key, std::move(text));
  auto read = readIndex_.find(key);
  // No entry is not the same as a stored 0, which means the key was read and found missing.
  if (read == readIndex_.end()) {
    return Error(
        Sprintf("document %s was not read before its check-and-set write; nothing was "
                "written",
                key));
  }
  uint64_t index = read->second;
  readIndex_.erase(read);  // the index is spent: a later write must read again
  Result<bool> written = CheckAndSetValue(key, std::move(text), index);
  if (!written.ok())
    return written.error();
  // For example, a document read at index 42 and since changed by another writer to 50 is sent
  // with cas=42, and Consul answers false.
  if (!written.value())
    return Error(Sprintf("document %s changed since it was read; nothing was written", key));
  return Error();
}

Result<std::vector<std::string>> Client::ListKey(const std::string& prefix) const {
  // A leading "/" would make an unclean path that Consul redirects to the same listing, so it
  // is dropped here and the names are cut by what was actually asked for.
  std::string_view p = prefix;
  if (!p.empty() && p.front() == '/')
    p.remove_prefix(1);
  Result<json::Value> doc = getJson("/v1/kv/" + std::string(p), {{"keys", ""}}, true);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<std::string> names;
  if (v.IsNull())
    return names;
  if (!v.IsArray())
    return UnmarshalError(v, "a key list");
  for (const json::Value& item : v.AsArray()) {
    if (!item.IsString())
      return UnmarshalError(item, "a key name");
    std::string_view full = item.AsString();
    // With prefix "app/", the key "app/db/host" becomes "db/host", and a key equal to the prefix
    // becomes an empty name that stays in the list. The size test matters because substr throws
    // when its start is past the end.
    names.emplace_back(full.size() >= p.size() ? full.substr(p.size()) : std::string_view());
  }
  return names;
}

}  // namespace kedo::consul
