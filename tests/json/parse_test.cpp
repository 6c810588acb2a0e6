/*
 * Checks which texts Parse accepts, the tree it builds from them and the exact wording of its
 * errors, then the narrower rules ParseObject has for the root. Valid input goes through
 * mustParse, while failing input calls the parser directly and asserts the failure before reading
 * the error. The depth tests build their input from kMaxDepth, so they follow the limit if it
 * changes.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/scanner.h"

namespace kedo::json {
namespace {

// Returns the tree by value, so it outlives the Result. A failure is recorded and yields a default
// Value, which lets the caller go on.
Value mustParse(std::string_view text) {
  Result<Value> r = Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : Value();
}

TEST(ParseTest, BuildsEveryKind) {
  Value v = mustParse(R"( {"n": null, "t": true, "f": false, "s": "x", "a": [1, "2", []],
                          "o": {"k": {}}} )");
  // This must be fatal, because the lookups below treat v as an object.
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.AsObject().size(), 6u);
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_FALSE(v.Find("f")->AsBool());
  EXPECT_EQ(v.Find("s")->AsString(), "x");
  // The reference points into v, so v has to stay alive and unchanged while it is used.
  const Value::Array& a = v.Find("a")->AsArray();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].AsDouble(), 1);
  EXPECT_EQ(a[1].AsString(), "2");
  EXPECT_TRUE(a[2].IsArray());
  EXPECT_TRUE(a[2].AsArray().empty());
  const Value* k = v.Find("o")->Find("k");
  // Find gives a null pointer for a missing key, so the result is checked before it is used.
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->IsObject());
  EXPECT_TRUE(k->AsObject().empty());
}

// A document need not be an object or array, and whitespace on both sides of the root is ignored.
TEST(ParseTest, AnyRootKind) {
  EXPECT_TRUE(mustParse("null").IsNull());
  EXPECT_EQ(mustParse(" \t\r\n\"s\"\n").AsString(), "s");
  EXPECT_EQ(mustParse("-0.5e1").AsDouble(), -5);
  EXPECT_EQ(mustParse("[1,2]").AsArray().size(), 2u);
  EXPECT_TRUE(mustParse("false").IsBool());
}

// A number is kept twice, as a double and as the text it was written in, so that rounding loses
// nothing. 9007199254740993 is 2^53 + 1, which a double cannot hold; it reads as ...992 while the
// raw text keeps the 3. A number too small for a double, such as 1e-400, becomes 0, whereas one
// too large is an error in the Errors test.
TEST(ParseTest, NumbersKeepTheirText) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0},
      {"1.0", 1},
      {"1e2", 100},
      {"1E+2", 100},
      {"-0", 0},
      {"123.4500", 123.45},
      {"9007199254740993", 9007199254740992.0},
      {"1e-400", 0},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = mustParse(c.text);
    ASSERT_TRUE(v.IsNumber());
    EXPECT_EQ(v.AsDouble(), c.value);
    EXPECT_EQ(v.RawNumber(), c.text);
  }
  // -0 compares equal to 0, so the table above cannot tell them apart and the sign bit is checked
  // by itself.
  EXPECT_TRUE(std::signbit(mustParse("-0").AsDouble()));
}

TEST(ParseTest, DuplicateKeysKeepTheLast) {
  // Four members go in and two come out. The later value wins even when it is of another kind,
  // here an object in place of a number.
  Value v = mustParse(R"({"a": 1, "b": 2, "a": {"x": 3}, "b": 4})");
  ASSERT_EQ(v.AsObject().size(), 2u);
  EXPECT_TRUE(v.Find("a")->IsObject());
  EXPECT_EQ(v.Find("b")->AsDouble(), 4);
}

TEST(ParseTest, StringDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", R"("abc")", "abc"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"bmp escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("a\ud83db")",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"high then high", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high then escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"escaped nul", R"("\u0000")", std::string(1, '\0')},
      {"valid utf8 kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"bad lead byte",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf8 surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"del kept", "\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = mustParse(c.text);
    ASSERT_TRUE(v.IsString());
    // The wanted text is a std::string so that the escaped NUL case can hold one zero byte; a
    // plain literal would end there and compare as empty.
    EXPECT_EQ(v.AsString(), c.want);
    // Keys decode the same way.
    Value o = mustParse("{" + c.text + ":1}");
    // The size is asserted first because the next line indexes the first member.
    ASSERT_EQ(o.AsObject().size(), 1u);
    EXPECT_EQ(o.AsObject()[0].first, c.want);
  }
}

TEST(ParseTest, Errors) {
  // Input that stops too early has one message wherever it stops, and a wrong character is named
  // together with what was expected there. "01" shows where a number ends: 0 is complete by
  // itself, so the 1 is reported as text after the top-level value. 1e400 is valid JSON but too
  // large for a double, and its message quotes the number as written.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into a value of type float64"},
      {"[-1e999]", "json: cannot unmarshal number -1e999 into a value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> r = Parse(c.text);
    ASSERT_FALSE(r.ok());
    // The whole message is compared, so any change of wording or quoting has to be made here too.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ParseTest, DepthLimit) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit is inclusive: exactly kMaxDepth levels are accepted and one more is refused.
  EXPECT_TRUE(Parse(nested(kMaxDepth, '[', ']')).ok());
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    std::string deep = open == '[' ? nested(kMaxDepth + 1, '[', ']') : "";
    // An object needs a key before it can hold another, so a run of braces will not do. The loop
    // opens kMaxDepth + 1 objects, a scalar fills the innermost, and as many braces close them.
    if (open == '{') {
      for (size_t i = 0; i <= kMaxDepth; ++i)
        deep += "{\"a\":";
      deep += "1" + std::string(kMaxDepth + 1, '}');
    }
    Result<Value> r = Parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exceeded max depth");
  }
  // Far deeper input, unterminated: still a clean error, no crash.
  Result<Value> r = Parse(std::string(1000000, '['));
  ASSERT_FALSE(r.ok());
  // The text is also unterminated, so this message shows that the depth is checked while reading,
  // before the end of input is reached.
  EXPECT_EQ(r.error().message(), "exceeded max depth");
}

TEST(ParseTest, DeepValueAtTheLimitIsComplete) {
  std::string text;
  // kMaxDepth - 1 objects and the array [7] make exactly kMaxDepth levels, the deepest text that
  // is accepted.
  for (size_t i = 1; i < kMaxDepth; ++i)
    text += "{\"k\":";
  text += "[7]" + std::string(kMaxDepth - 1, '}');
  Value v = mustParse(text);
  const Value* cur = &v;
  // Walks down as many levels as were built, checking each, so a tree cut short near the limit is
  // noticed.
  for (size_t i = 1; i < kMaxDepth; ++i) {
    ASSERT_TRUE(cur->IsObject());
    cur = cur->Find("k");
    ASSERT_NE(cur, nullptr);
  }
  ASSERT_TRUE(cur->IsArray());
  EXPECT_EQ(cur->AsArray()[0].RawNumber(), "7");
}

TEST(ParseObjectTest, RootRules) {
  // A null root counts as an empty object, not as an error.
  Result<Value> r = ParseObject(" null ");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().IsObject());
  EXPECT_TRUE(r.value().AsObject().empty());

  r = ParseObject(R"({"a":[1]})");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().Find("a"), nullptr);

  // A valid text with another root fails with the name of its kind. A text that is not valid JSON
  // keeps the message Parse gives, so the syntax is judged before the kind.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into a JSON object"},
      {"\"s\"", "json: cannot unmarshal string into a JSON object"},
      {"1", "json: cannot unmarshal number into a JSON object"},
      {"true", "json: cannot unmarshal bool into a JSON object"},
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> e = ParseObject(c.text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kedo::json
