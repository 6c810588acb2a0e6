// Value construction, lookup and deep equality.
#include "json/value.h"

#include <algorithm>

#include "base/sprintf.h"

namespace kedo::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.v_ = b;
  return v;
}

Value Value::Number(double d, std::string raw) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.v_ = NumberRep{d, std::move(raw)};
  return v;
}

Value Value::Number(double d) {
  return Number(d, FormatDouble(d));
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.v_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.v_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  Object unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first)
      continue;
    unique.push_back(std::move(members[i]));
  }
  Value v;
  v.kind_ = Kind::kObject;
  v.v_ = std::move(unique);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject)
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
