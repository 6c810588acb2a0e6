// The generic reader: one validating scan that builds the value tree with an explicit stack.
#include "json/parse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory_resource>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "json/scanner.h"

namespace kedo::json {
namespace detail {

// Builds the tree bottom-up in one arena: the values of all open arrays share one stack and the
// members of all open objects another, so each container is allocated once, at its exact size,
// when it closes. The stacks hold the bytes of arena-borrowing values, moved as bytes.
class TreeBuilder {
 public:
  explicit TreeBuilder(size_t textSize)
      : doc_(Value::NewDocument(textSize)), arena_(Value::ArenaOf(doc_)) {}
  ~TreeBuilder() {
    if (!doc_)
      return;
    // A failed read: free what the finished containers hold outside the arena.
    for (const Raw& r : values_)
      releaseRaw(r);
    for (const auto& m : members_)
      releaseRaw(m.second);
    releaseRaw(root_);
    Value::DeleteDocument(doc_);
  }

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
    open_.pop_back();
    if (n == 0)
      return Add(container(Value::kObjectArena, nullptr));
    auto* first = members_.data() + start;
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
    const bool root = open_.empty();
    auto* o = new (allocContainer(sizeof(Value::Object), root))
        Value::Object(std::pmr::polymorphic_allocator<Member>(arena_));
    o->reserve(kept);
    for (size_t i = 0; i < n; ++i) {
      auto& m = first[order_[i]];
      if (i + 1 < n && m.first == first[order_[i + 1]].first) {
        releaseRaw(m.second);  // an earlier duplicate
        continue;
      }
      o->emplace_back(std::move(m.first), Value());
      if (o->back().first.capacity() > kInlineKey)
        longKeys_ = true;  // its bytes are on the heap
      std::memcpy(o->back().second.b_, m.second.b, sizeof m.second.b);
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
    return Add(container(root ? Value::kObjectRoot : Value::kObjectArena, o));
  }
  bool EndArray(const char*) {
    const size_t start = open_.back().start;
    const size_t n = values_.size() - start;
    open_.pop_back();
    if (n == 0)
      return Add(container(Value::kArrayArena, nullptr));
    const bool root = open_.empty();
    auto* a = new (allocContainer(sizeof(Value::Array), root))
        Value::Array(n, std::pmr::polymorphic_allocator<Value>(arena_));
    for (size_t i = 0; i < n; ++i)
      std::memcpy((*a)[i].b_, values_[start + i].b, sizeof(Raw));
    values_.resize(start);
    return Add(container(root ? Value::kArrayRoot : Value::kArrayArena, a));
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
      return Add(string(std::string_view(b + 1, static_cast<size_t>(e - b - 2))));
    scratch_.clear();
    detail::DecodeString(b, e, &scratch_);
    return Add(string(scratch_));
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
    const size_t len = static_cast<size_t>(e - b);
    Raw v{};
    if (len <= Value::kSmallNumber) {
      v.b[0] = Value::kNumberSmall;
      v.b[1] = static_cast<uint8_t>(len);
      std::memcpy(v.b + 2, b, len);
      std::memcpy(v.b + 8, &d, sizeof d);
    } else {
      auto* block = static_cast<Value::NumberBlock*>(
          arena_->allocate(sizeof(Value::NumberBlock) + len, alignof(Value::NumberBlock)));
      block->d = d;
      block->size = len;
      std::memcpy(block->chars(), b, len);
      v.b[0] = Value::kNumberArena;
      // NOLINTNEXTLINE(bugprone-sizeof-expression): the bytes of the pointer itself
      std::memcpy(v.b + 8, &block, sizeof block);
    }
    return Add(v);
  }
  bool Literal(const char* b, const char*) {
    Raw v{};
    if (*b != 'n') {
      v.b[0] = Value::kBoolRep;
      v.b[1] = *b == 't' ? 1 : 0;
    }
    return Add(v);
  }
  Error Failure() { return std::move(err_); }

  Value TakeRoot() {
    Value v;
    std::memcpy(v.b_, root_.b, sizeof root_.b);
    root_ = Raw{};
    const uint8_t rep = v.b_[0];
    if (rep == Value::kArrayRoot || rep == Value::kObjectRoot) {
      if (longKeys_)
        Value::MarkHeld(doc_);
      doc_ = nullptr;  // the root owns the arena now
      return v;
    }
    // Anything else lives on the heap, and the arena goes.
    Value owned(v);
    Value::DeleteDocument(doc_);
    doc_ = nullptr;
    return owned;
  }

 private:
  // The capacity of a key kept inside its std::string.
  static inline const size_t kInlineKey = std::string().capacity();

  struct Raw {
    alignas(8) uint8_t b[16];
  };
  struct Open {
    bool object;
    size_t start;  // first index of this container's entries in members_ or values_
  };

  static Raw container(uint8_t rep, void* items) {
    Raw v{};
    v.b[0] = rep;
    std::memcpy(v.b + 8, &items, sizeof items);
    return v;
  }

  // Room for a container; the root's is preceded by the arena's address.
  void* allocContainer(size_t size, bool root) {
    static_assert(sizeof(Value::Array) % alignof(void*) == 0);
    if (!root)
      return arena_->allocate(size, alignof(std::max_align_t));
    char* p = static_cast<char*>(arena_->allocate(size + 16, alignof(std::max_align_t)));
    Value::Document* doc = doc_;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the bytes of the pointer itself
    std::memcpy(p + 16 - sizeof doc, &doc, sizeof doc);
    return p + 16;
  }

  Raw string(std::string_view s) {
    Raw v{};
    if (s.size() <= Value::kSmallString) {
      v.b[0] = Value::kStringSmall;
      v.b[1] = static_cast<uint8_t>(s.size());
      if (!s.empty())
        std::memcpy(v.b + 2, s.data(), s.size());
      return v;
    }
    auto* block = static_cast<Value::StringBlock*>(
        arena_->allocate(sizeof(Value::StringBlock) + s.size(), alignof(Value::StringBlock)));
    block->size = s.size();
    std::memcpy(block->chars(), s.data(), s.size());
    v.b[0] = Value::kStringArena;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the bytes of the pointer itself
    std::memcpy(v.b + 8, &block, sizeof block);
    return v;
  }

  // Frees the keys an arena container holds, with everything nested.
  static void releaseRaw(const Raw& r) {
    const uint8_t rep = r.b[0];
    if (rep != Value::kArrayArena && rep != Value::kObjectArena && rep != Value::kArrayRoot &&
        rep != Value::kObjectRoot) {
      return;
    }
    void* items;
    std::memcpy(&items, r.b + 8, sizeof items);
    if (items)
      Value::ReleaseTree(rep == Value::kArrayRoot    ? uint8_t{Value::kArrayArena}
                         : rep == Value::kObjectRoot ? uint8_t{Value::kObjectArena}
                                                     : rep,
                         items);
  }

  bool Add(const Raw& v) {
    if (open_.empty()) {
      root_ = v;
    } else if (open_.back().object) {
      members_.back().second = v;
    } else {
      values_.push_back(v);
    }
    return true;
  }

  Value::Document* doc_;
  std::pmr::memory_resource* arena_;
  std::vector<Open> open_;
  std::vector<Raw> values_;
  std::vector<std::pair<std::string, Raw>> members_;
  std::vector<uint32_t> order_;
  std::string scratch_;
  Raw root_{};
  bool longKeys_ = false;
  Error err_;
};

}  // namespace detail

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

Error Validate(std::string_view text) {
  return detail::Validate(text);
}

Result<Value> Parse(std::string_view text) {
  detail::TreeBuilder b(text.size());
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
