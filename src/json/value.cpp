// Value construction, lookup and deep equality.
#include "json/value.h"

#include <algorithm>

#include "base/sprintf.h"

namespace kedo::json {
namespace {

bool hasNestedContainer(const Value& v) {
  if (v.IsArray()) {
    for (const Value& c : v.AsArray()) {
      if ((c.IsArray() && !c.AsArray().empty()) || (c.IsObject() && !c.AsObject().empty())) {
        return true;
      }
    }
  } else if (v.IsObject()) {
    for (const Member& m : v.AsObject()) {
      const Value& c = m.second;
      if ((c.IsArray() && !c.AsArray().empty()) || (c.IsObject() && !c.AsObject().empty())) {
        return true;
      }
    }
  }
  return false;
}

// Moves the non-empty containers directly inside `v` to `out`.
void takeNested(Value& v, std::vector<Value>& out) {
  auto take = [&out](Value& c) {
    if ((c.IsArray() && !c.AsArray().empty()) || (c.IsObject() && !c.AsObject().empty())) {
      out.push_back(std::move(c));
    }
  };
  if (v.IsArray()) {
    for (Value& c : v.AsArray())
      take(c);
  } else if (v.IsObject()) {
    for (Member& m : v.AsObject())
      take(m.second);
  }
}

}  // namespace

void Value::UnlinkNested() {
  // Only a value with containers inside it needs care: they are unlinked into one flat list
  // and destroyed there, each with nothing nested left.
  if (!hasNestedContainer(*this))
    return;
  std::vector<Value> pending;
  takeNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeNested(v, pending);
  }
}

Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->IsArray()) {
      const Array& a = from->AsArray();
      Array& b = to->v_.emplace<Array>(a.size());
      for (size_t i = 0; i < a.size(); ++i)
        work.emplace_back(&a[i], &b[i]);
    } else if (from->IsObject()) {
      const Object& a = from->AsObject();
      Object& b = to->v_.emplace<Object>();
      b.reserve(a.size());
      for (const Member& m : a)
        b.emplace_back(m.first, Value());
      for (size_t i = 0; i < a.size(); ++i)
        work.emplace_back(&a[i].second, &b[i].second);
    } else {
      to->v_ = from->v_;  // a scalar: nothing nested to copy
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
  v.v_ = b;
  return v;
}

Value Value::Number(double d, std::string raw) {
  Value v;
  v.v_ = NumberRep{d, std::move(raw)};
  return v;
}

Value Value::Number(double d) {
  return Number(d, FormatDouble(d));
}

Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.v_ = std::move(items);
  return v;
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
  Value v;
  v.v_ = std::move(members);
  return v;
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
