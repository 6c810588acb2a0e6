// Watcher: the loop of blocking reads, its pacing and retries, and the changes between answers.
#include "consul/watch.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/sprintf.h"

namespace kedo::consul {

using Clock = std::chrono::steady_clock;

Watcher::Watcher(WatchReader read, WatchOptions options)
    : read_(std::move(read)), options_(std::move(options)) {
  if (!options_.now)
    options_.now = [] { return Clock::now(); };
  if (!options_.sleep)
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Watcher Watcher::Of(const Client& client, std::string key, bool recurse, WatchOptions options) {
  const std::chrono::milliseconds wait = options.wait;
  return Watcher([&client, key = std::move(key), recurse,
                  wait](uint64_t index) { return client.WatchRead(key, recurse, index, wait); },
                 std::move(options));
}

Result<KvSnapshot> Watcher::First() {
  Result<KvSnapshot> first = read(0);
  if (first.ok())
    take(first.value().index);
  return first;
}

Result<KvSnapshot> Watcher::read(uint64_t index) {
  // Reads start at least minInterval apart. A read that waited for a change started long ago,
  // so this holds back only reads that follow answers that came at once.
  if (lastStart_) {
    auto since = options_.now() - *lastStart_;
    if (since < options_.minInterval)
      options_.sleep(std::chrono::ceil<std::chrono::milliseconds>(options_.minInterval - since));
  }
  lastStart_ = options_.now();
  return read_(index);
}

void Watcher::take(uint64_t answered) {
  // Consul's index is never 0; a 0 would make every later read return at once.
  answered = std::max<uint64_t>(answered, 1);
  // An index that went backwards belongs to a store that was restored or replaced: waiting from
  // the old one would miss every change until the new index caught up with it.
  index_ = answered < index_ ? 0 : answered;
}

namespace {

std::string showPause(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0)
    return Sprintf("%d s", pause.count() / 1000);
  return Sprintf("%d ms", pause.count());
}

}  // namespace

KvSnapshot Watcher::Next() {
  std::chrono::milliseconds pause = options_.firstPause;
  bool failed = false;
  for (;;) {
    Result<KvSnapshot> next = read(index_);
    if (next.ok()) {
      if (failed && options_.notice) {
        options_.notice(Sprintf("Watch of %s: Consul answers again; going on from index %d",
                                options_.what, index_));
      }
      take(next.value().index);
      return std::move(next).value();
    }
    // A watch outlives restarts of Consul and lost connections: it never gives up by itself.
    if (options_.notice) {
      options_.notice(Sprintf("Watch of %s: %s; trying again in %s", options_.what, next.error(),
                              showPause(pause)));
    }
    failed = true;
    options_.sleep(pause);
    pause = std::min(pause * 2, options_.maxPause);
  }
}

std::vector<KvChange> Changes(const KvSnapshot& before, const KvSnapshot& after) {
  std::vector<KvChange> out;
  auto b = before.entries.begin();
  auto a = after.entries.begin();
  while (b != before.entries.end() || a != after.entries.end()) {
    if (a == after.entries.end() || (b != before.entries.end() && b->first < a->first)) {
      out.push_back({b->first, b->second.value, std::nullopt, after.index});
      ++b;
    } else if (b == before.entries.end() || a->first < b->first) {
      out.push_back({a->first, std::nullopt, a->second.value, a->second.modifyIndex});
      ++a;
    } else {
      if (a->second.value != b->second.value)
        out.push_back({a->first, b->second.value, a->second.value, a->second.modifyIndex});
      ++a;
      ++b;
    }
  }
  return out;
}

}  // namespace kedo::consul
