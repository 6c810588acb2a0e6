// The path setter works on the raw text: it validates once, walks down to the addressed value by
// skipping sibling values without decoding them, and splices in the new bytes.
#include "json/path.h"

#include "base/sprintf.h"
#include "json/encode.h"
#include "json/scanner.h"

namespace kedo::json {
namespace {

// The component as an array index; false when it is not all decimal digits or is too large.
bool parseIndex(const std::string& c, size_t* out, bool* tooLarge) {
  *tooLarge = false;
  // An empty component is not an index, so the path "a." names a member with the empty key and
  // fails when "a" holds an array.
  if (c.empty())
    return false;
  size_t v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9')
      return false;
    // Accumulation stops once the limit is passed, so no digit string can overflow v: it peaks at
    // 16777216 * 10 + 9. The loop still runs on, because a later non-digit makes the component a
    // plain name.
    if (v <= kMaxPathIndex)
      v = v * 10 + static_cast<size_t>(ch - '0');
  }
  if (v > kMaxPathIndex)
    *tooLarge = true;
  *out = v;
  // Too large still counts as an index, so callers must test tooLarge before using the number.
  // Leading zeros are accepted: "007" selects element 7.
  return true;
}

// True when the bytes between a key token's quotes are its text: no escape, nothing but ASCII.
bool plainKey(std::string_view inner) {
  for (char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\\' || u >= 0x80)
      return false;
  }
  return true;
}

// True when the key token [b, e) (with quotes) decodes to `name`.
bool keyMatches(const char* b, const char* e, std::string_view name, std::string* scratch) {
  const std::string_view inner(b + 1, static_cast<size_t>(e - b - 2));
  if (plainKey(inner))
    return inner == name;
  scratch->clear();
  detail::DecodeString(b, e, scratch);
  return *scratch == name;
}

// Follows one path through the tokens of a validating scan, so that the document is read once:
// the value the path reaches, the last of duplicate keys at each level as a reader keeps it.
// Depths count the open containers: the document's own value opens at depth 0, and the
// container of depth d (1 for the outermost) is on the path when comps_[0..d-1] lead to it.
class PathFinder {
 public:
  explicit PathFinder(std::span<const std::string> comps)
      : comps_(comps), index_(comps.size()), level_(comps.size() + 1) {
    for (size_t i = 0; i < comps.size(); ++i) {
      bool tooLarge;
      if (!parseIndex(comps[i], &index_[i], &tooLarge) || tooLarge)
        index_[i] = kNoIndex;
    }
  }

  bool BeginObject(const char* at) { return open(at, true); }
  bool BeginArray(const char* at) { return open(at, false); }
  bool EndObject(const char* after) { return close(after); }
  bool EndArray(const char* after) { return close(after); }
  bool Key(const char* b, const char* e, bool plain) {
    if (depth_ == onPath_ && depth_ > 0) {
      const std::string& comp = comps_[depth_ - 1];
      level_[depth_].keyMatched =
          plain ? std::string_view(b + 1, static_cast<size_t>(e - b - 2)) == comp
                : keyMatches(b, e, comp, &scratch_);
    }
    return true;
  }
  bool String(const char* b, const char* e, bool) { return scalar(b, e); }
  bool Number(const char* b, const char* e) { return scalar(b, e); }
  bool Literal(const char* b, const char* e) { return scalar(b, e); }
  Error Failure() { return Error(); }

  std::optional<std::string_view> Found() const {
    if (!found_)
      return std::nullopt;
    return std::string_view(foundBegin_, static_cast<size_t>(foundEnd_ - foundBegin_));
  }

 private:
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);

  struct Level {
    bool object = false;
    bool keyMatched = false;  // objects: the key of the member being read is the component
    size_t items = 0;         // arrays: the elements begun so far
  };

  // Whether the value beginning now at depth_ is the one the path goes through. A value the
  // path selects again (a later duplicate key) replaces what was found below the earlier one.
  bool selected() {
    if (depth_ != onPath_)
      return false;
    bool sel = true;
    if (depth_ > 0) {
      Level& l = level_[depth_];
      sel = l.object ? l.keyMatched : l.items++ == index_[depth_ - 1];
    }
    if (sel)
      found_ = false;
    return sel;
  }

  bool open(const char* at, bool object) {
    if (selected()) {
      if (depth_ == comps_.size()) {
        foundBegin_ = at;
        targetDepth_ = depth_ + 1;
      } else {
        onPath_ = depth_ + 1;
        level_[onPath_] = Level{object, false, 0};
      }
    }
    ++depth_;
    return true;
  }

  bool close(const char* after) {
    if (depth_ == targetDepth_) {
      foundEnd_ = after;
      found_ = true;
      targetDepth_ = 0;
    }
    if (depth_ == onPath_)
      --onPath_;
    --depth_;
    return true;
  }

  bool scalar(const char* b, const char* e) {
    if (selected() && depth_ == comps_.size()) {
      foundBegin_ = b;
      foundEnd_ = e;
      found_ = true;
    }
    return true;
  }

  std::span<const std::string> comps_;
  std::vector<size_t> index_;  // each component as an array index, kNoIndex when it is none
  std::vector<Level> level_;   // by depth, for the containers on the path
  std::string scratch_;
  size_t depth_ = 0;
  size_t onPath_ = 0;       // the depth of the deepest open container on the path
  size_t targetDepth_ = 0;  // the depth of the open container the path reaches, 0 when none
  const char* foundBegin_ = nullptr;
  const char* foundEnd_ = nullptr;
  bool found_ = false;
};

// Produces the text for the part of a path that does not exist yet. It keeps a reference to the
// components and a view of the value, so both must outlive it.
class Setter {
 public:
  Setter(const std::vector<std::string>& comps, std::string_view value)
      : comps_(comps), value_(value) {}

  // The text that creates comps_[i..] below a new container, ending in the value.
  Result<std::string> Build(size_t i) const {
    // Openings are appended to head and closings put at the front of tail, so they nest correctly.
    // For components "a", "2" and value 5, head becomes {"a":[null,null, and tail ]}, giving
    // {"a":[null,null,5]}.
    std::string head, tail;
    for (; i < comps_.size(); ++i) {
      size_t idx;
      bool tooLarge;
      // With no existing container to decide the kind, the component's form does: "0" creates an
      // array here, although it would name a member in an existing object.
      if (parseIndex(comps_[i], &idx, &tooLarge)) {
        if (tooLarge)
          return tooLargeError(comps_[i]);
        head += '[';
        for (size_t k = 0; k < idx; ++k)
          head += "null,";
        tail.insert(tail.begin(), ']');
      } else {
        head += '{';
        AppendQuoted(&head, comps_[i]);
        head += ':';
        tail.insert(tail.begin(), '}');
      }
    }
    head.append(value_);
    head += tail;
    return head;
  }

  static Error tooLargeError(const std::string& c) {
    return Error(Sprintf("array index %s out of range", c));
  }

 private:
  const std::vector<std::string>& comps_;
  std::string_view value_;
};

// What SetPath changes: the bytes [from, to) of the document become with(): text made here, or
// the value given. `blank` when the document was empty and stands for "{}".
struct Edit {
  size_t from = 0;
  size_t to = 0;
  std::string text;
  std::string_view value;
  bool made = false;
  bool blank = false;

  std::string_view with() const { return made ? std::string_view(text) : value; }
};

Edit splice(const char* base, const char* b, const char* e, std::string_view value) {
  Edit out;
  out.from = static_cast<size_t>(b - base);
  out.to = static_cast<size_t>(e - base);
  out.value = value;
  return out;
}

Edit splice(const char* base, const char* b, const char* e, std::string text) {
  Edit out = splice(base, b, e, std::string_view());
  out.text = std::move(text);
  out.made = true;
  return out;
}

// Finds the change that sets `path` to `valueJson` in `doc`, which is valid JSON and not blank.
Result<Edit> locateIn(std::string_view doc, std::string_view path, std::string_view valueJson) {
  const char* base = doc.data();
  const char* end = base + doc.size();
  const char* b = detail::SkipSpace(base, end);
  const char* e = detail::SkipValue(b, end);
  if (path.empty())
    return splice(base, b, e, valueJson);
  std::vector<std::string> comps = SplitPath(path);
  Setter setter(comps, valueJson);
  std::string scratch;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& comp = comps[i];
    if (*b == '{') {
      const char* found = nullptr;
      const char* foundEnd = nullptr;
      const char* lastEnd = b + 1;  // where a new member goes: after the last value
      bool empty = true;
      const char* p = detail::SkipSpace(b + 1, end);
      while (*p != '}') {
        const char* keyEnd = detail::SkipString(p, end);
        bool match = keyMatches(p, keyEnd, comp, &scratch);
        const char* v = detail::SkipSpace(detail::SkipSpace(keyEnd, end) + 1, end);
        const char* vEnd = detail::SkipValue(v, end);
        if (match) {
          found = v;
          foundEnd = vEnd;
        }
        empty = false;
        lastEnd = vEnd;
        p = detail::SkipSpace(vEnd, end);
        if (*p == ',')
          p = detail::SkipSpace(p + 1, end);
      }
      if (found) {
        b = found;
        e = foundEnd;
        continue;
      }
      Result<std::string> rest = setter.Build(i + 1);
      if (!rest.ok())
        return rest.error();
      std::string member = empty ? "" : ",";
      AppendQuoted(&member, comp);
      member += ':';
      member += rest.value();
      return splice(base, lastEnd, lastEnd, std::move(member));
    }
    if (*b == '[') {
      size_t idx;
      bool tooLarge;
      if (!parseIndex(comp, &idx, &tooLarge)) {
        return Error(Sprintf("cannot set %q in an array: not an index", comp));
      }
      if (tooLarge)
        return Setter::tooLargeError(comp);
      size_t n = 0;
      const char* lastEnd = b + 1;
      const char* p = detail::SkipSpace(b + 1, end);
      const char* found = nullptr;
      while (*p != ']') {
        const char* vEnd = detail::SkipValue(p, end);
        if (n == idx) {
          found = p;
          lastEnd = vEnd;
          break;
        }
        ++n;
        lastEnd = vEnd;
        p = detail::SkipSpace(vEnd, end);
        if (*p == ',')
          p = detail::SkipSpace(p + 1, end);
      }
      if (found) {
        b = found;
        e = lastEnd;
        continue;
      }
      Result<std::string> rest = setter.Build(i + 1);
      if (!rest.ok())
        return rest.error();
      std::string items = n ? "," : "";
      for (size_t k = n; k < idx; ++k)
        items += "null,";
      items += rest.value();
      return splice(base, lastEnd, lastEnd, std::move(items));
    }
    // A scalar in the way: it becomes the container the rest of the path needs.
    Result<std::string> rest = setter.Build(i);
    if (!rest.ok())
      return rest.error();
    return splice(base, b, e, std::move(rest).value());
  }
  return splice(base, b, e, valueJson);
}

// The same for any document: validates both texts first.
Result<Edit> locate(std::string_view doc, std::string_view path, std::string_view valueJson) {
  if (Error err = detail::Validate(valueJson))
    return Error("invalid JSON value: " + err.message());
  const char* base = doc.data();
  const char* end = base + doc.size();
  const bool blank = detail::SkipSpace(base, end) == end;
  if (blank)
    doc = "{}";
  if (Error err = detail::Validate(doc))
    return err;
  Result<Edit> out = locateIn(doc, path, valueJson);
  if (out.ok())
    out.value().blank = blank;
  return out;
}

}  // namespace

Result<std::optional<std::string_view>> FindPath(std::string_view doc, std::string_view path) {
  if (path.empty())
    return FindPath(doc, std::span<const std::string>());
  const std::vector<std::string> comps = SplitPath(path);
  return FindPath(doc, std::span<const std::string>(comps));
}

Result<std::optional<std::string_view>> FindPath(std::string_view doc,
                                                 std::span<const std::string> comps) {
  const char* base = doc.data();
  const char* end = base + doc.size();
  if (detail::SkipSpace(base, end) == end)
    return std::optional<std::string_view>();  // "{}" has no value below it, nor is it here
  PathFinder finder(comps);
  if (Error err = detail::Scan(doc, finder))
    return err;
  return finder.Found();
}

Value::Kind KindOfText(std::string_view value) {
  switch (value.empty() ? 'n' : value.front()) {
    case '{':
      return Value::Kind::kObject;
    case '[':
      return Value::Kind::kArray;
    case '"':
      return Value::Kind::kString;
    case 't':
    case 'f':
      return Value::Kind::kBool;
    case 'n':
      return Value::Kind::kNull;
    default:
      return Value::Kind::kNumber;
  }
}

std::vector<std::string_view> ArrayItems(std::string_view array) {
  std::vector<std::string_view> out;
  const char* end = array.data() + array.size();
  const char* p = detail::SkipSpace(array.data() + 1, end);
  while (p != end && *p != ']') {
    const char* vEnd = detail::SkipValue(p, end);
    out.emplace_back(p, static_cast<size_t>(vEnd - p));
    p = detail::SkipSpace(vEnd, end);
    if (p != end && *p == ',')
      p = detail::SkipSpace(p + 1, end);
  }
  return out;
}

void MemberTexts(std::string_view object, std::span<const std::string_view> keys,
                 std::span<std::string_view> values) {
  for (std::string_view& v : values)
    v = {};
  std::string scratch;
  const char* end = object.data() + object.size();
  const char* p = detail::SkipSpace(object.data() + 1, end);
  while (p != end && *p != '}') {
    const char* keyEnd = detail::SkipString(p, end);
    const char* v = detail::SkipSpace(detail::SkipSpace(keyEnd, end) + 1, end);
    const char* vEnd = detail::SkipValue(v, end);
    // The key's text once, then compared with each name.
    std::string_view key(p + 1, static_cast<size_t>(keyEnd - p - 2));
    if (!plainKey(key)) {
      scratch.clear();
      detail::DecodeString(p, keyEnd, &scratch);
      key = scratch;
    }
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      if (key == keys[i]) {
        values[i] = std::string_view(v, static_cast<size_t>(vEnd - v));
        break;
      }
    }
    p = detail::SkipSpace(vEnd, end);
    if (p != end && *p == ',')
      p = detail::SkipSpace(p + 1, end);
  }
}

std::string TokenText(std::string_view token) {
  std::string out;
  detail::DecodeString(token.data(), token.data() + token.size(), &out);
  return out;
}

std::string EscapePathComponent(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '.' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  // Starting with one empty component means an empty path still yields one, and a trailing "."
  // adds an empty last one.
  std::vector<std::string> comps(1);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A backslash before any other character, or at the very end, is kept as an ordinary
    // character. The path a\.b.c splits into "a.b" and "c".
    if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '.' || path[i + 1] == '\\')) {
      comps.back() += path[++i];
    } else if (c == '.') {
      comps.emplace_back();
    } else {
      comps.back() += c;
    }
  }
  return comps;
}

namespace {

// `doc` with the span of `edit` replaced, in one buffer of the exact size.
std::string spliced(std::string_view doc, const Edit& edit) {
  std::string out;
  out.reserve(doc.size() - (edit.to - edit.from) + edit.with().size());
  out.append(doc.substr(0, edit.from));
  out.append(edit.with());
  out.append(doc.substr(edit.to));
  return out;
}

}  // namespace

Result<std::string> SetPath(std::string_view doc, std::string_view path,
                            std::string_view valueJson) {
  Result<Edit> found = locate(doc, path, valueJson);
  if (!found.ok())
    return found.error();
  const Edit& edit = found.value();
  return spliced(edit.blank ? std::string_view("{}") : doc, edit);
}

Error SetPathInPlace(std::string& doc, std::string_view path, std::string_view valueJson) {
  Result<Edit> found = locate(doc, path, valueJson);
  if (!found.ok())
    return found.error();
  const Edit& edit = found.value();
  if (edit.blank)
    doc = "{}";
  const size_t size = doc.size() - (edit.to - edit.from) + edit.with().size();
  if (size > doc.capacity()) {
    // No room to grow in place: one new buffer of the exact size, not one twice as large.
    doc = spliced(doc, edit);
    return Error();
  }
  doc.replace(edit.from, edit.to - edit.from, edit.with());
  return Error();
}

}  // namespace kedo::json
