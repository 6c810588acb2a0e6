// The generic reader: one validating scan that builds the value tree with an explicit stack.
#include "json/parse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "json/scanner.h"

namespace kedo::json {
namespace {

// Builds the tree bottom-up: the values of all open arrays share one stack and the members of
// all open objects another, so each container is allocated once, at its exact size, when it
// closes.
class TreeBuilder {
 public:
  bool BeginObject(const char*) {
    open_.push_back(Open{true, members_.size()});
    return true;
  }
  bool BeginArray(const char*) {
    open_.push_back(Open{false, values_.size()});
    return true;
  }
  bool EndObject(const char*) {
    const size_t start = open_.back().start;
    const size_t n = members_.size() - start;
    Member* first = members_.data() + start;
    // Order the members by key (stable: equal keys keep document order) through an index list,
    // so that each member moves once, and keep the last of equal keys.
    order_.resize(n);
    for (size_t i = 0; i < n; ++i)
      order_[i] = static_cast<uint32_t>(i);
    auto less = [first](uint32_t a, uint32_t b) {
      std::string_view x = first[a].first, y = first[b].first;
      if (!x.empty() && !y.empty() && x[0] != y[0])
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
      return x < y;
    };
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i) {
        uint32_t v = order_[i];
        size_t j = i;
        for (; j > 0 && less(v, order_[j - 1]); --j)
          order_[j] = order_[j - 1];
        order_[j] = v;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    size_t kept = n;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (first[order_[i]].first == first[order_[i + 1]].first)
        --kept;
    }
    Value::Object members;
    members.reserve(kept);
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[order_[i]].first == first[order_[i + 1]].first)
        continue;
      members.push_back(std::move(first[order_[i]]));
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
    open_.pop_back();
    return Add(Value::MakeObject(std::move(members)));
  }
  bool EndArray(const char*) {
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(open_.back().start);
    Value::Array items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    open_.pop_back();
    return Add(Value::MakeArray(std::move(items)));
  }
  bool Key(const char* b, const char* e, bool plain) {
    // The member waits at the top of members_ for its value.
    members_.emplace_back();
    std::string& key = members_.back().first;
    if (plain) {
      key.assign(b + 1, e - 1);
    } else {
      detail::DecodeString(b, e, &key);
    }
    return true;
  }
  bool String(const char* b, const char* e, bool plain) {
    if (plain)
      return Add(Value::String(std::string_view(b + 1, static_cast<size_t>(e - b - 2))));
    scratch_.clear();
    detail::DecodeString(b, e, &scratch_);
    return Add(Value::String(scratch_));
  }
  bool Number(const char* b, const char* e) {
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc()) {
      // Out of range: underflow reads as zero (or the nearest subnormal), overflow is an error.
      std::string text(b, e);
      errno = 0;
      d = std::strtod(text.c_str(), nullptr);
      if (std::isinf(d)) {
        err_ = Error("json: cannot unmarshal number " + text + " into a value of type float64");
        return false;
      }
    }
    return Add(Value::Number(d, std::string_view(b, static_cast<size_t>(e - b))));
  }
  bool Literal(const char* b, const char*) {
    if (*b == 'n')
      return Add(Value());
    return Add(Value::Bool(*b == 't'));
  }
  Error Failure() { return std::move(err_); }

  Value TakeRoot() { return std::move(root_); }

 private:
  struct Open {
    bool object;
    size_t start;  // first index of this container's entries in members_ or values_
  };

  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      members_.back().second = std::move(v);
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open> open_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
  std::string scratch_;
  Value root_;
  Error err_;
};

}  // namespace

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) {
  TreeBuilder b;
  if (Error err = detail::Scan(text, b))
    return err;
  return b.TakeRoot();
}

Result<Value> ParseObject(std::string_view text) {
  Result<Value> r = Parse(text);
  if (!r.ok())
    return r;
  Value& v = r.value();
  if (v.IsNull())
    return Value::MakeObject({});
  if (!v.IsObject()) {
    return Error(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                 " into a JSON object");
  }
  return r;
}

}  // namespace kedo::json
