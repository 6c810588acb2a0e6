// The dev server's key-value entries and its transactions (PUT /v1/txn): the operations of one
// transaction worked out against the store, all or nothing, as the agent's state store does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kedo::testsupport {

// One stored key-value entry.
struct KvEntry {
  std::string value;
  uint64_t createIndex = 0;
  uint64_t modifyIndex = 0;
};
using KvMap = std::map<std::string, KvEntry>;

// The agent's entry object: LockIndex, Key, Flags, Value (base64, or null when empty or when
// `withValue` is false), CreateIndex, ModifyIndex.
std::string KvEntryJson(const std::string& key, const KvEntry& entry, bool withValue = true);

// The agent's limit of operations in one transaction.
inline constexpr size_t kMaxTxnOps = 128;

// What a transaction comes to.
struct TxnOutcome {
  int status = 200;
  std::string body;
  bool json = true;  // the body is JSON (200, 409), else plain text
  // For a 200: the writes to make, in the order of the operations, all at one new index: a key
  // and its new value, or nullopt for a deletion. Empty when the transaction only read.
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;
};

// Works out the transaction `body` (a JSON array of {"KV": {...}} operations) against `kv` at the
// new index `next`, without changing `kv`: verbs set, cas, get, get-tree, check-index,
// check-not-exists, delete, delete-tree and delete-cas; more than kMaxTxnOps operations get 413,
// a value above `maxValueSize` 413, a body that does not decode 400, and failed operations 409
// with every failure named (nothing is applied then). Member names are matched ignoring case, as
// the agent's decoder does.
TxnOutcome RunTxn(const KvMap& kv, uint64_t next, const std::string& body, size_t maxValueSize);

}  // namespace kedo::testsupport
