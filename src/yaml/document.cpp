// Loading YAML documents on libyaml's event parser.
#include "yaml/document.h"

#include <yaml.h>

#include <cstdint>
#include <map>
#include <memory>

namespace kedo::yaml {

namespace {

std::string lineError(size_t line, std::string_view reason) {
  std::string msg = "yaml: line ";
  msg += std::to_string(line);
  msg += ": ";
  msg += reason;
  return msg;
}

std::string kindOf(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::kSequence:
      return "a sequence";
    case Node::Kind::kMapping:
      return "a mapping";
    case Node::Kind::kScalar:
      return "the scalar \"" + node.Scalar() + "\"";
    default:
      return "null";
  }
}

// A plain scalar that reads as null in the core schema.
bool isNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// libyaml reads UTF-8 only, takes U+0085, U+2028 and U+2029 as line ends and refuses characters
// outside its printable set, while a cluster file may hold any bytes in its texts (EncodeScalar
// writes them as they are). Before parsing, every byte that is not part of a character libyaml
// takes as text is written as one of the private code points U+10FE00 to U+10FEFF, and so are the
// bytes of those code points themselves, so that ToText restores the bytes exactly. Only "\n" and
// "\r" end lines, so line numbers stay those of the file.
constexpr uint32_t kByteBase = 0x10FE00;

void appendByteMark(std::string& out, unsigned char b) {
  const uint32_t cp = kByteBase + b;
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The length of the character libyaml takes as text at `s[i]`; 0 when the byte must be marked.
size_t takenLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80)
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size())
    return 0;
  uint32_t cp = c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF)
    return 0;
  const bool printable = (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                         (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!printable || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 ||
      (cp >= kByteBase && cp <= kByteBase + 0xFF)) {
    return 0;
  }
  return len;
}

std::string ToParserInput(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t len = takenLength(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      appendByteMark(out, static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// A parsed text with the marked bytes put back.
std::string ToText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xF4 && i + 3 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x8F) {
      const auto c2 = static_cast<unsigned char>(s[i + 2]);
      const auto c3 = static_cast<unsigned char>(s[i + 3]);
      if (c2 >= 0xB8 && c2 <= 0xBB && (c3 & 0xC0) == 0x80) {
        out += static_cast<char>(((c2 - 0xB8) << 6) | (c3 & 0x3F));
        i += 3;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

}  // namespace

// Builds the first document from the parser's events and reads the rest of the text only for
// its syntax.
class Loader {
 public:
  explicit Loader(std::string_view input) : input_(ToParserInput(input)) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input_.data()),
                                 input_.size());
  }
  ~Loader() { yaml_parser_delete(&parser_); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Result<Node> Load() {
    bool haveDocument = false;
    Node first;
    while (true) {
      Event ev;
      if (Error err = next(ev))
        return err;
      if (ev.e.type == YAML_STREAM_END_EVENT)
        break;
      if (ev.e.type != YAML_DOCUMENT_START_EVENT)
        continue;
      Result<Node> doc = document();
      if (!doc.ok())
        return doc.error();
      if (!haveDocument) {
        first = std::move(doc).value();
        haveDocument = true;
      }
    }
    if (!haveDocument)
      return Error("EOF");
    return first;
  }

 private:
  struct Event {
    yaml_event_t e{};
    bool set = false;
    ~Event() {
      if (set)
        yaml_event_delete(&e);
    }
  };

  Error next(Event& ev) {
    if (!yaml_parser_parse(&parser_, &ev.e))
      return parserError();
    ev.set = true;
    return Error();
  }

  Error parserError() const {
    std::string_view problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
    // A token after a complete document that starts no other one (the "," of "&a ,") is, as
    // everywhere else, content where none can be.
    if (problem == "did not find expected <document start>")
      problem = "did not find expected node content";
    return Error(lineError(parser_.problem_mark.line + 1, problem));
  }

  // The content of a document up to its end event; anchors do not reach past it.
  Result<Node> document() {
    anchors_.clear();
    nodes_ = 0;
    Node root(Node::Kind::kNull, 1);
    bool haveRoot = false;
    while (true) {
      Event ev;
      if (Error err = next(ev))
        return err;
      if (ev.e.type == YAML_DOCUMENT_END_EVENT)
        return root;
      Result<Node> n = node(ev.e);
      if (!n.ok())
        return n.error();
      if (!haveRoot) {
        root = std::move(n).value();
        haveRoot = true;
      }
    }
  }

  // The node that starts with `start`, read to its end. Nesting is bounded, so that no text can
  // use up the stack.
  Result<Node> node(const yaml_event_t& start, int depth = 0) {
    const int line = static_cast<int>(start.start_mark.line) + 1;
    if (depth > kMaxDepth)
      return Error(lineError(line, "exceeded max depth of " + std::to_string(kMaxDepth)));
    const size_t before = nodes_;
    std::string anchor;
    Node out;
    switch (start.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = text(start.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          return Error(lineError(line, "unknown anchor '" + name + "' referenced"));
        // Each alias is a copy: aliases of aliases must not grow the tree without bound.
        nodes_ += it->second.second;
        if (nodes_ > kMaxNodes)
          return Error(lineError(line, "document too large: aliases expand past " +
                                           std::to_string(kMaxNodes) + " nodes"));
        return it->second.first;
      }
      case YAML_SCALAR_EVENT: {
        anchor = text(start.data.scalar.anchor);
        std::string value = ToText(std::string_view(
            reinterpret_cast<const char*>(start.data.scalar.value), start.data.scalar.length));
        const bool plain = start.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (plain && start.data.scalar.tag == nullptr && isNullText(value)) {
          out = Node(Node::Kind::kNull, line);
        } else {
          out = Node(Node::Kind::kScalar, line);
          out.scalar_ = std::move(value);
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        anchor = text(start.data.sequence_start.anchor);
        out = Node(Node::Kind::kSequence, line);
        while (true) {
          Event ev;
          if (Error err = next(ev))
            return err;
          if (ev.e.type == YAML_SEQUENCE_END_EVENT)
            break;
          Result<Node> item = node(ev.e, depth + 1);
          if (!item.ok())
            return item.error();
          out.items_.push_back(std::move(item).value());
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        anchor = text(start.data.mapping_start.anchor);
        out = Node(Node::Kind::kMapping, line);
        while (true) {
          Event key;
          if (Error err = next(key))
            return err;
          if (key.e.type == YAML_MAPPING_END_EVENT)
            break;
          Result<Node> k = node(key.e, depth + 1);
          if (!k.ok())
            return k.error();
          Event value;
          if (Error err = next(value))
            return err;
          Result<Node> v = node(value.e, depth + 1);
          if (!v.ok())
            return v.error();
          out.entries_.emplace_back(std::move(k).value(), std::move(v).value());
        }
        break;
      }
      default:
        return Error(lineError(line, "did not find expected node content"));
    }
    ++nodes_;
    if (!anchor.empty())
      anchors_[anchor] = {out, nodes_ - before};
    return out;
  }

  static constexpr int kMaxDepth = 1000;
  static constexpr size_t kMaxNodes = 1000000;

  std::string input_;  // libyaml reads it in place
  yaml_parser_t parser_{};
  // Each anchor's node and the nodes in it.
  std::map<std::string, std::pair<Node, size_t>> anchors_;
  size_t nodes_ = 0;  // the nodes of the document so far, aliases counted by their copies
};

const Node& Node::operator[](std::string_view key) const {
  static const Node kUndefined;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key)
      return it->second;
  }
  return kUndefined;
}

Result<Node> LoadDocument(std::string_view text) {
  Loader loader(text);
  return loader.Load();
}

Error ShapeError(const Node& node, std::string_view what) {
  std::string reason = "cannot unmarshal " + kindOf(node) + " into ";
  reason += what;
  if (node.line() == 0)
    return Error("yaml: " + reason);
  return Error(lineError(static_cast<size_t>(node.line()), reason));
}

Result<std::string> ScalarText(const Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull())
    return std::string();
  if (!node.IsScalar())
    return ShapeError(node, what);
  return node.Scalar();
}

}  // namespace kedo::yaml
