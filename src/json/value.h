// Value: the generic JSON value the reader produces and the diff engine compares.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kedo::json {

class Value;
namespace detail {
class TreeBuilder;
}

// Members of an object, sorted by key bytes, one member per key (the last duplicate wins).
using Member = std::pair<std::string, Value>;

// A value is 16 bytes. Short strings (up to 14 bytes) and numbers with short text (up to 6
// characters) live inside it; longer ones in a block of their own; an array or object holds a
// pointer to its item vector (none while empty).
//
// Values built in code own their blocks on the heap. A tree the reader builds keeps all its
// blocks and item vectors in one arena that its root owns; the values inside borrow from it.
// Copying any value gives a deep, heap-owned copy. Moving an owning value takes its storage and
// leaves null behind; moving a borrowing value copies it, so that no value outlives its arena.
// Values stored into a read tree (through the mutable accessors) are released with the tree.
//
// Why: a 10 MB document reads into millions of values, most of them short keys' values, small
// numbers and short strings. At 16 bytes with those inline, a value needs no allocation of its
// own, an array of values is dense in the cache, and the whole tree is freed by dropping its
// arena instead of one block per value. The representation byte b_[0] tells all forms apart in
// one load, so kind tests and moves stay branch-light.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::pmr::vector<Value>;
  using Object = std::pmr::vector<Member>;

  Value() noexcept { std::memset(b_, 0, sizeof b_); }  // null
  // Copying and destruction walk nested values with a heap stack, never by recursion, so a
  // value nested as deep as the reader allows is safe on any thread.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept {
    if (other.IsBorrowed()) {
      CopyFrom(other);
      return;
    }
    std::memcpy(b_, other.b_, sizeof b_);
    other.b_[0] = kNullRep;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value incoming(std::move(other));
      Value dying;
      std::memcpy(dying.b_, b_, sizeof b_);
      std::memcpy(b_, incoming.b_, sizeof b_);
      incoming.b_[0] = kNullRep;
    }
    return *this;
  }
  ~Value() {
    if (b_[0] >= kFirstOwning)
      Release();
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number as the reader saw it: its double and its text exactly as written.
  static Value Number(double d, std::string_view raw);
  static Value Number(double d);  // raw text: shortest round-trip digits
  static Value String(std::string_view s);
  static Value MakeArray(Array items);
  // Sorts `members` by key and keeps the last of equal keys.
  static Value MakeObject(Object members);

  Kind kind() const { return kKinds[b_[0]]; }
  bool IsNull() const { return b_[0] == kNullRep; }
  bool IsBool() const { return b_[0] == kBoolRep; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return b_[1] != 0; }
  double AsDouble() const {
    if (b_[0] < kFirstBorrowed) {
      double d;
      std::memcpy(&d, b_ + 8, sizeof d);
      return d;
    }
    return static_cast<const NumberBlock*>(ptr())->d;
  }
  // The number's text as written in the source (for exact integer decoding). Valid while the
  // value lives unchanged.
  std::string_view RawNumber() const {
    if (b_[0] < kFirstBorrowed)
      return {reinterpret_cast<const char*>(b_ + 2), b_[1]};
    const auto* n = static_cast<const NumberBlock*>(ptr());
    return {n->chars(), n->size};
  }
  // The string's bytes. Valid while the value lives unchanged.
  std::string_view AsString() const {
    if (b_[0] < kFirstBorrowed)
      return {reinterpret_cast<const char*>(b_ + 2), b_[1]};
    const auto* s = static_cast<const StringBlock*>(ptr());
    return {s->chars(), s->size};
  }
  const Array& AsArray() const {
    const void* p = ptr();
    return p ? *static_cast<const Array*>(p) : kEmptyArray;
  }
  Array& AsArray();
  const Object& AsObject() const {
    const void* p = ptr();
    return p ? *static_cast<const Object*>(p) : kEmptyObject;
  }
  Object& AsObject();

  // Object member lookup by exact key; nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;

 private:
  friend class detail::TreeBuilder;

  // Representations; the first byte of b_.
  enum : uint8_t {
    kNullRep,
    kBoolRep,
    kNumberSmall,  // text in b_[2..7] (length b_[1]), double in b_[8..15]
    kStringSmall,  // bytes in b_[2..15] (length b_[1])
    // Borrowed from the arena of a read tree; b_[8..15] as for the heap forms below.
    kNumberArena,
    kStringArena,
    kArrayArena,
    kObjectArena,
    // Owned.
    kNumberHeap,  // NumberBlock* in b_[8..15]
    kStringHeap,  // StringBlock* in b_[8..15]
    kArrayHeap,   // Array* in b_[8..15], or null while empty
    kObjectHeap,  // Object* in b_[8..15], or null while empty
    kArrayRoot,   // Array* in b_[8..15], in the arena the root owns (its Document* just before)
    kObjectRoot,  // Object* likewise
  };
  static constexpr uint8_t kFirstBorrowed = kNumberArena;
  static constexpr uint8_t kFirstOwning = kNumberHeap;
  static constexpr size_t kSmallString = 14;
  static constexpr size_t kSmallNumber = 6;
  static constexpr Kind kKinds[14] = {Kind::kNull,   Kind::kBool,   Kind::kNumber, Kind::kString,
                                      Kind::kNumber, Kind::kString, Kind::kArray,  Kind::kObject,
                                      Kind::kNumber, Kind::kString, Kind::kArray,  Kind::kObject,
                                      Kind::kArray,  Kind::kObject};
  static const Array kEmptyArray;
  static const Object kEmptyObject;

  struct StringBlock {
    size_t size;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
    char* chars() { return reinterpret_cast<char*>(this + 1); }
  };
  struct NumberBlock {
    double d;
    size_t size;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
    char* chars() { return reinterpret_cast<char*>(this + 1); }
  };

  void* ptr() const {
    void* p;
    std::memcpy(&p, b_ + 8, sizeof p);
    return p;
  }
  void setPtr(void* p) { std::memcpy(b_ + 8, &p, sizeof p); }
  bool IsBorrowed() const {
    return static_cast<uint8_t>(b_[0] - kFirstBorrowed) < kFirstOwning - kFirstBorrowed;
  }
  // Makes this null value a deep, heap-owned copy of `other`.
  void CopyFrom(const Value& other);
  // Frees what this value owns (containers: with everything nested, without recursion).
  void Release();
  static Value Container(uint8_t rep, void* items);
  // Frees the container `items` of representation `rep`, with everything nested in it.
  static void ReleaseTree(uint8_t rep, void* items);

  // The arena of a read tree.
  struct Document;
  static Document* NewDocument(size_t textSize);
  static std::pmr::memory_resource* ArenaOf(Document* doc);
  static void DeleteDocument(Document* doc);
  static Document* DocumentOf(void* rootItems);  // the arena of a root's items
  static void MarkHeld(Document* doc);

  alignas(8) uint8_t b_[16];
};

// Deep equality: same kind, equal numbers (as doubles), identical strings, equal booleans,
// element-wise equal arrays, objects with equal key sets and equal values.
bool DeepEqual(const Value& a, const Value& b);

}  // namespace kedo::json
