// Tests of the text formatter: lines, keys, values, commas and the cases it cannot render.
#include "jsondiff/formatter/ascii.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "jsondiff/compare.h"
#include "jsondiff/notation.h"
#include "jsondiff/random_docs.h"

namespace kedo::jsondiff::formatter {
namespace {

using testing::visible;

// Expected output from rows written as marker, indentation and content; "+" and "-" rows get
// their colour sequences.
std::string colored(std::initializer_list<std::string> rows) {
  std::string out;
  for (const std::string& row : rows) {
    // The first character is the marker. A blank marks a context row, which gets no colour. The
    // sequences are black on green for added and black on red for deleted; they enclose the marker
    // and the indentation, while the line break comes after the reset.
    if (row[0] == '+') {
      out += "\x1b[30;42m" + row + "\x1b[0m\n";
    } else if (row[0] == '-') {
      out += "\x1b[30;41m" + row + "\x1b[0m\n";
    } else {
      out += row + "\n";
    }
  }
  return out;
}

struct Rendered {
  std::string text;
  std::vector<std::string> problems;
};

Rendered format(std::string_view left, std::string_view right, bool onlyDiff,
                bool showArrayIndex = true, bool coloring = true) {
  Result<Diff> diff = Differ(30).Compare(left, right);
  EXPECT_TRUE(diff.ok());
  if (!diff.ok())
    return {};
  // The formatter needs the old document besides the diff, because unchanged rows come from there.
  // Compare is given the texts, so the left side is parsed here once more.
  Result<json::Value> old = json::ParseObject(left);
  AsciiFormatter formatter(old.value(), AsciiFormatterConfig{.ShowArrayIndex = showArrayIndex,
                                                             .Coloring = coloring,
                                                             .OnlyDiff = onlyDiff,
                                                             .ArrayDiff = 10});
  Result<std::string> text = formatter.Format(diff.value());
  EXPECT_TRUE(text.ok());
  // Problems are collected after Format has run, since they describe what that run could not show.
  return {text.ok() ? text.value() : "", formatter.Problems()};
}

// With "host" hidden the last shown row keeps its comma. The same pair with "host" shown, the
// first row of the table in the next test, ends without one.
TEST(AsciiFormatterTest, ExactBytesOfAColouredDiff) {
  EXPECT_EQ(visible(format(R"({"host": "a", "port": 80, "weight": 1})",
                           R"({"host": "a", "port": 8080, "weight": 2})", true)
                        .text),
            visible(" {\n"
                    "\x1b[30;41m-  \"port\": 80,\x1b[0m\n"
                    "\x1b[30;42m+  \"port\": 8080,\x1b[0m\n"
                    "\x1b[30;41m-  \"weight\": 1,\x1b[0m\n"
                    "\x1b[30;42m+  \"weight\": 2,\x1b[0m\n"
                    " }\n"));
}

// The rows in expected carry no colour; colored adds it, which is why the field is a std::string
// and not a literal.
struct FormatCase {
  const char* name;
  const char* left;
  const char* right;
  bool onlyDiff;
  std::string expected;
};

TEST(AsciiFormatterTest, Documents) {
  // Item rows begin with their index, but inside a wholly added or deleted value the index is left
  // empty, as in ": 1,". An insertion takes over its index: for [1, 2, 3] to [1, 9, 2, 3], row 1
  // shows the new 9, the old 2 is not shown, and the old 3 follows under its old index 2.
  const FormatCase cases[] = {
      {"unchanged keys shown", R"({"host": "a", "port": 80, "weight": 1})",
       R"({"host": "a", "port": 8080, "weight": 2})", false,
       colored({" {", "   \"host\": \"a\",", "-  \"port\": 80,", "+  \"port\": 8080,",
                "-  \"weight\": 1", "+  \"weight\": 2", " }"})},
      {"short scalar array shows every item", R"({"statuses": [500, 502, 503]})",
       R"({"statuses": [500, 504, 503]})", true,
       colored({" {", "   \"statuses\": [", "     0: 500,", "-    1: 502,", "+    1: 504,",
                "     2: 503", "   ]", " }"})},
      {"long scalar array shows changed items only",
       R"({"n": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]})",
       R"({"n": [1, 2, 3, 4, 50, 6, 7, 8, 9, 10, 11, 12]})", true,
       colored({" {", "   \"n\": [", "-    4: 5,", "+    4: 50,", "   ]", " }"})},
      {"long scalar array in full with OnlyDiff off", R"({"n": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})",
       R"({"n": [1, 2, 3, 4, 5, 6, 7, 8, 9, 11]})", false,
       colored({" {", "   \"n\": [", "     0: 1,", "     1: 2,", "     2: 3,", "     3: 4,",
                "     4: 5,", "     5: 6,", "     6: 7,", "     7: 8,", "     8: 9,", "-    9: 10",
                "+    9: 11", "   ]", " }"})},
      {"added key after old keys, every line marked", R"({"a": 1})",
       R"({"a": 1, "b": {"c": [1, 2]}})", false,
       colored({" {", "   \"a\": 1", "+  \"b\": {", "+    \"c\": [", "+      : 1,", "+      : 2",
                "+    ]", "+  }", " }"})},
      {"deleted key in key order; hidden key keeps the comma", R"({"a": 1, "b": [true], "c": 2})",
       R"({"a": 1, "c": 2})", true, colored({" {", "-  \"b\": [", "-    : true", "-  ],", " }"})},
      {"appended item has no comma, nor the item before it", R"({"x": [1, 2]})",
       R"({"x": [1, 2, 3]})", false,
       colored({" {", "   \"x\": [", "     0: 1,", "     1: 2", "+    2: 3", "   ]", " }"})},
      {"insertion hides the old item at its index", R"({"x": [1, 2, 3]})", R"({"x": [1, 9, 2, 3]})",
       true,
       colored({" {", "   \"x\": [", "     0: 1,", "+    1: 9,", "     2: 3,", "   ]", " }"})},
      {"deleted item", R"({"x": [1, 2, 3]})", R"({"x": [1, 3]})", true,
       colored({" {", "   \"x\": [", "     0: 1,", "-    1: 2,", "     2: 3", "   ]", " }"})},
      {"nested object with a hidden sibling", R"({"a": {"b": 1, "c": 2}, "d": 3})",
       R"({"a": {"b": 1, "c": 5}, "d": 3})", true,
       colored({" {", "   \"a\": {", "-    \"c\": 2,", "+    \"c\": 5,", "   },", " }"})},
      {"objects in short arrays stay hidden when unchanged", R"({"x": [{"a": 1}, {"a": 2}]})",
       R"({"x": [{"a": 1}, {"a": 3}]})", true,
       colored({" {", "   \"x\": [", "     1: {", "-      \"a\": 2", "+      \"a\": 3", "     },",
                "   ]", " }"})},
      {"whole array replaced by a value", R"({"x": [1, [2]], "y": 0})", R"({"x": "gone", "y": 0})",
       false,
       colored({" {", "-  \"x\": [", "-    : 1,", "-    : [", "-      : 2", "-    ]", "-  ],",
                "+  \"x\": \"gone\",", "   \"y\": 0", " }"})},
      {"strings unescaped byte for byte", R"({"s": "a\"b\nc"})", R"({"s": "tab\there"})", true,
       colored({" {", "-  \"s\": \"a\"b\nc\"", "+  \"s\": \"tab\there\"", " }"})},
      {"keys unescaped", R"({"k\"ey": 1})", R"({"k\"ey": 2})", true,
       colored({" {", "-  \"k\"ey\": 1", "+  \"k\"ey\": 2", " }"})},
      {"text diff shows whole strings", R"({"t": "the quick brown fox jumps over the lazy dog"})",
       R"({"t": "the quick brown cat jumps over the lazy dog"})", true,
       colored({" {", "-  \"t\": \"the quick brown fox jumps over the lazy dog\"",
                "+  \"t\": \"the quick brown cat jumps over the lazy dog\"", " }"})},
      {"null and booleans", R"({"a": null, "b": true})", R"({"a": false, "b": null})", false,
       colored({" {", "-  \"a\": null,", "+  \"a\": false,", "-  \"b\": true", "+  \"b\": null",
                " }"})},
  };
  // Strings are printed unescaped, so the row for "a\"b\nc" spans two lines of output. It still
  // has one colour sequence at its start and one reset at its end, which is what colored builds
  // from one row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = format(c.left, c.right, c.onlyDiff);
    EXPECT_EQ(visible(r.text), visible(c.expected));
    // Cases that do leave problems have their own table in UnrenderableDeltas.
    EXPECT_TRUE(r.problems.empty());
  }
}

// Magnitude decides the notation: 123456 stays plain and 1234567 becomes 1.234567e+06 with its
// digits kept; 0.0001 stays plain and 0.00001 becomes 1e-05. An exponent has at least two digits,
// and 100.0 loses its fraction.
TEST(AsciiFormatterTest, Numbers) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"1000000", "1e+06"},    {"0.00001", "1e-05"},
      {"123456", "123456"},    {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},    {"80", "80"},
      {"0.5", "0.5"},          {"-2.5", "-2.5"},
      {"1e21", "1e+21"},       {"-1e-7", "-1e-07"},
      {"1.5e300", "1.5e+300"}, {"100.0", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old value is a string, so the number appears in one place, the added row.
    Rendered r = format(R"({"n": "x"})", std::string(R"({"n": )") + c.text + "}", true);
    EXPECT_EQ(
        visible(r.text),
        visible(colored({" {", "-  \"n\": \"x\"", std::string("+  \"n\": ") + c.shown, " }"})));
  }
}

TEST(AsciiFormatterTest, PlainAndWithoutIndices) {
  Rendered r = format(R"({"x": [1, 2, 3]})", R"({"x": [1, 5, 3]})", /*onlyDiff=*/false,
                      /*showArrayIndex=*/false, /*coloring=*/false);
  // Without indices the item rows keep their indentation and lose just the number and colon.
  // Without colour the markers are all that tells old from new.
  EXPECT_EQ(r.text, " {\n   \"x\": [\n     1,\n-    2,\n+    5,\n     3\n   ]\n }\n");
}

// Cases the text form cannot render stop that index or array; the rest is still shown.
TEST(AsciiFormatterTest, UnrenderableDeltas) {
  // In the first row the move has new index 0, so nothing appears for it, while index 1 still
  // shows the old "b". In the second, the change for index 0 meets the old number 1 instead of an
  // object. In the third the walk ends at the null at index 1, so neither the change to 5 nor the
  // added 4 appears, yet the bracket is closed and "y" follows.
  struct Case {
    const char* name;
    const char* left;
    const char* right;
    std::string expected;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"move stops its new index",
       R"({"x": ["a", "b"], "z": 1})",
       R"({"x": ["b", "a"], "z": 1})",
       colored({" {", "   \"x\": [", "     1: \"b\",", "   ],", "   \"z\": 1", " }"}),
       {"Unknown Delta type detected"}},
      {"nested change against an old item of another kind",
       R"({"x": [1, {"a": 1}]})",
       R"({"x": [{"a": 2}]})",
       colored({" {", "   \"x\": [", "     1: {", "       \"a\": 1", "     },", "   ]", " }"}),
       {"Type mismatch"}},
      {"null stops the array walk",
       R"({"x": [1, null, 2, 3], "y": true})",
       R"({"x": [1, null, 5, 3, 4], "y": true})",
       colored({" {", "   \"x\": [", "     0: 1,", "   ],", "   \"y\": true", " }"}),
       {"invalid value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unchanged parts are shown here, so the expected text proves how much survives the stop.
    // format also expects Format to succeed: such deltas are reported through Problems, not as an
    // error.
    Rendered r = format(c.left, c.right, false);
    EXPECT_EQ(visible(r.text), visible(c.expected));
    EXPECT_EQ(r.problems, c.problems);
  }
}

TEST(AsciiFormatterTest, FormatterIsReusable) {
  Result<json::Value> old = json::ParseObject(R"({"a": [1, {"b": 2}]})");
  Result<Diff> diff = Differ().Compare(R"({"a": [1, {"b": 2}]})", R"({"a": [1, {"b": 3}]})");
  ASSERT_TRUE(diff.ok());
  AsciiFormatter formatter(
      old.value(),
      AsciiFormatterConfig{
          .ShowArrayIndex = true, .Coloring = true, .OnlyDiff = true, .ArrayDiff = 10});
  // Anything left over from the first run, such as earlier output or a deeper indentation, would
  // show up as a difference in the second.
  Result<std::string> first = formatter.Format(diff.value());
  Result<std::string> second = formatter.Format(diff.value());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
}

TEST(AsciiFormatterTest, OldDocumentMustBeAnObject) {
  // A valid diff between two objects, so the refusal below can come from the array passed as the
  // old document and from nothing else.
  Result<Diff> diff = Differ().Compare("{}", R"({"a": 1})");
  ASSERT_TRUE(diff.ok());
  const json::Value notObject = json::Value::MakeArray({});
  AsciiFormatter formatter(
      notObject, AsciiFormatterConfig{
                     .ShowArrayIndex = true, .Coloring = true, .OnlyDiff = true, .ArrayDiff = 10});
  EXPECT_FALSE(formatter.Format(diff.value()).ok());
}

// Strips colour, marker and indentation from each line and checks that every opened bracket is
// closed in order.
bool balanced(const std::string& text, std::string* why) {
  // Holds the brackets still open, innermost last. why is written when the check fails and left
  // alone otherwise.
  std::string stack;
  size_t start = 0;
  while (start < text.size()) {
    // Relies on the last line ending in a line break, as the formatter's output does.
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("\x1b[", 0) == 0)
      line = line.substr(line.find('m') + 1);
    // The reset is four bytes long. Left in place it would be the end of the line, and an opening
    // bracket before it would go unseen.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0) {
      line.resize(line.size() - 4);
    }
    // The search starts behind the marker column. It also eats the minus of a negative number,
    // which does not matter because only brackets are looked at.
    size_t first = line.find_first_not_of(" +-", 1);
    std::string content = first == std::string::npos ? "" : line.substr(first);
    // A closing bracket is the first character of its content, perhaps with a comma after it, and
    // an opening one is the last, perhaps after a key or an index. Looking at just those two
    // places keeps other text out of the count.
    if (!content.empty() && (content[0] == '}' || content[0] == ']')) {
      char open = content[0] == '}' ? '{' : '[';
      if (stack.empty() || stack.back() != open) {
        *why = "unexpected close: " + line;
        return false;
      }
      stack.pop_back();
    } else if (!content.empty() && (content.back() == '{' || content.back() == '[')) {
      stack.push_back(content.back());
    }
  }
  if (!stack.empty())
    *why = "unclosed: " + stack;
  return stack.empty();
}

TEST(AsciiFormatterPropertyTest, BracketsAlwaysBalance) {
  kedo::jsondiff::testing::RandomDocs gen(99);
  for (int round = 0; round < 300; ++round) {
    json::Value a = gen.object(3);
    json::Value b;
    // A mutation may turn the root into something else, while format parses documents as objects,
    // so it is repeated until an object comes out.
    do {
      b = gen.mutate(a, 3);
    } while (!b.IsObject());
    // Strings with brackets at a line end would confuse the check; the generator has none.
    std::string ta = kedo::jsondiff::testing::render(a), tb = kedo::jsondiff::testing::render(b);
    SCOPED_TRACE(ta + " vs " + tb);
    // Both modes are needed: hiding unchanged rows must hide the opening and the closing bracket
    // of a container together.
    for (bool onlyDiff : {true, false}) {
      Rendered r = format(ta, tb, onlyDiff);
      std::string why;
      EXPECT_TRUE(balanced(r.text, &why)) << why << "\n" << visible(r.text);
      // The root's own braces are context rows with a blank marker, whatever changed between them.
      EXPECT_EQ(r.text.rfind(" {\n", 0), 0u);
      EXPECT_EQ(r.text.substr(r.text.size() - 3), " }\n");
    }
  }
}

}  // namespace
}  // namespace kedo::jsondiff::formatter
