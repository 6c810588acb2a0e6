// Random JSON documents with a fixed seed for property tests; render (notation.h) gives their
// JSON text.
#pragma once

#include <random>
#include <string>

#include "json/value.h"

namespace kedo::jsondiff::testing {

// Small documents over small alphabets, so that equal items, moves, ties and every kind change
// are common.
class RandomDocs {
 public:
  explicit RandomDocs(unsigned seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. `n` must be at least 1, so callers check for empty lists before
  // picking an index.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  json::Value scalar() {
    static const char* const kStrings[] = {
        "", "a", "ab", "abc", "abd", "é", "a\"b", "x\ny", "héé", "long enough to be a text diff!"};
    switch (pick(5)) {
      case 0:
        return json::Value::Null();
      case 1:
        return json::Value::Bool(pick(2) == 0);
      case 2:
        // Gives whole numbers from -2 to 4, halved one time in three, so negatives, zero and equal
        // values turn up often.
        return json::Value::Number(static_cast<double>(pick(7) - 2) * (pick(3) == 0 ? 0.5 : 1));
      default:
        // The 10 must match the length of kStrings. Its last entry has exactly 30 bytes.
        return json::Value::String(kStrings[pick(10)]);
    }
  }

  json::Value value(int depth) {
    // At depth 0 or below only scalars are made, which ends the recursion; otherwise half of the
    // picks are scalars.
    int k = depth <= 0 ? 0 : pick(4);
    if (k == 1)
      return array(depth - 1);
    if (k == 2)
      return object(depth - 1);
    return scalar();
  }

  json::Value array(int depth) {
    json::Value::Array items;
    int n = pick(7);
    for (int i = 0; i < n; ++i)
      items.push_back(value(depth));
    return json::Value::MakeArray(std::move(items));
  }

  json::Value object(int depth) {
    static const char* const kKeys[] = {"a", "b", "c", "d", "e", "f"};
    json::Value::Object members;
    int n = pick(5);
    // Keys are drawn with replacement, so one key can be drawn twice.
    for (int i = 0; i < n; ++i)
      members.emplace_back(kKeys[pick(6)], value(depth));
    return json::Value::MakeObject(std::move(members));
  }

  // A copy of `v` with a few random changes.
  json::Value mutate(const json::Value& v, int depth) {
    // One time in six the whole value is replaced by any kind, so even an object root may come
    // back as something else.
    if (pick(6) == 0)
      return value(depth);
    if (v.IsArray()) {
      json::Value::Array items = v.AsArray();
      for (auto& item : items) {
        if (pick(3) == 0)
          item = mutate(item, depth - 1);
      }
      if (!items.empty() && pick(3) == 0)
        items.erase(items.begin() + pick(int(items.size())));
      // The extra 1 lets the new item land after the last one, and keeps the pick valid for an
      // empty array.
      if (pick(3) == 0)
        items.insert(items.begin() + pick(int(items.size()) + 1), value(depth - 1));
      if (items.size() > 1 && pick(4) == 0)
        std::swap(items[0], items[items.size() - 1]);
      return json::Value::MakeArray(std::move(items));
    }
    if (v.IsObject()) {
      json::Value::Object members = v.AsObject();
      for (auto& m : members) {
        if (pick(3) == 0)
          m.second = mutate(m.second, depth - 1);
      }
      if (!members.empty() && pick(4) == 0)
        members.erase(members.begin() + pick(int(members.size())));
      // "g" is not in kKeys, so it is new to any object that object() made.
      if (pick(4) == 0)
        members.emplace_back("g", value(depth - 1));
      return json::Value::MakeObject(std::move(members));
    }
    // The result may equal `v`, either kept as is or drawn again by chance, so callers cannot
    // assume a change.
    return pick(2) == 0 ? scalar() : v;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace kedo::jsondiff::testing
