// Value construction, lookup and deep equality.
#include "json/value.h"

#include <algorithm>
#include <tuple>

#include "base/sprintf.h"

namespace kedo::json {

const Value::Array Value::kEmptyArray;
const Value::Object Value::kEmptyObject;

Value Value::Container(uint8_t rep, void* items) {
  Value v;
  v.b_[0] = rep;
  v.setPtr(items);
  return v;
}

Value::Array& Value::AsArray() {
  if (!ptr())
    setPtr(new Array());
  return *static_cast<Array*>(ptr());
}

Value::Object& Value::AsObject() {
  if (!ptr())
    setPtr(new Object());
  return *static_cast<Object*>(ptr());
}

void Value::Release() {
  const uint8_t rep = b_[0];
  void* const p = ptr();
  b_[0] = kNullRep;
  if (rep == kStringHeap || rep == kNumberHeap) {
    ::operator delete(p);
    return;
  }
  if (!p)
    return;
  // Containers nested inside are unlinked into one flat list and freed there, each with nothing
  // nested left, so the depth of the tree never reaches the C++ stack.
  std::vector<std::pair<uint8_t, void*>> pending;
  auto unlink = [&pending](Value& c) {
    if ((c.b_[0] == kArrayRep || c.b_[0] == kObjectRep) && c.ptr()) {
      pending.emplace_back(c.b_[0], c.ptr());
      c.b_[0] = kNullRep;
    }
  };
  uint8_t r = rep;
  void* q = p;
  for (;;) {
    if (r == kArrayRep) {
      auto* a = static_cast<Array*>(q);
      for (Value& c : *a)
        unlink(c);
      delete a;
    } else {
      auto* o = static_cast<Object*>(q);
      for (Member& m : *o)
        unlink(m.second);
      delete o;
    }
    if (pending.empty())
      break;
    std::tie(r, q) = pending.back();
    pending.pop_back();
  }
}

Value::Value(const Value& other) {
  std::memset(b_, 0, sizeof b_);
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    const uint8_t rep = from->b_[0];
    if (rep < kFirstOwning) {
      std::memcpy(to->b_, from->b_, sizeof b_);  // nothing outside the value to copy
      continue;
    }
    to->b_[0] = rep;
    if (rep == kStringHeap) {
      const auto* s = static_cast<const StringBlock*>(from->ptr());
      size_t bytes = sizeof(StringBlock) + s->size;
      void* copy = ::operator new(bytes);
      std::memcpy(copy, s, bytes);
      to->setPtr(copy);
    } else if (rep == kNumberHeap) {
      const auto* n = static_cast<const NumberBlock*>(from->ptr());
      size_t bytes = sizeof(NumberBlock) + n->size;
      void* copy = ::operator new(bytes);
      std::memcpy(copy, n, bytes);
      to->setPtr(copy);
    } else if (!from->ptr()) {
      to->setPtr(nullptr);
    } else if (rep == kArrayRep) {
      const Array& a = from->AsArray();
      auto* b = new Array(a.size());
      to->setPtr(b);
      for (size_t i = 0; i < a.size(); ++i)
        work.emplace_back(&a[i], &(*b)[i]);
    } else {
      const Object& a = from->AsObject();
      auto* b = new Object();
      to->setPtr(b);
      b->reserve(a.size());
      for (const Member& m : a)
        b->emplace_back(m.first, Value());
      for (size_t i = 0; i < a.size(); ++i)
        work.emplace_back(&a[i].second, &(*b)[i].second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other)
    *this = Value(other);
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.b_[0] = kBoolRep;
  v.b_[1] = b ? 1 : 0;
  return v;
}

Value Value::Number(double d, std::string_view raw) {
  Value v;
  if (raw.size() <= kSmallNumber) {
    v.b_[0] = kNumberSmall;
    v.b_[1] = static_cast<uint8_t>(raw.size());
    if (!raw.empty())
      std::memcpy(v.b_ + 2, raw.data(), raw.size());
    std::memcpy(v.b_ + 8, &d, sizeof d);
    return v;
  }
  auto* n = static_cast<NumberBlock*>(::operator new(sizeof(NumberBlock) + raw.size()));
  n->d = d;
  n->size = raw.size();
  std::memcpy(n->chars(), raw.data(), raw.size());
  v.b_[0] = kNumberHeap;
  v.setPtr(n);
  return v;
}

Value Value::Number(double d) {
  return Number(d, FormatDouble(d));
}

Value Value::String(std::string_view s) {
  Value v;
  if (s.size() <= kSmallString) {
    v.b_[0] = kStringSmall;
    v.b_[1] = static_cast<uint8_t>(s.size());
    if (!s.empty())
      std::memcpy(v.b_ + 2, s.data(), s.size());
    return v;
  }
  auto* block = static_cast<StringBlock*>(::operator new(sizeof(StringBlock) + s.size()));
  block->size = s.size();
  std::memcpy(block->chars(), s.data(), s.size());
  v.b_[0] = kStringHeap;
  v.setPtr(block);
  return v;
}

Value Value::MakeArray(Array items) {
  return Container(kArrayRep, items.empty() ? nullptr : new Array(std::move(items)));
}

Value Value::MakeObject(Object members) {
  auto less = [](const Member& a, const Member& b) {
    // Most keys differ in their first byte: decide that without a call.
    const std::string& x = a.first;
    const std::string& y = b.first;
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    if (members.size() <= 16) {
      // Small objects: a stable insertion sort in place, with no buffer to allocate.
      for (size_t i = 1; i < members.size(); ++i) {
        for (size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
  }
  // Keep the last of each run of equal keys.
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first)
      continue;
    if (out != i)
      members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  return Container(kObjectRep, members.empty() ? nullptr : new Object(std::move(members)));
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject())
    return nullptr;
  const Object& o = AsObject();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == o.end() || it->first != key)
    return nullptr;
  return &it->second;
}

namespace {

bool deepEqualIterative(const Value& a, const Value& b);

// Recursion for ordinary depths; deep subtrees go to the iterative form.
bool deepEqual(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kNumber:
      return a.AsDouble() == b.AsDouble();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
  if (depth > 64)
    return deepEqualIterative(a, b);
  if (a.IsArray()) {
    const auto& x = a.AsArray();
    const auto& y = b.AsArray();
    if (x.size() != y.size())
      return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!deepEqual(x[i], y[i], depth + 1))
        return false;
    }
    return true;
  }
  const auto& x = a.AsObject();
  const auto& y = b.AsObject();
  if (x.size() != y.size())
    return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].first != y[i].first || !deepEqual(x[i].second, y[i].second, depth + 1))
      return false;
  }
  return true;
}

bool deepEqualIterative(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind())
      return false;
    if (x->IsArray()) {
      const auto& p = x->AsArray();
      const auto& q = y->AsArray();
      if (p.size() != q.size())
        return false;
      for (size_t i = 0; i < p.size(); ++i)
        work.emplace_back(&p[i], &q[i]);
    } else if (x->IsObject()) {
      const auto& p = x->AsObject();
      const auto& q = y->AsObject();
      if (p.size() != q.size())
        return false;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].first != q[i].first)
          return false;
        work.emplace_back(&p[i].second, &q[i].second);
      }
    } else if (!deepEqual(*x, *y, 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DeepEqual(const Value& a, const Value& b) {
  return deepEqual(a, b, 0);
}

}  // namespace kedo::json
