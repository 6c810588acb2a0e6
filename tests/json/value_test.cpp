/*
 * Checks how JSON values are built, looked up, compared and destroyed. Objects must come out with
 * keys in byte order and the last of equal keys kept; DeepEqual must ignore key order and number
 * spelling but not array order. Most values are built by hand, the comparison table goes through
 * Parse, and the last test nests values so deeply that recursion would exhaust the stack.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"

namespace kedo::json {
namespace {

std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const Member& m : v.AsObject())
    out.push_back(m.first);
  return out;
}

// With n = 3 the members arrive as k1002, k1001, k1000, then the accented key, K and a second
// k1001, so the input is neither sorted nor unique. K is byte 0x4B and sorts before the lower-case
// keys.
TEST(MakeObjectTest, SortsByBytesAndKeepsTheLastDuplicate) {
  for (size_t n : {3u, 40u}) {  // the small in-place sort and the general one
    SCOPED_TRACE(n);
    Value::Object members;
    std::vector<std::string> want;
    for (size_t i = n; i-- > 0;) {
      // Starting at 1000 gives every number four digits, so byte order and numeric order agree.
      std::string k = "k" + std::to_string(1000 + i);
      members.emplace_back(k, Value::Number(static_cast<double>(i)));
      want.insert(want.begin(), k);
    }
    members.emplace_back("\xC3\xA9", Value::Bool(true));  // sorts after ASCII
    members.emplace_back("K", Value::Null());
    members.emplace_back("k1001", Value::String("last"));
    want.insert(want.begin(), "K");
    want.push_back("\xC3\xA9");
    Value v = Value::MakeObject(std::move(members));
    EXPECT_EQ(keys(v), want);
    EXPECT_EQ(v.Find("k1001")->AsString(), "last");
    EXPECT_EQ(v.Find("k1000")->AsDouble(), 0);
    EXPECT_EQ(v.Find("k"), nullptr);
  }
}

TEST(ValueTest, KindsAndFind) {
  EXPECT_EQ(Value().kind(), Value::Kind::kNull);
  EXPECT_EQ(Value::Bool(false).kind(), Value::Kind::kBool);
  EXPECT_EQ(Value::Number(1).kind(), Value::Kind::kNumber);
  EXPECT_EQ(Value::String("").kind(), Value::Kind::kString);
  EXPECT_EQ(Value::MakeArray({}).kind(), Value::Kind::kArray);
  EXPECT_EQ(Value::MakeObject({}).kind(), Value::Kind::kObject);
  EXPECT_EQ(Value::Number(0.5).RawNumber(), "0.5");
  EXPECT_EQ(Value::MakeArray({}).Find("a"), nullptr);
}

TEST(DeepEqualTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"100", "1e2", true},
      {"0", "-0", true},
      {"1", "\"1\"", false},
      {"null", "false", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"[1,2]", "[2,1]", false},
      {"[[]]", "[{}]", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Result<Value> a = Parse(c.a);
    Result<Value> b = Parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(DeepEqual(a.value(), b.value()), c.equal);
    // Swapping the sides catches a comparison that only walks the members of its first argument,
    // as with {"a":1} against {"a":1,"b":null}.
    EXPECT_EQ(DeepEqual(b.value(), a.value()), c.equal);
  }
}

// Far deeper than any parsed document: copying, comparing and destroying must not recurse.
TEST(ValueTest, VeryDeepValuesAreSafe) {
  const size_t depth = 200000;
  Value v = Value::Number(1);
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2) {
      Value::Array a;
      a.push_back(std::move(v));
      v = Value::MakeArray(std::move(a));
    } else {
      Value::Object o;
      o.emplace_back("k", std::move(v));
      v = Value::MakeObject(std::move(o));
    }
  }
  // The copy must be independent: the write to its innermost number below has to leave v
  // unchanged.
  Value copy = v;
  EXPECT_TRUE(DeepEqual(v, copy));
  // Change the innermost number of the copy: the values now differ.
  Value* cur = &copy;
  while (!cur->IsNumber()) {
    cur = cur->IsArray() ? &cur->AsArray()[0] : &cur->AsObject()[0].second;
  }
  *cur = Value::Number(2);
  EXPECT_FALSE(DeepEqual(v, copy));
  Value assigned;
  assigned = copy;
  EXPECT_TRUE(DeepEqual(assigned, copy));
}

}  // namespace
}  // namespace kedo::json
