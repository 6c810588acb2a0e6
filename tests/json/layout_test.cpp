/*
 * Compares the output of Layout byte for byte with hand-written text, and parses input and output
 * to see that both hold the same value. Tables of cases go through mustLayout, which reports a
 * failure without stopping the test, so the remaining cases still run. Rejected input is also
 * given to Parse, because both must fail with the same message. Two tests feed the output back in,
 * since laying out laid-out text must change nothing.
 */
#include "json/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/scanner.h"

namespace kedo::json {
namespace {

// On failure this records the error and returns an empty string. Successful output ends in a
// newline, so the caller's comparison then fails as well instead of passing by accident.
std::string mustLayout(std::string_view text) {
  Result<std::string> r = Layout(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::string();
}

// A JSON string token of exactly `n` bytes, quotes included.
std::string str(size_t n) {
  // Needs n of at least 2, because n - 2 is unsigned and would wrap. For example, str(78) is 76
  // letters between two quotes.
  return "\"" + std::string(n - 2, 'x') + "\"";
}

TEST(LayoutTest, Shapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty object", " {  } ", "{}\n"},
      {"empty array", "[\n]", "[]\n"},
      {"scalar root", " 12.50 ", "12.50\n"},
      {"string root", "\"a b\"", "\"a b\"\n"},
      {"literal root", "null", "null\n"},
      {"object sorted", R"({"b":1,"a":[1,2,3],"c":{"z":true,"y":null}})",
       "{\n"
       "  \"a\": [1, 2, 3],\n"
       "  \"b\": 1,\n"
       "  \"c\": {\n"
       "    \"y\": null,\n"
       "    \"z\": true\n"
       "  }\n"
       "}\n"},
      {"nested empty containers", R"({"d":[{}],"c":[[]],"b":[],"a":{},"e":[[],[[]]]})",
       "{\n"
       "  \"a\": {},\n"
       "  \"b\": [],\n"
       "  \"c\": [[]],\n"
       "  \"d\": [\n"
       "    {}\n"
       "  ],\n"
       "  \"e\": [[], [[]]]\n"
       "}\n"},
      {"array of objects", R"([{"a":1},{"b":[2]}])",
       "[\n"
       "  {\n"
       "    \"a\": 1\n"
       "  }, \n"
       "  {\n"
       "    \"b\": [2]\n"
       "  }\n"
       "]\n"},
      {"object deep inside an array", R"({"k":[1,[2,[{"x":3}]],4]})",
       "{\n"
       "  \"k\": [\n"
       "    1, \n"
       "    [\n"
       "      2, \n"
       "      [\n"
       "        {\n"
       "          \"x\": 3\n"
       "        }\n"
       "      ]\n"
       "    ], \n"
       "    4\n"
       "  ]\n"
       "}\n"},
      {"tokens copied as written",
       R"({"n":[1.0,1e2,-0,123456789012345678901234567890,1E-7],"s":"\u00e9\n\/\"","t":[true,false,null]})",
       "{\n"
       "  \"n\": [1.0, 1e2, -0, 123456789012345678901234567890, 1E-7],\n"
       "  \"s\": \"\\u00e9\\n\\/\\\"\",\n"
       "  \"t\": [true, false, null]\n"
       "}\n"},
      {"strings with brackets and commas", R"([ "a, b" , "[x]", "{y}", " : ", "\"]"])",
       "[\"a, b\", \"[x]\", \"{y}\", \" : \", \"\\\"]\"]\n"},
      {"whitespace dropped", "{\n\t\"a\" :\r\n [ 1 ,\n 2 ] , \"b\" : { } }",
       "{\n  \"a\": [1, 2],\n  \"b\": {}\n}\n"},
      {"keys sort by raw bytes", R"({"a":1,"\u0062":2,"B":3,"ab":4,"a\"":5,"":6})",
       "{\n"
       "  \"\": 6,\n"
       "  \"B\": 3,\n"
       "  \"\\u0062\": 2,\n"
       "  \"a\": 1,\n"
       "  \"a\\\"\": 5,\n"
       "  \"ab\": 4\n"
       "}\n"},
      {"duplicate keys kept in order", R"({"b":1,"a":2,"b":3,"a":[4]})",
       "{\n  \"a\": 2,\n  \"a\": [4],\n  \"b\": 1,\n  \"b\": 3\n}\n"},
      {"long keys sharing a prefix",
       R"({"abcdefghij":1,"abcdefgh":2,"abcdefghi":3,"abcdefghia":4,"abcdefgg":5,"abcdefghiA":6})",
       "{\n  \"abcdefgg\": 5,\n  \"abcdefgh\": 2,\n  \"abcdefghi\": 3,\n  \"abcdefghiA\": 6,\n"
       "  \"abcdefghia\": 4,\n  \"abcdefghij\": 1\n}\n"},
      {"escaped backslashes before quotes", R"({"b\\":"x\\","a":["\\\"]\\",{"c":"\\"}]})",
       "{\n"
       "  \"a\": [\n"
       "    \"\\\\\\\"]\\\\\", \n"
       "    {\n"
       "      \"c\": \"\\\\\"\n"
       "    }\n"
       "  ],\n"
       "  \"b\\\\\": \"x\\\\\"\n"
       "}\n"},
      {"utf8 key bytes sort after ascii", "{\"\xC3\xA9\":1,\"z\":2}",
       "{\n  \"z\": 2,\n  \"\xC3\xA9\": 1\n}\n"},
  };
  for (const Case& c : cases) {
    // The trace adds the case name to a failure message, including one raised inside mustLayout.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustLayout(c.in), c.want);
  }
}

// The one-line form must end at or before column 79 (80 on the first line of the text).
TEST(LayoutTest, OneLineRoom) {
  // The cases come in pairs one byte apart, to catch an off-by-one in the width count. In "member
  // fits with several elements" the array is 1 + 30 + 2 + 38 + 1 = 72 wide, and one more byte
  // splits it. The separator after an element is not counted: an element of 77 at indent 2 ends at
  // column 79 and the comma and space follow. With a key of 90 letters the value starts at column
  // 96, past the limit, so the room is negative and must not wrap to a large unsigned number.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      // First line: room 80.
      {"root fits 80", "[" + str(78) + "]", "[" + str(78) + "]\n"},
      {"root 81 splits", "[" + str(79) + "]", "[\n  " + str(79) + "\n]\n"},
      // Member "k" at depth 1: `  "k": ` is 7 characters, room 72.
      {"member fits 72", R"({"k":[)" + str(70) + "]}", "{\n  \"k\": [" + str(70) + "]\n}\n"},
      {"member 73 splits", R"({"k":[)" + str(71) + "]}",
       "{\n  \"k\": [\n    " + str(71) + "\n  ]\n}\n"},
      {"member fits with several elements", R"({"k":[)" + str(30) + "," + str(38) + "]}",
       "{\n  \"k\": [" + str(30) + ", " + str(38) + "]\n}\n"},
      {"member splits with several elements", R"({"k":[)" + str(30) + "," + str(39) + "]}",
       "{\n  \"k\": [\n    " + str(30) + ", \n    " + str(39) + "\n  ]\n}\n"},
      // Element of a multi-line root array: indent 2, room 77.
      {"element fits 77", "[[" + str(75) + "],{}]", "[\n  [" + str(75) + "], \n  {}\n]\n"},
      {"element 78 splits", "[[" + str(76) + "],{}]",
       "[\n  [\n    " + str(76) + "\n  ], \n  {}\n]\n"},
      // Nested arrays count with their own brackets and separators.
      {"array of arrays fits", "[[1,2],[3]," + str(65) + "]", "[[1, 2], [3], " + str(65) + "]\n"},
      {"array of arrays splits outside only", "[[1,2],[3]," + str(66) + "]",
       "[\n  [1, 2], \n  [3], \n  " + str(66) + "\n]\n"},
      // A long key leaves too little room: more than 3 is needed even for "[1]".
      {"room of 3 splits", "{\"" + std::string(70, 'k') + "\":[1]}",
       "{\n  \"" + std::string(70, 'k') + "\": [\n    1\n  ]\n}\n"},
      {"room of 4 fits", "{\"" + std::string(69, 'k') + "\":[1]}",
       "{\n  \"" + std::string(69, 'k') + "\": [1]\n}\n"},
      {"no room at all", "{\"" + std::string(90, 'k') + "\":[1,2]}",
       "{\n  \"" + std::string(90, 'k') + "\": [\n    1, \n    2\n  ]\n}\n"},
  };
  // Splitting is decided again for each nested array, so an outer array may split while the inner
  // ones still fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustLayout(c.in), c.want);
  }
}

// Keys written differently but equal once decoded are one key to the reader, which keeps the
// last. They stay together in document order, placed by the bytes of the last one, so the laid
// out text reads as the same value and laying it out again changes nothing.
TEST(LayoutTest, KeysEqualOnceDecodedKeepTheReadersValue) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"escaped last", R"({"a":1,"\u0061":3})", "{\n  \"a\": 1,\n  \"\\u0061\": 3\n}\n"},
      {"plain last", R"({"\u0061":3,"a":1})", "{\n  \"\\u0061\": 3,\n  \"a\": 1\n}\n"},
      {"placed by the last key's bytes", R"({"a":1,"Z":0,"\u0061":3,"b":2})",
       "{\n  \"Z\": 0,\n  \"a\": 1,\n  \"\\u0061\": 3,\n  \"b\": 2\n}\n"},
      {"three spellings", R"({"\u0061":1,"a":2,"\u0061":3})",
       "{\n  \"\\u0061\": 1,\n  \"a\": 2,\n  \"\\u0061\": 3\n}\n"},
      {"invalid bytes decode alike", "{\"\xff\":1,\"\xfe\":2,\"\\ufffd\":3}",
       "{\n  \"\xff\": 1,\n  \"\xfe\": 2,\n  \"\\ufffd\": 3\n}\n"},
      {"nested object", R"({"o":{"b":1,"\u0062":2,"a":0}})",
       "{\n  \"o\": {\n    \"b\": 1,\n    \"\\u0062\": 2,\n    \"a\": 0\n  }\n}\n"},
      {"escaped keys without duplicates sort by raw bytes", R"({"a":1,"\u0062":2})",
       "{\n  \"\\u0062\": 2,\n  \"a\": 1\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string laid = mustLayout(c.in);
    EXPECT_EQ(laid, c.want);
    // A second pass sees the group already in order and must leave it so. If it swapped two
    // spellings, the last one would change, and with it the value a reader keeps.
    EXPECT_EQ(mustLayout(laid), laid);
    Result<Value> before = Parse(c.in);
    Result<Value> after = Parse(laid);
    // Both results must be good before value() is read. A failed ASSERT leaves the whole test, so
    // later cases do not run.
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_TRUE(DeepEqual(before.value(), after.value()));
  }
}

TEST(LayoutTest, InvalidTextIsAnErrorLikeTheReader) {
  // The expected wording is not written here but taken from Parse, so a change to a message in
  // only one of the two functions shows up as a mismatch.
  const char* cases[] = {"",         "  ",         "{",       "[1,]", R"({"a":1,})",
                         "[1] [2]",  R"({"a" 1})", "\"\\x\"", "01",   "[nul]",
                         "{\"a\":}", "\"a\nb\"",   "[1, 2]x"};
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    Result<std::string> r = Layout(in);
    ASSERT_FALSE(r.ok());
    Result<Value> p = Parse(in);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(r.error().message(), p.error().message());
  }
}

TEST(LayoutTest, DeepNesting) {
  // 50 levels of arrays are 100 characters on one line: every level splits but the innermost.
  const size_t depth = 50;
  // The array at level k starts at column 2k and would be 100 - 2k wide on one line, so it would
  // end at column 100 whatever k is. That is why no outer level fits. The innermost one is empty
  // and stays "[]" even at column 98.
  Result<std::string> r = Layout(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(r.ok());
  std::string want;
  // Opening brackets for levels 0 to 48, each on its own line; level 49 is the "[]" added after
  // the loop.
  for (size_t i = 0; i + 1 < depth; ++i)
    want += std::string(2 * i, ' ') + "[\n";
  want += std::string(2 * (depth - 1), ' ') + "[]\n";
  // The test compares i before decrementing it, so the body sees 48 down to 0 and the unsigned
  // counter is never used after wrapping.
  for (size_t i = depth - 1; i-- > 0;)
    want += std::string(2 * i, ' ') + "]\n";
  want.pop_back();
  want.pop_back();
  want += "]\n";
  EXPECT_EQ(r.value(), want);

  r = Layout(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  // Only failure is checked here, not the message: the second brace stands where a key must begin,
  // so the text is invalid before its depth matters.
  r = Layout(std::string(2000000, '{'));
  ASSERT_FALSE(r.ok());
}

// Laid-out text reads back as the same value and lays out to itself.
TEST(LayoutTest, SameValueAndStable) {
  // The document mixes number forms, escapes, empty containers and nested arrays, with a list too
  // long for one line.
  std::string doc = R"({"servers":[{"host":"10.0.0.2","port":80,"weight":1,"backup":false},
    {"host":"10.0.0.1","port":81,"tags":["a","b"],"meta":{"z":[[1,2],[3,[4,5]]],"a":null}}],
    "uri_limit":{"limits":{"GET":{"rate":10.5,"burst":20},"PUT":{"rate":1e3}},"enable":true},
    "list":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30],
    "text":"line\nwith \"quotes\" and \u00e9", "deep":[[[[[]]]]], "e":{}})";
  std::string once = mustLayout(doc);
  EXPECT_EQ(mustLayout(once), once);
  Result<Value> a = Parse(doc);
  Result<Value> b = Parse(once);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(DeepEqual(a.value(), b.value()));
  // Every line of a one-line array ends by column 79.
  size_t start = 0;
  // Each line ends in a newline, so find succeeds for every start inside the text. If mustLayout
  // failed, the text is empty and the loop does not run.
  while (start < once.size()) {
    size_t nl = once.find('\n', start);
    std::string_view line(once.data() + start, nl - start);
    // A line ending in '[' only opens a split array and is skipped. back() is reached only when a
    // bracket was found, so the line is not empty. The size includes a trailing separator, which
    // the limit itself does not count, so an array added to the document that fills its room
    // exactly would fail here.
    if (line.find('[') != std::string_view::npos && line.back() != '[') {
      EXPECT_LE(line.size(), 79u) << line;
    }
    start = nl + 1;
  }
}

}  // namespace
}  // namespace kedo::json
