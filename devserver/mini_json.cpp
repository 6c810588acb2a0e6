// A small recursive-descent JSON reader and two encoders for the test servers.
#include "devserver/mini_json.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/hex.h"

namespace kedo::testsupport {
namespace {

// Turns JSON text into a tree of JsonNode values and writes such trees back as text, compact or
// indented. The parser moves a single offset forward through the input, and value() calls itself
// for nested arrays and objects; the first failure ends the whole parse and its offset goes into
// the error message. Strings are held decoded and escaped again on output, while numbers stay as
// source text in both directions, so they lose no precision.
constexpr int kMaxDepth = 256;

// Appends one code point as one to four UTF-8 bytes: 0xE9 becomes C3 A9. Surrogates are not
// checked here; string() replaces unpaired ones before calling.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Holds a view of the text, which must outlive the parser, and is meant for one Run(). The parsing
// methods return false on failure, and callers pass that up at once so that pos_ stays where the
// problem was found.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<JsonNode> Run(std::string* error) {
    JsonNode node;
    skipSpace();
    bool ok = value(node, 0);
    if (ok) {
      skipSpace();
      // A valid value followed by anything but whitespace is an error, so "1 2" fails at offset 2.
      if (pos_ != s_.size())
        ok = fail("trailing characters");
    }
    if (!ok) {
      if (error)
        *error = err_ + " at offset " + std::to_string(pos_);
      return std::nullopt;
    }
    return node;
  }

 private:
  bool fail(const char* what) {
    // The first message wins, so an outer failure cannot hide the cause.
    if (err_.empty())
      err_ = what;
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // substr() shortens at the end of input, so a cut-off "tru" compares unequal instead of
    // reading past the end. On a mismatch pos_ stays at the start of the word.
    if (s_.substr(pos_, word.size()) != word)
      return fail("invalid literal");
    pos_ += word.size();
    return true;
  }
  // Reads exactly four hex digits, most significant first, and leaves pos_ behind them. The length
  // check up front lets the loop index without bounds checks.
  bool hex4(unsigned& out) {
    if (pos_ + 4 > s_.size())
      return fail("short unicode escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(s_[pos_++]);
      if (digit < 0)
        return fail("bad unicode escape");
      out = (out << 4) | static_cast<unsigned>(digit);
    }
    return true;
  }
  // Expects pos_ on the opening quote and leaves it just after the closing one. Bytes from 0x80 up
  // are copied unchanged, without checking that they form valid UTF-8.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size())
        return fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"')
        return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size())
        return fail("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp))
            return false;
          // Code points above 0xFFFF are written as two escapes, a high surrogate followed by a
          // low one.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low))
              return false;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }
  // Checks the JSON number grammar without converting, so size and precision are unlimited. The
  // caller guarantees that pos_ is on '-' or a digit.
  bool number(JsonNode& node) {
    size_t start = pos_;
    if (s_[pos_] == '-')
      ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
        ++pos_;
      return pos_ - from;
    };
    size_t intStart = pos_;
    size_t n = digits();
    if (n == 0)
      return fail("bad number");
    // "0", "-0" and "0.5" pass, since their integer part is one digit long; "01" and "-01" do not.
    if (n > 1 && s_[intStart] == '0')
      return fail("leading zero");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0)
        return fail("bad fraction");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
        ++pos_;
      if (digits() == 0)
        return fail("bad exponent");
    }
    node.kind = JsonNode::Kind::kNumber;
    node.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }
  // Picks the kind from the first character and leaves pos_ just after the value. Callers skip
  // whitespace beforehand; a space here would be an unexpected character.
  bool value(JsonNode& node, int depth) {
    // Bounds the recursion so that deep input fails cleanly instead of exhausting the stack. The
    // root has depth 0, so values up to 256 levels below it are accepted.
    if (depth > kMaxDepth)
      return fail("nesting too deep");
    if (pos_ >= s_.size())
      return fail("unexpected end of input");
    char c = s_[pos_];
    if (c == '{') {
      node.kind = JsonNode::Kind::kObject;
      ++pos_;
      skipSpace();
      // The empty object is handled before the loop, because inside it a member name is required.
      // That also makes a trailing comma an error, as in {"a":1,}.
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '"')
          return fail("expected member name");
        std::string name;
        if (!string(name))
          return false;
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':')
          return fail("expected ':'");
        ++pos_;
        skipSpace();
        JsonNode member;
        if (!value(member, depth + 1))
          return false;
        // Duplicate names are all kept in source order; Find() then returns the first.
        node.members.emplace_back(std::move(name), std::move(member));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      node.kind = JsonNode::Kind::kArray;
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      // After a comma another item must follow, so "[1,]" fails when value() meets the ']'.
      while (true) {
        skipSpace();
        JsonNode item;
        if (!value(item, depth + 1))
          return false;
        node.items.push_back(std::move(item));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      node.kind = JsonNode::Kind::kString;
      return string(node.text);
    }
    if (c == 't' || c == 'f') {
      node.kind = JsonNode::Kind::kBool;
      node.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      node.kind = JsonNode::Kind::kNull;
      return literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9'))
      return number(node);
    return fail("unexpected character");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

// Appends `n` to `out`; `level` is the nesting depth and affects only indentation. An indent of 0
// drops line breaks and the space after the colon.
void encode(const JsonNode& n, std::string& out, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent == 0)
      return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(lvl), ' ');
  };
  switch (n.kind) {
    case JsonNode::Kind::kNull:
      out += "null";
      break;
    case JsonNode::Kind::kBool:
      out += n.boolean ? "true" : "false";
      break;
    case JsonNode::Kind::kNumber:
      out += n.text;
      break;
    case JsonNode::Kind::kString:
      out += QuoteJson(n.text);
      break;
    case JsonNode::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i)
          out += ',';
        newline(level + 1);
        encode(n.items[i], out, indent, level + 1);
      }
      // Only a filled container puts its closing bracket on a new line, so an empty one stays "[]"
      // even when indented. With indent 2, an item at level 2 starts after four spaces and its
      // bracket after two.
      if (!n.items.empty())
        newline(level);
      out += ']';
      break;
    case JsonNode::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i)
          out += ',';
        newline(level + 1);
        out += QuoteJson(n.members[i].first);
        out += indent ? ": " : ":";
        encode(n.members[i].second, out, indent, level + 1);
      }
      if (!n.members.empty())
        newline(level);
      out += '}';
      break;
  }
}

}  // namespace

// A linear search; the result points into this node's members, so it is valid only while they are
// neither changed nor destroyed.
const JsonNode* JsonNode::Find(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name)
      return &value;
  }
  return nullptr;
}

const JsonNode* JsonNode::FindFold(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (EqualFold(key, name))
      return &value;
  }
  return nullptr;
}

std::optional<JsonNode> ParseJson(std::string_view text, std::string* error) {
  return Parser(text).Run(error);
}

std::string QuoteJson(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string EncodeJson(const JsonNode& node) {
  std::string out;
  encode(node, out, 0, 0);
  return out;
}

std::string EncodeJsonIndented(const JsonNode& node) {
  std::string out;
  encode(node, out, 2, 0);
  out += '\n';
  return out;
}

}  // namespace kedo::testsupport
