// The generic reader: one validating scan that builds the value tree with an explicit stack.
#include "json/parse.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "json/scanner.h"

namespace kedo::json {
namespace {

class TreeBuilder {
 public:
  bool BeginObject(const char*) {
    Push(true);
    return true;
  }
  bool BeginArray(const char*) {
    Push(false);
    return true;
  }
  bool EndObject(const char*) {
    Frame& f = top();
    Value v = Value::MakeObject(std::move(f.members));
    Pop();
    return Add(std::move(v));
  }
  bool EndArray(const char*) {
    Frame& f = top();
    Value v = Value::MakeArray(std::move(f.items));
    Pop();
    return Add(std::move(v));
  }
  bool Key(const char* b, const char* e, bool plain) {
    std::string& key = top().key;
    key.clear();
    if (plain) {
      key.assign(b + 1, e - 1);
    } else {
      detail::DecodeString(b, e, &key);
    }
    return true;
  }
  bool String(const char* b, const char* e, bool plain) {
    if (plain)
      return Add(Value::String(std::string(b + 1, e - 1)));
    std::string s;
    detail::DecodeString(b, e, &s);
    return Add(Value::String(std::move(s)));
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
    return Add(Value::Number(d, std::string(b, e)));
  }
  bool Literal(const char* b, const char*) {
    if (*b == 'n')
      return Add(Value());
    return Add(Value::Bool(*b == 't'));
  }
  Error Failure() { return std::move(err_); }

  Value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    Value::Array items;
    Value::Object members;
    std::string key;
  };

  Frame& top() { return stack_[depth_ - 1]; }

  void Push(bool object) {
    if (depth_ == stack_.size())
      stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.object = object;
  }
  void Pop() {
    // Frames are reused; their containers were moved out.
    Frame& f = stack_[--depth_];
    f.items = Value::Array();
    f.members = Value::Object();
  }
  bool Add(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_[depth_ - 1];
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  // stack_[0, depth_) are the open containers; frames past depth_ are kept for reuse.
  std::vector<Frame> stack_;
  size_t depth_ = 0;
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
