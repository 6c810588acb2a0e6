// SetDocuments: several documents written in one Consul transaction, with their versions kept
// first and an answer that went missing judged by reading the keys back.
#include <charconv>
#include <map>

#include "base/base64.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "consul/client.h"
#include "consul/entry.h"
#include "http/url.h"
#include "json/encode.h"
#include "json/parse.h"

namespace kedo::consul {
namespace {

// Whether `key`, written as a JSON string, reads back as the same bytes: Consul decodes the
// transaction as JSON, in which a byte that is not UTF-8 becomes U+FFFD, another key.
bool survivesJson(const std::string& key) {
  Result<json::Value> back = json::Parse(json::QuoteString(key));
  return back.ok() && back.value().IsString() && back.value().AsString() == key;
}

// The body of the transaction: one check-and-set operation per write.
std::string txnBody(const std::vector<DocumentWrite>& writes) {
  json::Writer w;
  w.BeginArray();
  for (const DocumentWrite& d : writes) {
    w.BeginObject();
    w.Key("KV");
    w.BeginObject();
    w.Key("Verb");
    w.String("cas");
    w.Key("Key");
    w.String(d.key);
    w.Key("Value");
    w.String(Base64Encode(d.text));
    w.Key("Flags");
    w.Uint(0);
    w.Key("Index");
    w.Uint(d.index);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// The operations a rollback answer (409) names; nullopt when the body is not Consul's.
std::optional<std::vector<TxnError>> rolledBackOps(const std::string& body, size_t ops) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc.ok() || !doc.value().IsObject())
    return std::nullopt;
  const json::Value* errors = doc.value().Find("Errors");
  if (errors == nullptr || !errors->IsArray())
    return std::nullopt;
  std::vector<TxnError> out;
  for (const json::Value& e : errors->AsArray()) {
    const json::Value* op = e.IsObject() ? e.Find("OpIndex") : nullptr;
    const json::Value* what = e.IsObject() ? e.Find("What") : nullptr;
    if (op == nullptr || !op->IsNumber() || what == nullptr || !what->IsString())
      return std::nullopt;
    std::string_view raw = op->RawNumber();
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (ec != std::errc() || end != raw.data() + raw.size() || n >= ops)
      return std::nullopt;
    out.push_back({static_cast<size_t>(n), std::string(what->AsString())});
  }
  return out;
}

// Whether a 200 answer is Consul's to a transaction that was applied.
bool appliedAnswer(const std::string& body) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc.ok() || !doc.value().IsObject())
    return false;
  const json::Value* results = doc.value().Find("Results");
  const json::Value* errors = doc.value().Find("Errors");
  return results != nullptr && (results->IsArray() || results->IsNull()) &&
         (errors == nullptr || errors->IsNull());
}

}  // namespace

SetDocumentsResult Client::SetDocuments(const std::string& prefix,
                                        std::vector<DocumentWrite> writes) const {
  SetDocumentsResult result;
  result.versions.assign(writes.size(), "");
  for (const DocumentWrite& d : writes) {
    if (!survivesJson(d.key)) {
      result.err = Error(Sprintf(
          "the key %q is not UTF-8, which a transaction cannot carry; nothing was written", d.key));
      return result;
    }
  }
  // The replaced values are kept before the write, so that no change reaches Consul without its
  // version; a change whose version cannot be kept is not made.
  std::vector<std::optional<cache::StoredVersion>> stored(writes.size());
  auto dropVersions = [&] {
    for (const std::optional<cache::StoredVersion>& v : stored) {
      if (v)
        (void)Cache().RemoveVersion(*v);
    }
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!writes[i].replaced)
      continue;
    Result<cache::StoredVersion> kept = Cache().SetValue(writes[i].key, *writes[i].replaced);
    if (!kept.ok()) {
      dropVersions();
      result.err = Error(Sprintf(
          "the version of %s could not be stored, so nothing was written: %s (make the version "
          "cache writable, or set KEDO_CACHE to a writable directory)",
          writes[i].key, kept.error()));
      return result;
    }
    stored[i] = kept.value();
  }

  http::Request req = NewRequest("PUT", "/v1/txn");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = txnBody(writes);
  // A transaction is never sent on to where a redirect points: a front that redirects it
  // stored nothing, and the documents and the token are for this Consul only.
  http::SendOptions how;
  how.followRedirects = false;
  bool sent = false;
  Result<http::Response> resp = send(req, how, &sent);
  req.body = std::string();
  Error cause;
  if (!resp.ok()) {
    // A request that never left cannot have been applied; one that did may have been, with its
    // answer lost on the way back.
    cause = resp.error();
    result.outcome = sent ? WriteOutcome::kUnknown : WriteOutcome::kNotWritten;
  } else {
    const http::Response& answer = resp.value();
    std::optional<std::vector<TxnError>> ops;
    if (answer.status == 409)
      ops = rolledBackOps(answer.body, writes.size());
    if (answer.status == 200 && appliedAnswer(answer.body)) {
      result.outcome = WriteOutcome::kWritten;
    } else if (answer.status == 200) {
      // A 200 that is not Consul's answer to a transaction came from something before it.
      cause = Error(Sprintf("Unexpected answer to a transaction: %q",
                            answer.body.substr(0, kShownBodyLimit)));
      result.outcome = WriteOutcome::kUnknown;
    } else if (answer.status >= 300 && answer.status < 400) {
      std::string location = answer.Header("Location");
      std::string where =
          location.empty() ? "" : " (Location " + ShowForeign(http::RedactURL(location), 0) + ")";
      cause = Error(
          Sprintf("Consul answered %s to the transaction%s", http::StatusText(answer), where));
    } else if (ops) {
      std::string whats;
      for (const TxnError& e : *ops)
        whats += (whats.empty() ? "" : "; ") + ShowForeign(e.what, kShownBodyLimit);
      cause = Error(Sprintf("Consul rolled the transaction back: %s", whats));
      result.rolledBack = std::move(*ops);
    } else {
      cause = StatusError(answer);
      result.tooLarge = answer.status == 413;
      if (!refusesWrite(answer.status))
        result.outcome = WriteOutcome::kUnknown;
    }
  }

  if (result.outcome == WriteOutcome::kUnknown) {
    // A default read may be answered by a follower that has not seen the transaction yet; a
    // consistent one asks the leader. The connection that lost the answer may still be in an
    // unknown state, so the read takes a new one.
    http::SendOptions fresh;
    fresh.freshConnection = true;
    Result<std::vector<TreeEntry>> seen = readTree(prefix, {{"consistent", ""}}, fresh);
    if (!seen.ok()) {
      cause = Error(Sprintf("%s; reading the keys back failed: %s", cause, seen.error()));
    } else {
      std::map<std::string_view, const TreeEntry*> now;
      for (const TreeEntry& e : seen.value())
        now.emplace(e.key, &e);
      size_t asSent = 0, asBefore = 0;
      for (const DocumentWrite& d : writes) {
        auto found = now.find(d.key);
        const TreeEntry* e = found == now.end() ? nullptr : found->second;
        // Consul raises the ModifyIndex on every write, even of the same bytes.
        if (d.replaced ? e != nullptr && e->modifyIndex == d.index : e == nullptr)
          ++asBefore;
        else if (e != nullptr && e->value == d.text)
          ++asSent;
      }
      if (asBefore == writes.size()) {
        result.outcome = WriteOutcome::kNotWritten;
        cause = Error(Sprintf(
            "%s; the answer was lost and reading the keys back shows the old values", cause));
      } else if (asSent == writes.size()) {
        result.outcome = WriteOutcome::kWrittenAnswerLost;
      } else {
        cause = Error(
            Sprintf("%s; reading the keys back shows %d of %d documents as sent and %d as before",
                    cause, static_cast<int64_t>(asSent), static_cast<int64_t>(writes.size()),
                    static_cast<int64_t>(asBefore)));
      }
    }
  }

  switch (result.outcome) {
    case WriteOutcome::kNotWritten:
      // Nothing was replaced, so there is nothing to keep.
      dropVersions();
      result.err = Error(Sprintf("%s; nothing was written", cause));
      return result;
    case WriteOutcome::kUnknown:
      // Consul may hold the new values: the replaced ones are the way back.
      result.err = cause;
      break;
    case WriteOutcome::kWritten:
    case WriteOutcome::kWrittenAnswerLost:
      for (const std::optional<cache::StoredVersion>& v : stored) {
        if (v)
          Cache().Prune(*v);
      }
      break;
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (stored[i])
      result.versions[i] = stored[i]->Time;
  }
  return result;
}

}  // namespace kedo::consul
