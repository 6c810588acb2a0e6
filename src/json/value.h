// Value: the generic JSON value the reader produces and the diff engine compares.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kedo::json {

class Value;

// Members of an object, sorted by key bytes, one member per key (the last duplicate wins).
using Member = std::pair<std::string, Value>;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  // Copying and destruction walk nested values with a heap stack, never by recursion, so a
  // value nested as deep as the reader allows is safe on any thread.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (IsArray() || IsObject())
      UnlinkNested();
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number as the reader saw it: its double and its text exactly as written.
  static Value Number(double d, std::string raw);
  static Value Number(double d);  // raw text: shortest round-trip digits
  static Value String(std::string s);
  static Value MakeArray(Array items);
  // Sorts `members` by key and keeps the last of equal keys.
  static Value MakeObject(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsDouble() const { return std::get<NumberRep>(v_).d; }
  // The number's text as written in the source (for exact integer decoding).
  const std::string& RawNumber() const { return std::get<NumberRep>(v_).raw; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Object member lookup by exact key; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;

 private:
  // Moves containers nested inside this one out and destroys them one level at a time.
  void UnlinkNested();

  struct NumberRep {
    double d;
    std::string raw;
  };
  // Alternatives in Kind order: kind() is the index.
  std::variant<std::monostate, bool, NumberRep, std::string, Array, Object> v_;
};

// Deep equality: same kind, equal numbers (as doubles), identical strings, equal booleans,
// element-wise equal arrays, objects with equal key sets and equal values.
bool DeepEqual(const Value& a, const Value& b);

}  // namespace kedo::json
