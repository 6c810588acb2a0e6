// MemoryBudget: how many bytes the answers of one fan-out, and the request bodies its chains
// make of them, may hold at once. Only the fan-out, the answer parser and their tests include
// this header.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kedo::http {

// Set aside beside an answer that its chain may turn into the body of its next request, so that
// an edit that makes the document a little longer (one more server) fits in the answer's own
// buffer instead of needing a copy of it.
inline constexpr size_t kEditRoom = size_t{64} << 10;

// Makes room in `body`, the body of an answer so far, for `adding` more bytes, where the body
// has `room` reserved for it (0: nothing reserved). Known lengths are reserved whole when the
// head arrives; a body of unknown length grows as a string does while it is small, and goes
// straight to `room` once it passes a quarter of it: a copy made while growing then never holds
// more than the reservation, and a small answer never maps the whole of it.
void GrowAnswerBody(std::string& body, size_t adding, size_t room);

// Reservations of numbered holders (the chains of a fan-out) against one limit. A holder that
// holds nothing and was never let in asks with Acquire and, when there is no room, waits in a
// queue; one that was let in once is never made to wait again, so that every holder can finish
// and give its bytes back. When nothing at all is reserved, the first in line is let in whatever
// it asks for, so a reservation larger than the whole limit goes alone instead of never. Not
// thread-safe: the fan-out's loop is its only user.
class MemoryBudget {
 public:
  // Told of every change: the bytes reserved, and how many holders wait.
  using Observer = std::function<void(size_t reserved, size_t waiting)>;

  // `limit` 0: no limit (everything is let in at once).
  MemoryBudget(size_t limit, size_t holders, Observer observer = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Makes `who` hold at least `bytes`. Returns true when it does; false when it must wait (it
  // held nothing and was never let in, and the bytes do not fit or others wait before it): it is
  // then at the end of the queue, and NextGranted lets it in later.
  bool Acquire(size_t who, size_t bytes);
  // Makes `who` hold exactly `bytes` at once, above the limit if need be: for bytes that exist
  // already, or to give some back. 0 gives everything back.
  void Set(size_t who, size_t bytes);
  // `who` is done: it holds nothing and no longer waits.
  void Drop(size_t who);
  // The first in line, when what it asked for now fits (or nothing is reserved): it holds that
  // and leaves the queue. Nothing when the queue is empty or its first does not fit; nobody
  // passes the one before it, so a large reservation is not put off for ever by small ones.
  std::optional<size_t> NextGranted();
  // The first in line, let in whether or not it fits: for when nothing else can move.
  std::optional<size_t> ForceNext();

  size_t limit() const { return limit_; }
  size_t reserved() const { return reserved_; }
  size_t held(size_t who) const { return held_[who]; }
  size_t waiting() const { return queue_.size(); }
  bool isWaiting(size_t who) const { return waits_[who] != 0; }

 private:
  bool fits(size_t bytes) const;
  void grant(size_t who, size_t bytes);
  void changed();

  const size_t limit_;
  Observer observer_;
  size_t reserved_ = 0;
  std::vector<size_t> held_;
  std::vector<char> admitted_;  // let in once
  std::vector<char> waits_;
  struct Waiter {
    size_t who;
    size_t bytes;
  };
  std::deque<Waiter> queue_;
};

}  // namespace kedo::http
