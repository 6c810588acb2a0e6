// Key-value operations: GetValue, SetValue, CheckAndSetValue, ListKey, GetTree.
#include <charconv>
#include <optional>

#include "base/base64.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "consul/client.h"
#include "consul/entry.h"
#include "http/url.h"
#include "json/parse.h"

namespace kedo::consul {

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

Result<std::string> entryValue(const json::Value& entry) {
  const json::Value* value = entry.Find("Value");
  if (value == nullptr || value->IsNull())
    return std::string();
  if (!value->IsString())
    return UnmarshalError(*value, "a value of bytes");
  return Base64Decode(value->AsString());
}

bool refusesWrite(long status) {
  return (status >= 400 && status < 500) || status == 500;
}

namespace {

// The entry of a key read, inside `v`: nullptr for a missing key (a 404 or an empty list).
Result<const json::Value*> firstEntry(const json::Value& v) {
  if (v.IsNull() || (v.IsArray() && v.AsArray().empty()))
    return static_cast<const json::Value*>(nullptr);
  if (!v.IsArray())
    return UnmarshalError(v, "a key-value list");
  const json::Value& entry = v.AsArray().front();
  if (!entry.IsObject())
    return UnmarshalError(entry, "a key-value pair");
  return &entry;
}

// The answer of a check-and-set write: true when written, false when the key had changed.
Result<bool> casAnswer(const http::Response& resp) {
  Result<json::Value> answer = json::Parse(resp.body);
  if (!answer.ok() || !answer.value().IsBool())
    return Error(Sprintf("Unexpected answer to a check-and-set write: %q",
                         resp.body.substr(0, kShownBodyLimit)));
  return answer.value().AsBool();
}

// A wait as Consul reads it: whole seconds as "<n>s", anything else in milliseconds.
std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0)
    return Sprintf("%ds", wait.count() / 1000);
  return Sprintf("%dms", wait.count());
}

// The X-Consul-Index of an answer; 0 when absent or not a number, as Consul's own clients read
// it.
uint64_t answerIndex(const http::Response& resp) {
  const std::string text = resp.Header("X-Consul-Index");
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && ptr == text.data() + text.size() ? n : 0;
}

}  // namespace

Result<std::string> Client::GetValue(const std::string& key) const {
  std::string_view k = key;
  if (!k.empty() && k.front() == '/')
    k.remove_prefix(1);
  readIndex_.erase(std::string(k));
  Result<json::Value> doc = getJson("/v1/kv/" + std::string(k), {}, true);
  if (!doc.ok())
    return doc.error();
  Result<const json::Value*> entry = firstEntry(doc.value());
  if (!entry.ok())
    return entry.error();
  if (entry.value() == nullptr) {
    readIndex_[std::string(k)] = 0;  // missing: a check-and-set write may only create it
    return std::string();
  }
  if (std::optional<uint64_t> index = modifyIndex(*entry.value()))
    readIndex_[std::string(k)] = *index;
  return entryValue(*entry.value());
}

Result<std::optional<Client::Stored>> Client::readBack(const std::string& key) const {
  // A default read may be answered by a follower that has not seen the write yet, or during a
  // leader election by the old leader; a consistent one asks the leader. The connection that
  // lost the answer may still be in an unknown state, so the read takes a new one.
  http::SendOptions how;
  how.freshConnection = true;
  Result<json::Value> doc = getJson("/v1/kv/" + key, {{"consistent", ""}}, true, how);
  if (!doc.ok())
    return doc.error();
  Result<const json::Value*> entry = firstEntry(doc.value());
  if (!entry.ok())
    return entry.error();
  if (entry.value() == nullptr)
    return std::optional<Stored>();
  Result<std::string> value = entryValue(*entry.value());
  if (!value.ok())
    return value.error();
  return std::optional<Stored>(Stored{std::move(value).value(), modifyIndex(*entry.value())});
}

Client::Put Client::putValue(const std::string& key, std::string value,
                             std::vector<std::pair<std::string, std::string>> params) const {
  if (!key.empty() && key.front() == '/') {
    return {Error(Sprintf("Invalid key. Key must not begin with a '/': %s", key)),
            WriteOutcome::kNotWritten, std::move(value)};
  }
  http::Request req = NewRequest("PUT", "/v1/kv/" + key, std::move(params));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::move(value);  // a document is moved into the request, not copied
  // A write is never sent on to where a redirect points: a front that redirects it stored
  // nothing, and the value and the token are for this Consul only.
  http::SendOptions how;
  how.followRedirects = false;
  bool sent = false;
  Result<http::Response> resp = send(req, how, &sent);
  if (!resp.ok()) {
    // A request that never left cannot have been stored; one that did may have been, with its
    // answer lost on the way back.
    return {resp.error(), sent ? WriteOutcome::kUnknown : WriteOutcome::kNotWritten,
            std::move(req.body)};
  }
  const http::Response& answer = resp.value();
  if (answer.status == 200)
    return {std::move(resp), WriteOutcome::kWritten, std::move(req.body)};
  if (answer.status >= 300 && answer.status < 400) {
    std::string location = answer.Header("Location");
    std::string where =
        location.empty() ? "" : " (Location " + ShowForeign(http::RedactURL(location), 0) + ")";
    return {Error(Sprintf("Consul answered %s to the write of %s%s; nothing was written",
                          http::StatusText(answer), key, where)),
            WriteOutcome::kNotWritten, std::move(req.body)};
  }
  return {StatusError(answer),
          refusesWrite(answer.status) ? WriteOutcome::kNotWritten : WriteOutcome::kUnknown,
          std::move(req.body)};
}

Error Client::SetValue(const std::string& key, std::string value) const {
  Put put = putValue(key, std::move(value), {});
  return put.resp.ok() ? Error() : put.resp.error();
}

Result<bool> Client::CheckAndSetValue(const std::string& key, std::string value,
                                      uint64_t index) const {
  Put put = putValue(key, std::move(value), {{"cas", std::to_string(index)}});
  if (!put.resp.ok())
    return put.resp.error();
  return casAnswer(put.resp.value());
}

Client::Put Client::writeDocument(const std::string& key, std::string text) const {
  if (!checkAndSet_)
    return putValue(key, std::move(text), {});
  auto read = readIndex_.find(key);
  if (read == readIndex_.end()) {
    return {Error(Sprintf("document %s was not read before its check-and-set write; nothing was "
                          "written",
                          key)),
            WriteOutcome::kNotWritten, std::move(text)};
  }
  uint64_t index = read->second;
  readIndex_.erase(read);  // the index is spent: a later write must read again
  Put put = putValue(key, std::move(text), {{"cas", std::to_string(index)}});
  if (!put.resp.ok())
    return put;
  Result<bool> written = casAnswer(put.resp.value());
  if (!written.ok()) {
    // A 200 that is not Consul's answer to a check-and-set came from something before it.
    return {written.error(), WriteOutcome::kUnknown, std::move(put.value)};
  }
  if (!written.value()) {
    return {Error(Sprintf("document %s changed since it was read; nothing was written", key)),
            WriteOutcome::kNotWritten, std::move(put.value)};
  }
  return put;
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

Result<std::vector<TreeEntry>> Client::readTree(
    const std::string& prefix, std::vector<std::pair<std::string, std::string>> params,
    const http::SendOptions& how) const {
  std::string_view p = prefix;
  if (!p.empty() && p.front() == '/')
    p.remove_prefix(1);
  params.emplace_back("recurse", "");
  Result<json::Value> doc = getJson("/v1/kv/" + std::string(p), std::move(params), true, how);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<TreeEntry> entries;
  if (v.IsNull())
    return entries;
  if (!v.IsArray())
    return UnmarshalError(v, "a key-value list");
  entries.reserve(v.AsArray().size());
  for (const json::Value& item : v.AsArray()) {
    if (!item.IsObject())
      return UnmarshalError(item, "a key-value pair");
    const json::Value* key = item.Find("Key");
    if (key == nullptr || !key->IsString())
      return UnmarshalError(key == nullptr ? item : *key, "a key name");
    Result<std::string> value = entryValue(item);
    if (!value.ok())
      return value.error();
    entries.push_back(
        {std::string(key->AsString()), std::move(value).value(), modifyIndex(item).value_or(0)});
  }
  return entries;
}

Result<std::vector<TreeEntry>> Client::GetTree(const std::string& prefix) const {
  return readTree(prefix, {}, {});
}

Result<KvSnapshot> Client::WatchRead(const std::string& key, bool recurse, uint64_t index,
                                     std::chrono::milliseconds wait) const {
  if (tlsError_)
    return tlsError_;
  std::string_view k = key;
  if (!k.empty() && k.front() == '/')
    k.remove_prefix(1);
  std::vector<std::pair<std::string, std::string>> params;
  if (recurse)
    params.emplace_back("recurse", "");
  http::SendOptions how;
  if (index > 0) {
    params.emplace_back("index", std::to_string(index));
    params.emplace_back("wait", waitText(wait));
    // Consul holds the answer for up to the wait and its jitter before it starts to send it.
    how.timeout = BlockingReadLimit(wait, timeout_);
  }
  http::Request req = NewRequest("GET", "/v1/kv/" + std::string(k), std::move(params));
  checkKeyOnce(req);
  Result<http::Response> resp = std::move(http_->Send(req, how).result);
  if (!resp.ok())
    return resp.error();
  noteFiltered(resp.value());
  KvSnapshot out;
  out.index = answerIndex(resp.value());
  if (resp.value().status == 404)
    return out;
  if (resp.value().status != 200)
    return StatusError(resp.value());
  Result<json::Value> doc = json::Parse(resp.value().body);
  if (!doc.ok())
    return doc.error();
  if (!doc.value().IsArray())
    return UnmarshalError(doc.value(), "a key-value list");
  for (const json::Value& entry : doc.value().AsArray()) {
    if (!entry.IsObject())
      return UnmarshalError(entry, "a key-value pair");
    const json::Value* name = entry.Find("Key");
    if (name == nullptr || !name->IsString())
      return Error("a key-value pair without its key");
    Result<std::string> value = entryValue(entry);
    if (!value.ok())
      return value.error();
    out.entries[std::string(name->AsString())] =
        KvEntry{std::move(value).value(), modifyIndex(entry).value_or(0)};
  }
  return out;
}

}  // namespace kedo::consul
