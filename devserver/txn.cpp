// Transactions of the dev server: decoding the operations, running them on a scratch copy of
// the store, and the agent's answers.
#include "devserver/txn.h"

#include <string_view>

#include "base/base64.h"
#include "devserver/json.h"

namespace kedo::testsupport {
namespace {

// One decoded KV operation.
struct Op {
  // Compared exactly, in lower case: ignoring case applies to member names, not to this value.
  std::string verb;
  std::string key;
  // The decoded bytes, not the base64 text; empty when "Value" is missing or not a string, such as
  // null.
  std::string value;
  // Stays 0 when "Index" is missing, which for "cas" means that the key must not exist yet.
  uint64_t index = 0;
};

void plain(TxnOutcome& out, int status, std::string body) {
  out.status = status;
  out.json = false;
  out.body = std::move(body);
}

// Decodes the operations, or fails with the agent's 400 text.
std::optional<std::vector<Op>> decodeOps(const Json& doc, std::string* why) {
  // One bad operation rejects the whole body, so RunTxn never sees a partly decoded list.
  if (!doc.is_array()) {
    *why = "Failed to parse body: json: cannot unmarshal object into Go value of type api.TxnOps";
    return std::nullopt;
  }
  std::vector<Op> ops;
  for (const Json& item : doc) {
    const Json* kv = FindFold(item, "KV");
    if (kv == nullptr || !kv->is_object()) {
      *why = "Failed to parse body: only KV operations are supported by this server";
      return std::nullopt;
    }
    Op op;
    op.verb = StringMember(*kv, "Verb", /*fold=*/true);
    op.key = StringMember(*kv, "Key", /*fold=*/true);
    if (const Json* v = FindFold(*kv, "Value"); v != nullptr && v->is_string()) {
      Result<std::string> bytes = Base64Decode(v->get<std::string>());
      if (!bytes.ok()) {
        *why = "Failed to parse body: " + bytes.error().message();
        return std::nullopt;
      }
      op.value = std::move(bytes).value();
    }
    if (const Json* i = FindFold(*kv, "Index"); i != nullptr) {
      // A parsed integer may be held as signed or unsigned, so both are accepted when not
      // negative: 5 passes, while -1, 1.5 and null fail.
      if (!i->is_number_unsigned() && !(i->is_number_integer() && i->get<int64_t>() >= 0)) {
        *why =
            "Failed to parse body: json: cannot unmarshal Index into Go struct field of type "
            "uint64";
        return std::nullopt;
      }
      op.index = i->get<uint64_t>();
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

std::string KvEntryJson(const std::string& key, const KvEntry& e, bool withValue) {
  // Base64 text needs no JSON escaping, so plain quotes do: the value "abc" becomes "YWJj". The
  // key can hold any character and goes through QuoteJson.
  std::string value = !withValue || e.value.empty() ? "null" : "\"" + Base64Encode(e.value) + "\"";
  return "{\"LockIndex\":0,\"Key\":" + QuoteJson(key) + ",\"Flags\":0,\"Value\":" + value +
         ",\"CreateIndex\":" + std::to_string(e.createIndex) +
         ",\"ModifyIndex\":" + std::to_string(e.modifyIndex) + "}";
}

// The checks run from the body as a whole to single values, and each returns before the store is
// copied. A 400 or 413 therefore carries plain text and no writes.
TxnOutcome RunTxn(const KvMap& kv, uint64_t next, const std::string& body, size_t maxValueSize) {
  TxnOutcome out;
  std::string err;
  std::optional<Json> doc = ParseJson(body, &err);
  if (!doc) {
    plain(out, 400, "Failed to parse body: " + err);
    return out;
  }
  std::optional<std::vector<Op>> ops = decodeOps(*doc, &err);
  if (!ops) {
    plain(out, 400, err);
    return out;
  }
  // Exactly 128 operations still pass; 129 do not.
  if (ops->size() > kMaxTxnOps) {
    plain(out, 413,
          "Transaction contains too many operations (" + std::to_string(ops->size()) + " > " +
              std::to_string(kMaxTxnOps) + ")");
    return out;
  }
  for (const Op& op : *ops) {
    // Measures the decoded size, whatever the verb.
    if (op.value.size() > maxValueSize) {
      plain(out, 413,
            "Value for key " + QuoteJson(op.key) + " is too large (" +
                std::to_string(op.value.size()) + " > " + std::to_string(maxValueSize) + " bytes)");
      return out;
    }
  }

  // The operations run in order on a copy, so that a later one sees what an earlier one did and
  // a failure leaves the store as it was. Every failure is named, not only the first.
  KvMap scratch = kv;
  // Holds finished JSON text, so a later operation on the same key does not alter an earlier
  // result.
  std::vector<std::string> results;
  std::vector<std::pair<size_t, std::string>> errors;
  for (size_t i = 0; i < ops->size(); ++i) {
    const Op& op = (*ops)[i];
    // Looked up afresh for each operation, so a key set by operation 0 exists for operation 1.
    auto it = scratch.find(op.key);
    const bool exists = it != scratch.end();
    auto fail = [&](std::string what) { errors.emplace_back(i, std::move(what)); };
    auto set = [&] {
      // Creates the entry when the key is missing. An existing one keeps its createIndex, but a
      // key deleted earlier in this transaction counts as new.
      KvEntry& e = scratch[op.key];
      if (!exists)
        e.createIndex = next;
      e.value = op.value;
      // Later operations compare with this new index. With next at 12, a "cas" with index 7 can
      // succeed once; a second one on that key with 7 then finds 12 and fails.
      e.modifyIndex = next;
      out.writes.emplace_back(op.key, op.value);
      results.push_back(KvEntryJson(op.key, e, false));
    };
    // Deleting a missing key is no failure and still records a deletion. Deletions add nothing to
    // the results.
    auto remove = [&] {
      if (exists)
        scratch.erase(it);
      out.writes.emplace_back(op.key, std::nullopt);
    };
    // For the tree verbs an empty key is a valid prefix that matches every entry.
    if (op.key.empty() && op.verb != "get-tree" && op.verb != "delete-tree") {
      fail("missing key name");
    } else if (op.verb == "set") {
      set();
    } else if (op.verb == "cas") {
      // Index 0: only while the key does not exist.
      if (op.index == 0 ? exists : !exists || it->second.modifyIndex != op.index)
        fail("failed to set key " + QuoteJson(op.key) + ", index is stale");
      else
        set();
    } else if (op.verb == "get") {
      if (!exists)
        fail("key " + QuoteJson(op.key) + " doesn't exist");
      else
        results.push_back(KvEntryJson(op.key, it->second));
    } else if (op.verb == "get-or-empty") {
      // A missing key adds neither a result nor an error, unlike "get", where it fails the
      // transaction.
      if (exists)
        results.push_back(KvEntryJson(op.key, it->second));
    } else if (op.verb == "get-tree") {
      // The map is sorted, so keys sharing a prefix are neighbours: for "a/" among "a", "a/x",
      // "a/y" and "b", the loop starts at "a/x" and stops at "b".
      for (auto t = scratch.lower_bound(op.key);
           t != scratch.end() && t->first.compare(0, op.key.size(), op.key) == 0; ++t)
        results.push_back(KvEntryJson(t->first, t->second));
    } else if (op.verb == "check-index") {
      if (!exists)
        fail("key " + QuoteJson(op.key) + " doesn't exist");
      else if (it->second.modifyIndex != op.index)
        fail("current modify index " + std::to_string(it->second.modifyIndex) +
             " does not match expected " + std::to_string(op.index));
      else
        results.push_back(KvEntryJson(op.key, it->second, false));
    } else if (op.verb == "check-not-exists") {
      if (exists)
        fail("key " + QuoteJson(op.key) + " exists");
    } else if (op.verb == "delete") {
      remove();
    } else if (op.verb == "delete-cas") {
      // A missing key passes whatever the index, so only an existing entry with another index
      // fails.
      if (exists && it->second.modifyIndex != op.index)
        fail("failed to delete key " + QuoteJson(op.key) + ", index is stale");
      else
        remove();
    } else if (op.verb == "delete-tree") {
      for (auto t = scratch.lower_bound(op.key);
           t != scratch.end() && t->first.compare(0, op.key.size(), op.key) == 0;) {
        // The key is copied out before erase destroys the entry; erase then returns the next one,
        // which is why the loop header has no increment. Each removed key gets its own deletion in
        // the writes.
        out.writes.emplace_back(t->first, std::nullopt);
        t = scratch.erase(t);
      }
    } else {
      fail("unknown KV verb " + QuoteJson(op.verb));
    }
  }
  // Operations that succeeded have already recorded writes, so these must be cleared for the
  // caller to apply nothing.
  if (!errors.empty()) {
    out.writes.clear();
    out.status = 409;
    out.body = "{\"Results\":null,\"Errors\":[";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0)
        out.body += ',';
      // OpIndex is the operation's position in the request, counted from 0.
      out.body += "{\"OpIndex\":" + std::to_string(errors[i].first) +
                  ",\"What\":" + QuoteJson(errors[i].second) + "}";
    }
    out.body += "]}";
    return out;
  }
  out.body = "{\"Results\":";
  if (results.empty()) {
    out.body += "null";
  } else {
    out.body += '[';
    // Results do not line up with operations by position: "get-tree" may add several, a deletion
    // or "check-not-exists" none.
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0)
        out.body += ',';
      out.body += "{\"KV\":" + results[i] + "}";
    }
    out.body += ']';
  }
  out.body += ",\"Errors\":null}";
  return out;
}

}  // namespace kedo::testsupport
