// MemoryBudget: reservations against one limit, with a queue for those that wait.
#include "http/budget.h"

#include <algorithm>

namespace kedo::http {

void GrowAnswerBody(std::string& body, size_t adding, size_t room) {
  const size_t after = body.size() + adding;
  // With room 1000 and 200 bytes held at capacity 200, adding 100 passes 250 and reserves all
  // 1000; adding 20 leaves growth to the string.
  if (room != 0 && after > body.capacity() && after > room / 4 && after <= room)
    body.reserve(room);
}

MemoryBudget::MemoryBudget(size_t limit, size_t holders, Observer observer)
    : limit_(limit),
      observer_(std::move(observer)),
      held_(holders, 0),
      admitted_(holders, 0),
      waits_(holders, 0) {}

bool MemoryBudget::fits(size_t bytes) const {
  // Set can push reserved_ above limit_; the min then makes the space left 0 instead of letting
  // the subtraction wrap.
  return limit_ == 0 || reserved_ == 0 || bytes <= limit_ - std::min(limit_, reserved_);
}

void MemoryBudget::changed() {
  if (observer_)
    observer_(reserved_, queue_.size());
}

void MemoryBudget::grant(size_t who, size_t bytes) {
  admitted_[who] = 1;
  // Both callers pass at least held_[who], so this difference cannot wrap.
  reserved_ += bytes - held_[who];
  held_[who] = bytes;
}

bool MemoryBudget::Acquire(size_t who, size_t bytes) {
  // A repeated ask while waiting is ignored: the size queued first stands.
  if (waits_[who] != 0)
    return false;
  if (bytes <= held_[who])
    return true;
  if (admitted_[who] != 0 || (queue_.empty() && fits(bytes))) {
    grant(who, bytes);
    changed();
    return true;
  }
  waits_[who] = 1;
  queue_.push_back({who, bytes});
  changed();
  return false;
}

// Freed bytes let nobody in by themselves; waiters move only through NextGranted or ForceNext.
void MemoryBudget::Set(size_t who, size_t bytes) {
  if (held_[who] == bytes)
    return;
  reserved_ = reserved_ - held_[who] + bytes;
  held_[who] = bytes;
  changed();
}

void MemoryBudget::Drop(size_t who) {
  if (waits_[who] == 0 && held_[who] == 0)
    return;
  if (waits_[who] != 0) {
    waits_[who] = 0;
    // waits_ and queue_ change together, so the search finds an entry.
    queue_.erase(
        std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.who == who; }));
  }
  reserved_ -= held_[who];
  held_[who] = 0;
  changed();
}

std::optional<size_t> MemoryBudget::NextGranted() {
  if (queue_.empty() || !fits(queue_.front().bytes))
    return std::nullopt;
  return ForceNext();
}

std::optional<size_t> MemoryBudget::ForceNext() {
  if (queue_.empty())
    return std::nullopt;
  Waiter w = queue_.front();
  queue_.pop_front();
  waits_[w.who] = 0;
  // Set may have raised the holding meanwhile: asked 40, holds 60, keeps 60.
  grant(w.who, std::max(w.bytes, held_[w.who]));
  changed();
  return w.who;
}

}  // namespace kedo::http
