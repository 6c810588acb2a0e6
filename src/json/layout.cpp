// The stored layout in two linear passes: a validating scan that records, per container, where it
// ends and how long its one-line form is; then the emitter, which walks the text again without
// checks and sorts each object's members by their raw key bytes. Only objects with a key that is
// not plain ASCII (escapes, other bytes) have their keys decoded, to keep keys a reader takes for
// one together.
#include "json/layout.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/pages.h"
#include "json/scanner.h"

namespace kedo::json {
namespace {

// One-line lengths beyond any line width are all the same to the layout.
constexpr uint32_t kLongLine = 1u << 20;
constexpr uint32_t kNoOneLine = UINT32_MAX;  // holds an object: never on one line
// The one-line field of an object with a key that is not plain ASCII: two different key texts in
// it may decode to the same key. Never on one line either.
constexpr uint32_t kDecodeKeys = UINT32_MAX - 1;

struct Container {
  uint64_t end = 0;      // offset just past the closing bracket
  uint32_t subtree = 0;  // containers nested inside, at any depth
  uint32_t oneLine = 2;  // length of the one-line form (arrays) or kNoOneLine
};

class Recorder {
 public:
  Recorder(const char* base, std::vector<Container>* recs) : base_(base), recs_(recs) {}

  bool BeginObject(const char*) { return Begin(true); }
  bool BeginArray(const char*) { return Begin(false); }
  bool EndObject(const char* after) { return End(after); }
  bool EndArray(const char* after) { return End(after); }
  bool Key(const char* b, const char* e, bool plain) {
    bound_ += static_cast<uint64_t>(e - b) + 2;
    if (!plain)
      (*recs_)[open_.back().rec].oneLine = kDecodeKeys;
    return true;
  }
  bool String(const char* b, const char* e, bool) { return Scalar(b, e); }
  bool Number(const char* b, const char* e) { return Scalar(b, e); }
  bool Literal(const char* b, const char* e) { return Scalar(b, e); }
  Error Failure() { return Error("document too large"); }

  // An upper bound of the laid-out size: every value on a line of its own.
  uint64_t bound() const { return bound_ + 1; }

 private:
  struct Open {
    uint32_t rec;
    uint32_t count;  // elements so far
    bool object;
  };

  // Indent, value, ", " and a line end.
  void Line(uint64_t len) { bound_ += 2 * open_.size() + 3 + len; }

  bool Scalar(const char* b, const char* e) {
    uint64_t len = static_cast<uint64_t>(e - b);
    Line(len);
    Element(std::min<uint64_t>(len, kLongLine));
    return true;
  }
  bool Begin(bool object) {
    if (recs_->size() >= kNoOneLine)
      return false;
    Line(1);
    open_.push_back(Open{static_cast<uint32_t>(recs_->size()), 0, object});
    Container c;
    if (object)
      c.oneLine = kNoOneLine;
    recs_->push_back(c);
    return true;
  }
  bool End(const char* after) {
    uint32_t idx = open_.back().rec;
    open_.pop_back();
    Line(1);
    Container& c = (*recs_)[idx];
    c.end = static_cast<uint64_t>(after - base_);
    c.subtree = static_cast<uint32_t>(recs_->size() - idx - 1);
    Element(c.oneLine);
    return true;
  }
  // A value completed inside the innermost open container (if that is an array).
  void Element(uint64_t len) {
    if (open_.empty() || open_.back().object)
      return;
    Open& o = open_.back();
    Container& parent = (*recs_)[o.rec];
    if (parent.oneLine != kNoOneLine) {
      if (len >= kDecodeKeys) {
        parent.oneLine = kNoOneLine;
      } else {
        uint64_t n = parent.oneLine + len + (o.count ? 2 : 0);
        parent.oneLine = static_cast<uint32_t>(std::min<uint64_t>(n, kLongLine));
      }
    }
    ++o.count;
  }

  const char* base_;
  std::vector<Container>* recs_;
  std::vector<Open> open_;
  uint64_t bound_ = 0;
};

class Emitter {
 public:
  Emitter(std::string_view text, const std::vector<Container>& recs, std::string* out)
      : base_(text.data()), end_(text.data() + text.size()), recs_(recs), out_(*out) {}

  void Run() {
    const char* p = detail::SkipSpace(base_, end_);
    EmitValue(p, 0, 0, 0, true);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.object) {
        if (f.next == f.membersEnd) {
          out_ += '\n';
          Indent(f.level);
          out_ += '}';
          members_.resize(f.membersBegin);
          frames_.pop_back();
          continue;
        }
        const MemberRef m = members_[f.next];
        out_ += f.next == f.membersBegin ? "\n" : ",\n";
        ++f.next;
        size_t level = f.level + 1;
        Indent(level);
        out_.append(m.key, m.keyLen);
        out_ += ": ";
        EmitValue(m.value, m.rec, level, 2 * level + m.keyLen + 2, false);
      } else {
        const char* p2 = detail::SkipSpace(f.p, end_);
        if (*p2 == ']') {
          out_ += '\n';
          Indent(f.level);
          out_ += ']';
          frames_.pop_back();
          continue;
        }
        if (*p2 == ',')
          p2 = detail::SkipSpace(p2 + 1, end_);
        out_ += f.count ? ", \n" : "\n";
        ++f.count;
        size_t level = f.level + 1;
        uint32_t rec = kScalar;
        if (*p2 == '{' || *p2 == '[') {
          rec = f.nextRec;
          f.nextRec += 1 + recs_[rec].subtree;
          f.p = base_ + recs_[rec].end;
        } else {
          f.p = detail::SkipValue(p2, end_);
        }
        Indent(level);
        EmitValue(p2, rec, level, 2 * level, false);
      }
    }
    out_ += '\n';
  }

 private:
  static constexpr uint32_t kScalar = UINT32_MAX;

  struct MemberRef {
    uint64_t prefix;  // the first 8 key bytes as a big-endian number, zero-padded
    const char* key;  // with its quotes
    uint32_t keyLen;
    uint32_t rec;  // container record, or kScalar
    const char* value;
  };
  struct Frame {
    bool object;
    size_t level;  // indent level of the container's own line
    // Objects: members_[membersBegin, membersEnd) sorted, `next` to write.
    size_t membersBegin = 0, membersEnd = 0, next = 0;
    // Arrays: text position after the last element written, record of the next nested container.
    const char* p = nullptr;
    uint32_t nextRec = 0;
    size_t count = 0;
  };

  void Indent(size_t level) { out_.append(2 * level, ' '); }

  // Writes the value at `p` (record `rec` when a container); `col` is the line length so far.
  // Multi-line containers push a frame and are finished by Run.
  void EmitValue(const char* p, uint32_t rec, size_t level, size_t col, bool firstLine) {
    if (*p == '{') {
      PushObject(p, rec, level);
      return;
    }
    if (*p == '[') {
      const Container& c = recs_[rec];
      const char* inner = detail::SkipSpace(p + 1, end_);
      if (*inner == ']') {
        out_ += "[]";
        return;
      }
      size_t width = firstLine ? 80 : 79;
      if (c.oneLine < kDecodeKeys && col < width) {
        size_t room = width - col;
        if (room > 3 && c.oneLine <= room) {
          OneLine(p, base_ + c.end);
          return;
        }
      }
      out_ += '[';
      Frame f;
      f.object = false;
      f.level = level;
      f.p = p + 1;
      f.nextRec = rec + 1;
      frames_.push_back(f);
      return;
    }
    out_.append(p, detail::SkipValue(p, end_));
  }

  void PushObject(const char* p, uint32_t rec, size_t level) {
    size_t begin = members_.size();
    uint32_t nextRec = rec + 1;
    p = detail::SkipSpace(p + 1, end_);
    while (*p != '}') {
      MemberRef m;
      m.key = p;
      const char* keyEnd = detail::SkipString(p, end_);
      m.keyLen = static_cast<uint32_t>(keyEnd - p);
      m.prefix = 0;
      for (uint32_t k = 0; k < 8; ++k) {
        // Keys hold no raw NUL byte, so zero padding sorts a shorter key first.
        uint64_t byte = k + 2 < m.keyLen ? static_cast<unsigned char>(p[1 + k]) : 0;
        m.prefix = (m.prefix << 8) | byte;
      }
      p = detail::SkipSpace(keyEnd, end_);
      p = detail::SkipSpace(p + 1, end_);  // ':'
      m.value = p;
      if (*p == '{' || *p == '[') {
        m.rec = nextRec;
        nextRec += 1 + recs_[nextRec].subtree;
        p = base_ + recs_[m.rec].end;
      } else {
        m.rec = kScalar;
        p = detail::SkipValue(p, end_);
      }
      members_.push_back(m);
      p = detail::SkipSpace(p, end_);
      if (*p == ',')
        p = detail::SkipSpace(p + 1, end_);
    }
    if (members_.size() == begin) {
      out_ += "{}";
      return;
    }
    auto less = [](const MemberRef& a, const MemberRef& b) {
      if (a.prefix != b.prefix)
        return a.prefix < b.prefix;
      if (a.keyLen <= 10 || b.keyLen <= 10)
        return a.keyLen < b.keyLen;
      return std::string_view(a.key + 9, a.keyLen - 10) <
             std::string_view(b.key + 9, b.keyLen - 10);
    };
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
    if (recs_[rec].oneLine != kDecodeKeys || !GroupEqualKeys(begin)) {
      if (!std::is_sorted(first, members_.end(), less))
        std::stable_sort(first, members_.end(), less);
    }
    out_ += '{';
    Frame f;
    f.object = true;
    f.level = level;
    f.membersBegin = f.next = begin;
    f.membersEnd = members_.size();
    frames_.push_back(f);
  }

  // Keys written differently that decode to the same text (`"a"` and `"\u0061"`) are one key to
  // a reader, which keeps the last of them. Sorting each by its own bytes could put another one
  // last, and so change the value. Such members are therefore all sorted by the key text of the
  // last of them, keeping their document order among themselves. Sorts members_[begin, end) and
  // returns true when the object has such keys; otherwise leaves them for the plain sort.
  bool GroupEqualKeys(size_t begin) {
    const size_t n = members_.size() - begin;
    const MemberRef* m = members_.data() + begin;
    std::vector<std::string> decoded(n);
    std::unordered_map<std::string_view, size_t> last;  // decoded key -> its last member
    last.reserve(n);
    bool grouped = false;
    for (size_t i = 0; i < n; ++i) {
      detail::DecodeString(m[i].key, m[i].key + m[i].keyLen, &decoded[i]);
      auto [it, added] = last.try_emplace(decoded[i], i);
      if (!added) {
        const MemberRef& before = m[it->second];
        grouped = grouped || std::string_view(before.key, before.keyLen) !=
                                 std::string_view(m[i].key, m[i].keyLen);
        it->second = i;
      }
    }
    if (!grouped)
      return false;
    std::vector<std::string_view> sortKey(n);  // the key bytes of the last member of the key
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
      const MemberRef& owner = m[last[decoded[i]]];
      sortKey[i] = std::string_view(owner.key + 1, owner.keyLen - 2);
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sortKey[a] < sortKey[b]; });
    std::vector<MemberRef> sorted(n);
    for (size_t i = 0; i < n; ++i)
      sorted[i] = m[order[i]];
    std::copy(sorted.begin(), sorted.end(), members_.begin() + static_cast<std::ptrdiff_t>(begin));
    return true;
  }

  // Copies an array holding no object in its one-line form: tokens as written, ", " between
  // elements, no other whitespace.
  void OneLine(const char* p, const char* end) {
    while (p != end) {
      char c = *p;
      if (c == '"') {
        const char* e = detail::SkipString(p, end);
        out_.append(p, e);
        p = e;
      } else if (c == ',') {
        out_ += ", ";
        ++p;
      } else {
        if (!detail::IsSpace(c))
          out_ += c;
        ++p;
      }
    }
  }

  const char* base_;
  const char* end_;
  const std::vector<Container>& recs_;
  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<MemberRef> members_;
};

}  // namespace

Result<std::string> Layout(std::string_view text) {
  std::vector<Container> recs;
  recs.reserve(text.size() / 32 + 1);
  AdviseHugePages(recs.data(), recs.capacity() * sizeof(Container));
  Recorder recorder(text.data(), &recs);
  if (Error err = detail::Scan(text, recorder))
    return err;
  std::string out;
  out.reserve(recorder.bound());
  AdviseHugePages(out.data(), out.capacity());
  Emitter(text, recs, &out).Run();
  return out;
}

Result<std::string> PrettyJson(std::string_view encoded) {
  return Layout(encoded);
}

}  // namespace kedo::json
