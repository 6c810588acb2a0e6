// Watcher: follows a key, or every key under a prefix, through Consul's blocking reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "consul/client.h"

namespace kedo::consul {

// The wait of a blocking read when none is given, and the longest one Consul serves.
inline constexpr std::chrono::milliseconds kDefaultWatchWait = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kMaxWatchWait = std::chrono::minutes(10);

struct WatchOptions {
  // How long one blocking read may wait for a change (Consul's `wait`).
  std::chrono::milliseconds wait = kDefaultWatchWait;
  // The least time between the starts of two reads, so that reads that come back at once (a
  // wake-up without a change, an index that went backwards) never make a busy loop.
  std::chrono::milliseconds minInterval{1000};
  // The pause after a failed read; it doubles with each failure in a row, up to maxPause.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{30000};
  // What is watched, as the messages name it.
  std::string what;
  // Told of each failed read with the pause before the next one, and of the first answer after
  // failures. Unset: nobody is told.
  std::function<void(const std::string& message)> notice;
  // The clock and the pause; unset: the steady clock and std::this_thread::sleep_for.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One read of what is watched: blocking from `index` when it is above 0, else at once.
using WatchReader = std::function<Result<KvSnapshot>(uint64_t index)>;

class Watcher {
 public:
  Watcher(WatchReader read, WatchOptions options);
  // A watcher of `key` (with `recurse`, of every key starting with it) through `client`'s
  // WatchRead, which must outlive it.
  static Watcher Of(const Client& client, std::string key, bool recurse, WatchOptions options);

  // The first read, which does not block. Fails as the read fails: whether to go on is the
  // caller's choice.
  Result<KvSnapshot> First();

  // The answer of the next blocking read, waiting from the index of the last answer. It may
  // hold what the last one held: Consul may answer without a change. Consul's index rules are
  // kept: an index of 0 counts as 1, and an index lower than the last one (a restore, a new
  // cluster behind the address) makes the next read start again from 0, a read that does not
  // block. A failed read is told to the notice and tried again after a pause that doubles from
  // firstPause up to maxPause, for ever, from the last index seen; the first answer after
  // failures is told too. Never fails.
  KvSnapshot Next();

  // The index the next read waits from; 0 before First and after a reset.
  uint64_t index() const { return index_; }

 private:
  Result<KvSnapshot> read(uint64_t index);
  // Takes the index of an answer as the one to wait from next.
  void take(uint64_t answered);

  WatchReader read_;
  WatchOptions options_;
  uint64_t index_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
};

// How one key changed between two snapshots.
struct KvChange {
  std::string key;
  std::optional<std::string> before;  // nullopt: the key did not exist
  std::optional<std::string> after;   // nullopt: it does not exist (any more)
  // The key's ModifyIndex after the change; for a deletion, the index of `after`'s snapshot.
  uint64_t index = 0;
};

// Every key whose stored bytes differ between `before` and `after` (created, changed or
// deleted), in key order. A key rewritten with the same bytes is no change.
std::vector<KvChange> Changes(const KvSnapshot& before, const KvSnapshot& after);

}  // namespace kedo::consul
