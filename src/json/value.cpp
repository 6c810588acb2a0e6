// Value construction, lookup and deep equality.
#include "json/value.h"

#include <algorithm>

#include "base/sprintf.h"

namespace kedo::json {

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

bool DeepEqual(const Value& a, const Value& b) {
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
    case Value::Kind::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size())
        return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i]))
          return false;
      }
      return true;
    }
    case Value::Kind::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size())
        return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !DeepEqual(x[i].second, y[i].second))
          return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace kedo::json
