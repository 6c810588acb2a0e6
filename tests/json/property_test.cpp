// Randomised cross-checks: Layout against a plain recursive model of the layout rules, SetPath
// against the same change made on the parsed tree, and FindPath against a walk down that tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/layout.h"
#include "json/parse.h"
#include "json/path.h"

namespace kedo::json {
namespace {

// A document generator with awkward choices: duplicate and escaped keys, strings that hold
// brackets and commas, widths near the line limit, and random whitespace between tokens.
class Gen {
 public:
  // A fixed seed repeats the same documents on each run with one standard library. The engine's
  // sequence is set by the standard, but that of uniform_int_distribution is not, so another
  // library may produce other documents.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string Doc() {
    std::string s;
    Value(s, 0, true);
    return s;
  }
  // n must be at least 1; with 0 the bound n - 1 would wrap to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  void Space(std::string& s) {
    // Three of the seven entries are empty, so many tokens touch. The argument of Pick has to
    // follow the length of the table, here and in the tables below.
    static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    s += kSpaces[Pick(7)];
  }
  void Str(std::string& s) {
    // Each part is a complete character run or escape, so joining them in any order gives a valid
    // string. Eleven of the ten-character parts make 110 characters, which is wider than a line.
    static const char* kParts[] = {"a",       "b",        "xyz", "[",         "]",    "{",
                                   "}",       ",",        ":",   " ",         "\\\"", "\\\\",
                                   "\\u00e9", "\xC3\xA9", "\\n", "0123456789"};
    s += '"';
    size_t n = Pick(12);
    for (size_t i = 0; i < n; ++i)
      s += kParts[Pick(16)];
    s += '"';
  }
  void Key(std::string& s) {
    static const char* kKeys[] = {"\"a\"",   "\"b\"",       "\"B\"",       "\"ab\"",
                                  "\"a b\"", "\"\\u0061\"", "\"servers\"", "\"limits\"",
                                  "\"\"",    "\"a.b\"",     "\"0\"",       "\"long_member_name\""};
    s += kKeys[Pick(12)];
  }
  void Value(std::string& s, int depth, bool root) {
    // Kinds 0 to 4 are scalars and the rest containers. Past depth 5 the choice is limited to the
    // first five, which ends the recursion: containers sit at depth 5 at most and their contents
    // at depth 6.
    size_t kind = Pick(depth > 5 ? 5 : 8);
    Space(s);
    switch (kind) {
      case 0:
        s += std::to_string(static_cast<int>(Pick(2000000)) - 1000000);
        break;
      case 1: {
        // Spellings that would change if the number were read and printed again, so they show
        // whether Layout copies the token text.
        static const char* kNums[] = {"1.0",    "1e2",      "-0",
                                      "1E+400", "0.000001", "12345678901234567890"};
        s += kNums[Pick(6)];
        break;
      }
      case 2: {
        static const char* kLits[] = {"true", "false", "null"};
        s += kLits[Pick(3)];
        break;
      }
      case 3:
      case 4:
        Str(s);
        break;
      case 5:
      case 6: {
        s += '[';
        size_t n = Pick(root ? 12 : 8);
        for (size_t i = 0; i < n; ++i) {
          if (i)
            s += ',';
          Value(s, depth + 1, false);
        }
        // Matters most when n is 0, where it yields forms such as "[ ]" that still have to count
        // as empty.
        Space(s);
        s += ']';
        break;
      }
      default: {
        s += '{';
        size_t n = Pick(6);
        for (size_t i = 0; i < n; ++i) {
          if (i)
            s += ',';
          Space(s);
          Key(s);
          Space(s);
          s += ':';
          Value(s, depth + 1, false);
        }
        Space(s);
        s += '}';
        break;
      }
    }
    Space(s);
  }

  std::mt19937 rng_;
};

// The layout rules written the obvious recursive way, over a tree that keeps raw token text.
struct Node {
  char kind;        // '{', '[' or 's' (any scalar)
  std::string raw;  // scalar text or the key of this node in its parent object
  // Key and value. Not a std::pair: a pair may not hold the type still being defined.
  struct Member;
  std::vector<Member> members;
  std::vector<Node> items;
};

// Defined after Node because it holds one by value. The constructor lets emplace_back build a
// member from key and node, and the order of the two fields is what the structured binding in
// render relies on.
struct Node::Member {
  Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

// The index i is one cursor shared by skipWs, token and readNode; each moves it past what it has
// read.
void skipWs(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
    ++i;
}

// Expects valid JSON with i at the start of a token, since the string branch runs to the closing
// quote without looking at the length. The property test calls the reader after Layout has
// accepted the document.
std::string token(std::string_view t, size_t& i) {
  size_t b = i;
  if (t[i] == '"') {
    for (++i; t[i] != '"'; ++i) {
      if (t[i] == '\\')
        ++i;
    }
    ++i;
  } else {
    while (i < t.size() && std::string_view(" \t\r\n,]}").find(t[i]) == std::string_view::npos) {
      ++i;
    }
  }
  return std::string(t.substr(b, i - b));
}

// Leaves i behind the value and the blanks after it, so the caller's next character is a comma, a
// closing bracket or the end of the text.
Node readNode(std::string_view t, size_t& i) {
  skipWs(t, i);
  Node n;
  n.kind = t[i] == '{' || t[i] == '[' ? t[i] : 's';
  if (n.kind == 's') {
    n.raw = token(t, i);
  } else {
    char close = n.kind == '{' ? '}' : ']';
    ++i;
    skipWs(t, i);
    while (t[i] != close) {
      if (n.kind == '{') {
        std::string key = token(t, i);
        skipWs(t, i);
        ++i;  // ':'
        n.members.emplace_back(key, readNode(t, i));
      } else {
        n.items.push_back(readNode(t, i));
      }
      skipWs(t, i);
      if (t[i] == ',')
        ++i;
      skipWs(t, i);
    }
    ++i;
  }
  skipWs(t, i);
  return n;
}

// Looks through arrays at any depth. Members need no visit, because a node that has them is an
// object and has already returned true.
bool holdsObject(const Node& n) {
  if (n.kind == '{')
    return true;
  for (const Node& c : n.items) {
    if (holdsObject(c))
      return true;
  }
  return false;
}

// Meaningful for trees without objects: an object inside would come out as "[]". render builds the
// line before it knows, but uses it after holdsObject has ruled that out.
std::string oneLine(const Node& n) {
  if (n.kind == 's')
    return n.raw;
  std::string s = "[";
  for (size_t i = 0; i < n.items.size(); ++i)
    s += (i ? ", " : "") + oneLine(n.items[i]);
  return s + "]";
}

// The text starts without indentation, which the caller has already written; level sets the
// indentation of the lines that follow. col is the column where the value begins, and firstLine is
// true for the root alone.
std::string render(const Node& n, size_t level, size_t col, bool firstLine) {
  std::string ind(2 * level, ' ');
  std::string inner(2 * level + 2, ' ');
  if (n.kind == 's')
    return n.raw;
  if (n.kind == '{') {
    if (n.members.empty())
      return "{}";
    // Sorted by the raw key text; keys equal once decoded all sort by the text of the last of
    // them, in document order, so the value a reader keeps stays last.
    std::map<std::string, std::string> lastRaw;  // decoded key -> raw text of its last member
    auto decoded = [](const std::string& rawKey) {
      Result<Value> v = Parse(rawKey);
      return v.ok() ? std::string(v.value().AsString()) : rawKey;
    };
    // Later members overwrite earlier ones, which leaves the last raw text. The quotes are cut off
    // because they would change the order: with them, "a b" sorts before "a", as a blank is less
    // than a quote; without them the shorter a comes first.
    for (const auto& m : n.members)
      lastRaw[decoded(m.first)] = m.first.substr(1, m.first.size() - 2);
    std::vector<std::pair<std::string, const Node::Member*>> sorted;
    for (const auto& m : n.members)
      sorted.emplace_back(lastRaw[decoded(m.first)], &m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string s = "{\n";
    for (size_t i = 0; i < sorted.size(); ++i) {
      const auto& [k, v] = *sorted[i].second;
      // k still has its quotes, so the value's column is indentation, key, colon and blank: at
      // level 0 the key "ab" gives 2 + 4 + 2 = 8.
      s += inner + k + ": " + render(v, level + 1, inner.size() + k.size() + 2, false);
      s += i + 1 < sorted.size() ? ",\n" : "\n";
    }
    return s + ind + "}";
  }
  if (n.items.empty())
    return "[]";
  // Signed, because a long key can push col past the limit and an unsigned difference would wrap
  // to a huge room. An array at column 8 has 79 - 8 = 71 characters: a line of 71 stays whole, one
  // of 72 is broken up. With a room of 3 even "[1]" is broken up.
  long room = static_cast<long>(firstLine ? 80 : 79) - static_cast<long>(col);
  std::string line = oneLine(n);
  if (!holdsObject(n) && room > 3 && static_cast<long>(line.size()) <= room)
    return line;
  std::string s = "[\n";
  for (size_t i = 0; i < n.items.size(); ++i) {
    s += inner + render(n.items[i], level + 1, inner.size(), false);
    // Items are separated by a comma, a blank and a line break, members by a comma and a line
    // break alone. The comparison is exact, so the blank counts.
    s += i + 1 < n.items.size() ? ", \n" : "\n";
  }
  return s + ind + "]";
}

TEST(LayoutPropertyTest, MatchesTheRulesOnRandomDocuments) {
  Gen gen(20240607);
  for (int round = 0; round < 400; ++round) {
    std::string doc = gen.Doc();
    SCOPED_TRACE(doc);
    Result<std::string> got = Layout(doc);
    // No document is skipped here, not even one with 1E+400: Layout accepts the token, and the
    // model parses nothing but keys.
    ASSERT_TRUE(got.ok()) << got.error().message();
    size_t i = 0;
    std::string want = render(readNode(doc, i), 0, 0, true) + "\n";
    ASSERT_EQ(got.value(), want);
    // Layout's own output has to be a fixed point, or laying out a stored text again would change
    // it.
    Result<std::string> again = Layout(got.value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), got.value());
  }
}

// The model: the same change made on the parsed tree.
void setModel(Value& v, const std::vector<std::string>& comps, size_t k, const Value& value) {
  if (k == comps.size()) {
    v = value;
    return;
  }
  const std::string& c = comps[k];
  // Decides between key and index only outside objects; the object branch comes first and takes
  // "0" as a name.
  bool index = !c.empty() && c.find_first_not_of("0123456789") == std::string::npos;
  if (v.IsObject()) {
    for (Member& m : v.AsObject()) {
      if (m.first == c)
        return setModel(m.second, comps, k + 1, value);
    }
    // The new member is added to a copy and the object rebuilt from it. The search then starts
    // again, because the assignment to v replaces the members it had and the place of the new one
    // is not assumed.
    Value::Object members = v.AsObject();
    members.emplace_back(c, Value());
    v = Value::MakeObject(std::move(members));
    for (Member& m : v.AsObject()) {
      if (m.first == c)
        return setModel(m.second, comps, k + 1, value);
    }
  }
  if (v.IsArray() && index) {
    size_t idx = std::stoul(c);
    Value::Array& a = v.AsArray();
    // Fills up with default values, the counterpart of the nulls SetPath writes: index 3 in an
    // array of one makes four items.
    if (a.size() <= idx)
      a.resize(idx + 1);
    return setModel(a[idx], comps, k + 1, value);
  }
  ASSERT_FALSE(v.IsArray()) << "the setter should have refused " << c;
  // A scalar, or the empty value just added above, gives way to an empty container of the kind the
  // component asks for. The same k is then tried again and now enters the object or the array
  // branch, so this happens once per component.
  v = index ? Value::MakeArray({}) : Value::MakeObject({});
  setModel(v, comps, k, value);
}

TEST(SetPathPropertyTest, MatchesTheChangeOnTheTree) {
  Gen gen(7);
  const char* comps[] = {"a", "b", "servers", "0", "1", "3", "a\\.b", "", "limits"};
  const char* values[] = {"1", "null", "[1,{\"x\":2}]", "{\"k\":\"v\"}", "\"s\""};
  int set = 0;
  for (int round = 0; round < 400; ++round) {
    std::string doc = gen.Doc();
    std::string path = comps[gen.Pick(9)];
    for (size_t n = gen.Pick(3); n > 0; --n)
      path += std::string(".") + comps[gen.Pick(9)];
    std::string value = values[gen.Pick(5)];
    SCOPED_TRACE(doc + " | " + path + " | " + value);
    Result<std::string> got = SetPath(doc, path, value);
    Result<Value> before = Parse(doc);
    if (!before.ok()) {  // e.g. 1E+400 cannot be read as a double; the setter does not care
      continue;
    }
    Value model = before.value();
    // The one refusal allowed is a name used on an array. The indices reach 3 at most, so an
    // out-of-range error would be a failure of the test.
    if (!got.ok()) {
      EXPECT_NE(got.error().message().find("not an index"), std::string::npos)
          << got.error().message();
      continue;
    }
    ++set;
    // An empty path addresses the whole document.
    std::vector<std::string> parts = path.empty() ? std::vector<std::string>() : SplitPath(path);
    setModel(model, parts, 0, Parse(value).value());
    Result<Value> after = Parse(got.value());
    ASSERT_TRUE(after.ok()) << after.error().message() << "\n" << got.value();
    EXPECT_TRUE(DeepEqual(after.value(), model)) << got.value();
  }
  // Rounds that are skipped or refused check little, so a minimum of real changes keeps the test
  // from passing on them alone.
  EXPECT_GT(set, 200);
}

// The model of FindPath: the walk down the parsed tree, whose objects keep the last of duplicate
// keys.
const Value* findModel(const Value& v, const std::vector<std::string>& comps, size_t k) {
  if (k == comps.size())
    return &v;
  const std::string& c = comps[k];
  if (v.IsObject()) {
    const Value* m = v.Find(c);
    return m ? findModel(*m, comps, k + 1) : nullptr;
  }
  // Fewer than nine digits keep std::stoul in range; a longer index counts as not found. "00"
  // passes and reads as 0.
  bool index = !c.empty() && c.size() < 9 && c.find_first_not_of("0123456789") == std::string::npos;
  if (v.IsArray() && index && std::stoul(c) < v.AsArray().size())
    return findModel(v.AsArray()[std::stoul(c)], comps, k + 1);
  return nullptr;
}

TEST(FindPathPropertyTest, MatchesTheWalkDownTheTree) {
  Gen gen(11);
  const char* comps[] = {"a", "b", "servers", "0", "1", "3", "a\\.b", "", "limits", "00"};
  int found = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string doc = gen.Doc();
    std::string path = comps[gen.Pick(10)];
    for (size_t n = gen.Pick(4); n > 0; --n)
      path += std::string(".") + comps[gen.Pick(10)];
    // About one round in eight asks for the whole document, which the joined components rarely
    // produce.
    if (gen.Pick(8) == 0)
      path.clear();
    SCOPED_TRACE(doc + " | " + path);
    Result<Value> tree = Parse(doc);
    if (!tree.ok())  // e.g. 1E+400 cannot be read as a double; the finder does not care
      continue;
    Result<std::optional<std::string_view>> got = FindPath(doc, path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> parts = path.empty() ? std::vector<std::string>() : SplitPath(path);
    const Value* want = findModel(tree.value(), parts, 0);
    // Has to stop on a mismatch, since both pointers are followed below.
    ASSERT_EQ(got.value().has_value(), want != nullptr);
    if (!want)
      continue;
    ++found;
    const std::string_view text = *got.value();
    // Parse accepts blanks around a value, so the comparison of trees would not notice a view that
    // is too wide.
    EXPECT_TRUE(!text.empty() && text.front() != ' ' && text.back() != ' ');
    Result<Value> value = Parse(text);
    ASSERT_TRUE(value.ok()) << value.error().message() << "\n" << text;
    EXPECT_TRUE(DeepEqual(value.value(), *want)) << text;
  }
  EXPECT_GT(found, 200);
}

}  // namespace
}  // namespace kedo::json
