// Value construction, lookup and deep equality.
#include "json/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <tuple>

#include "base/sprintf.h"

namespace kedo::json {

const Value::Array Value::kEmptyArray;
const Value::Object Value::kEmptyObject;

// The arena of a read tree: memory handed out by bumping a pointer through a few chunks and
// given back all at once. Large chunks come straight from the kernel, aligned to and backed by
// huge pages where it can, so that a large tree takes a few page faults instead of one per
// 4 KiB; only the pages the tree touches count, so a chunk may be reserved generously.
struct Value::Document final : std::pmr::memory_resource {
  static constexpr size_t kHuge = size_t{2} << 20;

  explicit Document(size_t firstChunk) : next(firstChunk) {}
  ~Document() override {
    for (const Chunk& c : chunks) {
      if (c.mapped) {
        munmap(c.p, c.size);
      } else {
        ::operator delete(c.p);
      }
    }
  }

  void* do_allocate(size_t bytes, size_t align) override {
    uintptr_t p = (cur + (align - 1)) & ~(uintptr_t{align} - 1);
    if (p + bytes > end || p < cur) {
      grow(bytes + align);
      p = (cur + (align - 1)) & ~(uintptr_t{align} - 1);
    }
    cur = p + bytes;
    return reinterpret_cast<void*>(p);
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void grow(size_t atLeast) {
    size_t size = std::max(next, atLeast);
    next = size * 2;
    Chunk c{nullptr, size, false};
    if (size >= kHuge) {
      size = (size + kHuge - 1) & ~(kHuge - 1);
      // Over-reserve by one huge page to start on a huge-page boundary, then trim.
      void* m =
          mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED)
        throw std::bad_alloc();
      uintptr_t base = reinterpret_cast<uintptr_t>(m);
      uintptr_t aligned = (base + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
      if (aligned > base)
        munmap(m, aligned - base);
      if (aligned + size < base + size + kHuge)
        munmap(reinterpret_cast<void*>(aligned + size), base + size + kHuge - (aligned + size));
      c = Chunk{reinterpret_cast<void*>(aligned), size, true};
      madvise(c.p, size, MADV_HUGEPAGE);
    } else {
      c.p = ::operator new(size);
    }
    chunks.push_back(c);
    cur = reinterpret_cast<uintptr_t>(c.p);
    end = cur + c.size;
  }

  struct Chunk {
    void* p;
    size_t size;
    bool mapped;
  };
  std::vector<Chunk> chunks;
  uintptr_t cur = 0, end = 0;
  size_t next;
  // Whether values in the tree may own heap storage (long keys; values stored by callers).
  bool holdsHeap = false;
};

Value::Document* Value::NewDocument(size_t textSize) {
  // The tree of a typical document takes about four times its text; the arena grows from there.
  return new Document(std::max<size_t>(textSize * 5, 1024));
}

std::pmr::memory_resource* Value::ArenaOf(Document* doc) {
  return doc;
}

void Value::DeleteDocument(Document* doc) {
  delete doc;
}

Value Value::Container(uint8_t rep, void* items) {
  Value v;
  v.b_[0] = rep;
  v.setPtr(items);
  return v;
}

Value::Document* Value::DocumentOf(void* rootItems) {
  Document* doc;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the bytes of the pointer itself
  std::memcpy(&doc, static_cast<char*>(rootItems) - sizeof doc, sizeof doc);
  return doc;
}

void Value::MarkHeld(Document* doc) {
  doc->holdsHeap = true;
}

// Every value inside a read tree is reached for writing through its root's mutable accessors:
// they mark the arena as possibly holding heap storage, to be found when the tree goes.
Value::Array& Value::AsArray() {
  if (b_[0] == kArrayRoot) {
    MarkHeld(DocumentOf(ptr()));
  } else if (!ptr()) {
    b_[0] = kArrayHeap;
    setPtr(new Array());
  }
  return *static_cast<Array*>(ptr());
}

Value::Object& Value::AsObject() {
  if (b_[0] == kObjectRoot) {
    MarkHeld(DocumentOf(ptr()));
  } else if (!ptr()) {
    b_[0] = kObjectHeap;
    setPtr(new Object());
  }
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
  if (p)
    ReleaseTree(rep, p);
}

void Value::ReleaseTree(uint8_t rep, void* items) {
  Document* doc = nullptr;
  if (rep == kArrayRoot || rep == kObjectRoot) {
    doc = DocumentOf(items);
    if (!doc->holdsHeap) {
      DeleteDocument(doc);  // nothing outside the arena to free: no walk
      return;
    }
  }
  // Containers nested inside are unlinked into one flat list and freed there, each with nothing
  // nested left, so the depth of the tree never reaches the C++ stack. Arena containers are not
  // freed one by one, but what was stored into them from outside the arena is.
  std::vector<std::pair<uint8_t, void*>> pending;
  auto visit = [&pending](Value& c) {
    const uint8_t r = c.b_[0];
    if (r == kArrayArena || r == kObjectArena || r == kArrayHeap || r == kObjectHeap) {
      if (void* q = c.ptr())
        pending.emplace_back(r, q);
      c.b_[0] = kNullRep;
    } else if (r >= kFirstOwning) {
      c.Release();
    }
  };
  uint8_t r = rep;
  void* q = items;
  for (;;) {
    const bool arena = r != kArrayHeap && r != kObjectHeap;
    if (r == kArrayArena || r == kArrayHeap || r == kArrayRoot) {
      auto* a = static_cast<Array*>(q);
      for (Value& c : *a)
        visit(c);
      if (!arena)
        delete a;
    } else {
      auto* o = static_cast<Object*>(q);
      for (Member& m : *o) {
        visit(m.second);
        if (arena)
          std::string().swap(m.first);  // keys keep their bytes on the heap
      }
      if (!arena)
        delete o;
    }
    if (pending.empty())
      break;
    std::tie(r, q) = pending.back();
    pending.pop_back();
  }
  if (doc)
    DeleteDocument(doc);
}

Value::Value(const Value& other) {
  std::memset(b_, 0, sizeof b_);
  CopyFrom(other);
}

void Value::CopyFrom(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    const uint8_t rep = from->b_[0];
    if (rep < kFirstBorrowed) {
      std::memcpy(to->b_, from->b_, sizeof b_);  // nothing outside the value to copy
      continue;
    }
    std::memset(to->b_, 0, sizeof b_);
    const Kind k = from->kind();
    if (k == Kind::kString) {
      const auto* s = static_cast<const StringBlock*>(from->ptr());
      size_t bytes = sizeof(StringBlock) + s->size;
      void* copy = ::operator new(bytes);
      std::memcpy(copy, s, bytes);
      to->b_[0] = kStringHeap;
      to->setPtr(copy);
    } else if (k == Kind::kNumber) {
      const auto* n = static_cast<const NumberBlock*>(from->ptr());
      size_t bytes = sizeof(NumberBlock) + n->size;
      void* copy = ::operator new(bytes);
      std::memcpy(copy, n, bytes);
      to->b_[0] = kNumberHeap;
      to->setPtr(copy);
    } else if (k == Kind::kArray) {
      to->b_[0] = kArrayHeap;
      if (!from->ptr())
        continue;
      const Array& a = from->AsArray();
      auto* b = new Array(a.size());
      to->setPtr(b);
      for (size_t i = 0; i < a.size(); ++i)
        work.emplace_back(&a[i], &(*b)[i]);
    } else {
      to->b_[0] = kObjectHeap;
      if (!from->ptr())
        continue;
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
  if (items.empty())
    return Container(kArrayHeap, nullptr);
  // Items from another memory resource (a read tree's arena) are copied, not borrowed.
  return Container(kArrayHeap,
                   new Array(std::move(items), std::pmr::polymorphic_allocator<Value>()));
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
  if (members.empty())
    return Container(kObjectHeap, nullptr);
  return Container(kObjectHeap,
                   new Object(std::move(members), std::pmr::polymorphic_allocator<Member>()));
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
