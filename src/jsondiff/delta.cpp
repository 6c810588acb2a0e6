// Similarity scores of the delta kinds.
#include "jsondiff/delta.h"

#include <bit>

#include "jsondiff/lcs.h"

namespace kedo::jsondiff {

namespace {

// Remembers a computed similarity. Concurrent callers compute the same value, and the bits are
// stored atomically before the flag is raised, so readers never see a torn value.
void remember(std::atomic<bool>& done, std::atomic<uint64_t>& bits, double value) {
  bits.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed);
  done.store(true, std::memory_order_release);
}

}  // namespace

const DeltaList* Delta::children() const {
  if (kind_ == Kind::kObject)
    return &static_cast<const Object*>(this)->Deltas;
  if (kind_ == Kind::kArray)
    return &static_cast<const Array*>(this)->Deltas;
  return nullptr;
}

double Delta::Similarity() const {
  if (similarityDone_.load(std::memory_order_acquire)) {
    return std::bit_cast<double>(similarityBits_.load(std::memory_order_relaxed));
  }
  if (children() == nullptr) {
    remember(similarityDone_, similarityBits_, leafSimilarity());
    return std::bit_cast<double>(similarityBits_.load(std::memory_order_relaxed));
  }
  // Object and Array deltas average their children. Trees may be thousands of levels deep, so
  // the children are scored bottom-up with an explicit stack instead of recursion.
  struct Frame {
    const Delta* delta;
    size_t next;
  };
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const DeltaList& kids = *top.delta->children();
    const Delta* descend = nullptr;
    while (top.next < kids.size()) {
      const Delta* child = kids[top.next].get();
      if (child->similarityDone_.load(std::memory_order_acquire)) {
        ++top.next;
      } else if (child->children() == nullptr) {
        remember(child->similarityDone_, child->similarityBits_, child->leafSimilarity());
        ++top.next;
      } else {
        descend = child;
        break;
      }
    }
    if (descend != nullptr) {
      stack.push_back({descend, 0});
      continue;
    }
    remember(top.delta->similarityDone_, top.delta->similarityBits_, deltasSimilarity(kids));
    stack.pop_back();
  }
  return std::bit_cast<double>(similarityBits_.load(std::memory_order_relaxed));
}

double Modified::leafSimilarity() const {
  return modifiedSimilarity(OldValue, NewValue);
}

double modifiedSimilarity(const json::Value& oldValue, const json::Value& newValue) {
  if (oldValue.kind() != newValue.kind())
    return 0.3;
  if (oldValue.IsString()) {
    return 0.6 + 0.4 * stringSimilarity(oldValue.AsString(), newValue.AsString());
  }
  if (oldValue.IsNumber()) {
    double r = oldValue.AsDouble() / newValue.AsDouble();
    if (r > 1)
      r = 1 / r;
    return 0.6 + 0.4 * r;
  }
  // Booleans (and any other pair of one kind, which the comparison never reports as Modified).
  return 0.6;
}

double Moved::leafSimilarity() const {
  double r = static_cast<double>(PrePos.index()) / static_cast<double>(PostPos.index());
  if (r > 1)
    r = 1 / r;
  return 0.6 + 0.4 * r;
}

double deltasSimilarity(const DeltaList& deltas) {
  double sum = 0;
  for (const auto& d : deltas)
    sum += d->Similarity();
  return sum / static_cast<double>(deltas.size());
}

double stringSimilarity(std::string_view a, std::string_view b) {
  std::vector<uint32_t> x = codePointList(a);
  std::vector<uint32_t> y = codePointList(b);
  double l = static_cast<double>(lcsLength(x, y));
  return (l / static_cast<double>(a.size())) * (l / static_cast<double>(b.size()));
}

}  // namespace kedo::jsondiff
