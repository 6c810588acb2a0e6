// Tests of JsonDiff: the system's settings, unchanged documents and sides that are not objects.
#include "diff/json.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace kedo::diff {
namespace {

// Replaces each escape character with readable text, so that a failed comparison prints its colour
// codes instead of colouring the terminal. Actual and expected text both pass through it, which
// keeps the comparison exact.
std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "<ESC>";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(JsonDiffTest, RendersWithTheSystemSettings) {
  const char* oldText = R"({"host": "a", "port": 80, "weight": 1})";
  const char* newText = R"({"host": "a", "port": 8080, "weight": 2})";
  EXPECT_EQ(visible(JsonDiff(oldText, newText, true, true)),
            visible(" {\n"
                    "\x1b[30;41m-  \"port\": 80,\x1b[0m\n"
                    "\x1b[30;42m+  \"port\": 8080,\x1b[0m\n"
                    "\x1b[30;41m-  \"weight\": 1,\x1b[0m\n"
                    "\x1b[30;42m+  \"weight\": 2,\x1b[0m\n"
                    " }\n"));
  EXPECT_EQ(visible(JsonDiff(oldText, newText, false, true)),
            visible(" {\n"
                    "   \"host\": \"a\",\n"
                    "\x1b[30;41m-  \"port\": 80,\x1b[0m\n"
                    "\x1b[30;42m+  \"port\": 8080,\x1b[0m\n"
                    "\x1b[30;41m-  \"weight\": 1\x1b[0m\n"
                    "\x1b[30;42m+  \"weight\": 2\x1b[0m\n"
                    " }\n"));
  // Without colour (NO_COLOR) the same lines carry no sequences.
  EXPECT_EQ(JsonDiff(oldText, newText, true, false),
            " {\n"
            "-  \"port\": 80,\n"
            "+  \"port\": 8080,\n"
            "-  \"weight\": 1,\n"
            "+  \"weight\": 2,\n"
            " }\n");
}

TEST(JsonDiffTest, ArraysOfTenScalarsShowOnlyChanges) {
  // Nine items: all shown; ten items: only the changed one.
  EXPECT_EQ(visible(JsonDiff(R"({"a": [1, 2, 3, 4, 5, 6, 7, 8, 9]})",
                             R"({"a": [1, 2, 3, 4, 5, 6, 7, 8, 0]})", true, true)),
            visible(" {\n   \"a\": [\n     0: 1,\n     1: 2,\n     2: 3,\n     3: 4,\n     4: 5,\n"
                    "     5: 6,\n     6: 7,\n     7: 8,\n"
                    "\x1b[30;41m-    8: 9\x1b[0m\n\x1b[30;42m+    8: 0\x1b[0m\n   ]\n }\n"));
  EXPECT_EQ(visible(JsonDiff(R"({"a": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})",
                             R"({"a": [1, 2, 3, 4, 5, 6, 7, 8, 9, 0]})", true, true)),
            visible(" {\n   \"a\": [\n"
                    "\x1b[30;41m-    9: 10,\x1b[0m\n\x1b[30;42m+    9: 0,\x1b[0m\n   ]\n }\n"));
}

TEST(JsonDiffTest, UnchangedOrUndecodableSides) {
  const std::string arrayError = json::ParseObject("[1]").error().message();
  struct Case {
    const char* name;
    const char* oldText;
    const char* newText;
    std::string expected;
  };
  const Case cases[] = {
      {"identical", R"({"a": [1, {"b": 2}]})", R"({"a": [1, {"b": 2}]})", ""},
      {"layout and key order only", R"({"b": 1.0, "a": "x"})",
       "{\n  \"a\": \"x\",\n  \"b\": 1\n}\n", ""},
      {"null root against empty object", "null", "{}", ""},
      {"both empty", "", "", ""},
      {"same array", "[1, 2]", "[1,2]", ""},
      {"same malformed bytes", "{\"a\":", "{\"a\":", ""},
      {"empty old", "", R"({"a": 1})",
       "cannot diff: old value is not a JSON object: unexpected end of JSON input\n"},
      {"empty new", R"({"a": 1})", "",
       "cannot diff: new value is not a JSON object: unexpected end of JSON input\n"},
      {"arrays that differ", "[1]", "[2]",
       "cannot diff: old value is not a JSON object: " + arrayError + "\n"},
      {"object replaced by array", R"({"a": 1})", "[1]",
       "cannot diff: new value is not a JSON object: " + arrayError + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonDiff(c.oldText, c.newText, true, true), c.expected);
  }
}

TEST(JsonDiffTest, DeepDocumentsDoNotCrash) {
  // Two levels each: beyond what a default stack holds, and an output of tens of megabytes (each
  // line is indented by its depth).
  const int depth = 2500;
  std::string oldText = "{\"a\": ", newText = "{\"a\": ";
  for (int i = 0; i < depth; ++i) {
    oldText += "[{\"k\": ";
    newText += "[{\"k\": ";
  }
  oldText += "1";
  newText += "2";
  for (int i = 0; i < depth; ++i) {
    oldText += "}]";
    newText += "}]";
  }
  oldText += "}";
  newText += "}";
  std::string text = JsonDiff(oldText, newText, true, true);
  // The root's two lines, an opening and a closing line per container, the two changed lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 * (2 * depth) + 2);
  EXPECT_NE(text.find("\x1b[30;41m-"), std::string::npos);
}

}  // namespace
}  // namespace kedo::diff
