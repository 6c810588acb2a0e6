/*
 * Checks the exact bytes the JSON encoder produces for strings, numbers, nested documents and
 * maps. Writer calls are made in document order, with a Key before each object member, and the
 * writer supplies the commas. Take hands over the text and leaves the writer empty for reuse. A
 * value that JSON cannot express is reported through error() while the output stays well formed.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/parse.h"

namespace kedo::json {
namespace {

TEST(QuoteStringTest, WebSafeEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"slash and del kept", "/\x7f", "\"/\x7f\""},
      {"non-ascii kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"invalid bytes",
       "a\xFF\xC3"
       "b\xED\xA0\x80",
       R"("a\ufffd\ufffdb\ufffd\ufffd\ufffd")"},
      {"cut sequence at end", "\xE2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteString(c.in), c.want);
  }
}

// Plain digits are used from 1e-6 up to but not including 1e21, exponent form outside that.
// 9007199254740993.0 already rounds to ...992 as a double, so that is what must be printed.
TEST(FormatNumberTest, StandardForms) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {123456789, "123456789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e22, "-1.5e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.d), c.want);
  }
}

TEST(WriterTest, NestedRecord) {
  Writer w;
  w.BeginObject();
  w.Key("servers");
  w.BeginArray();
  w.BeginObject();
  w.Key("host");
  w.String("10.0.0.1");
  w.Key("port");
  w.Int(-8080);
  w.Key("big");
  // The largest uint64_t, which Int could not take without changing its value.
  w.Uint(18446744073709551615ull);
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("ok");
  w.Bool(true);
  w.Key("off");
  w.Bool(false);
  w.Key("rate");
  w.Double(0.5);
  w.Key("raw");
  // The fragment goes in as it is, but the writer still puts commas around it.
  w.Raw(R"({"x":[1,2]})");
  w.Key("<k>");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  ASSERT_TRUE(w.error().ok());
  std::string text = w.Take();
  EXPECT_EQ(text,
            R"({"servers":[{"host":"10.0.0.1","port":-8080,"big":18446744073709551615},[],null],)"
            R"("ok":true,"off":false,"rate":0.5,"raw":{"x":[1,2]},"\u003ck\u003e":{}})");
  EXPECT_TRUE(Parse(text).ok());
  EXPECT_EQ(w.Take(), "");
  // After Take, a new value must start without a comma left over from the old document.
  w.Int(1);
  EXPECT_EQ(w.Take(), "1");
}

TEST(WriterTest, NonFiniteDoubleIsAnError) {
  Writer w;
  w.BeginArray();
  w.Double(1);
  w.Double(std::nan(""));
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  // The first error is kept: the infinity written later does not replace the NaN message. Both
  // become null, so the array keeps its three elements.
  EXPECT_EQ(w.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(w.Take(), "[1,null,null]");
}

// Bytes compare as unsigned values: B (0x42) comes before a (0x61) and b (0x62), and the é,
// starting with 0xC3, comes last.
TEST(WriteMapTest, KeysInByteOrder) {
  std::map<std::string, bool> m{{"b", true}, {"B", false}, {"\xC3\xA9", true}, {"a", false}};
  Writer w;
  WriteMap(w, m, [](Writer& out, bool v) { out.Bool(v); });
  EXPECT_EQ(w.Take(), "{\"B\":false,\"a\":false,\"b\":true,\"\xC3\xA9\":true}");
}

}  // namespace
}  // namespace kedo::json
