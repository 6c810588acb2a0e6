/*
 * Pins two whitespace transforms of JSON text by their exact output. Indent returns a plain string
 * and gives the input back where it does not lay it out, so its tests compare text alone. Compact
 * returns a Result, so its refusals are read from ok() and the error message. Layout acts as the
 * judge of sameness between a text and its indented form.
 */
#include "json/indent.h"

#include <gtest/gtest.h>

#include <string>

#include "json/layout.h"
#include "json/scanner.h"

namespace kedo::json {
namespace {

// The rows from "plain text" down expect the input byte for byte. A scalar at the top keeps even
// its outer blanks, as in " \"{}\" ", while " [ ] " loses them and becomes "[]".
TEST(IndentTest, IndentsObjectsAndArraysAndLeavesTheRestAlone) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"object", R"({"a":1,"b":[true,null]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {"members keep their order", R"({"z":1,"a":{"y":2,"b":3}})",
       "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": 2,\n    \"b\": 3\n  }\n}"},
      {"empty containers", R"({"a":{},"b":[ ]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"empty at the top", " [ ] ", "[]"},
      {"array of objects", R"([{"a":"x"},{}])", "[\n  {\n    \"a\": \"x\"\n  },\n  {}\n]"},
      {"strings keep punctuation", R"(["x,{:}\"]"])", "[\n  \"x,{:}\\\"]\"\n]"},
      {"tokens byte for byte", R"([1.50E+2,"\u0041\n",-0])",
       "[\n  1.50E+2,\n  \"\\u0041\\n\",\n  -0\n]"},
      {"already indented", "{\n  \"a\" : 1\n}\n", "{\n  \"a\": 1\n}"},
      {"plain text", "true", "true"},
      {"a lone string", " \"{}\" ", " \"{}\" "},
      {"not json", "hello {", "hello {"},
      {"unbalanced", "{\"a\":[1}", "{\"a\":[1}"},
      {"truncated string", "[\"abc", "[\"abc"},
      {"trailing data", "{} x", "{} x"},
      {"keys without quotes", "{a:1}", "{a:1}"},
      {"missing comma", "[1 2]", "[1 2]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indent(c.in), c.want);
  }
}

TEST(IndentTest, TextNestedTooDeepComesBackUnchanged) {
  // The brackets match, so depth alone, one level past kMaxDepth, is what makes Indent hand the
  // text back.
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(Indent(deep), deep);
  std::string fits = std::string(3, '[') + "1" + std::string(3, ']');
  EXPECT_EQ(Indent(fits), "[\n  [\n    [\n      1\n    ]\n  ]\n]");
}

// Only blanks and the order of members set the two apart: the stored layout of the indented
// text is the stored layout of the text.
TEST(IndentTest, ReadsAsTheSameDocument) {
  const char* docs[] = {
      R"({"b":[1,2,{"d":null,"c":"x"}],"a":{"k":[[],{}]}})",
      R"([{"a":1,"a":2},"s",-1.5e3,true,false])",
      R"({"":{"\u00e9":"é"},"n":[[[[0]]]]})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    std::string indented = Indent(doc);
    // Without this the test could pass for nothing: had Indent given up and returned doc, both
    // Layout results would agree trivially.
    EXPECT_NE(indented, doc);
    Result<std::string> want = Layout(doc);
    Result<std::string> got = Layout(indented);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(got.value(), want.value());
    // Indenting is idempotent: a second pass finds nothing to change.
    EXPECT_EQ(Indent(indented), indented);
  }
}

TEST(CompactTest, DropsTheBlanksBetweenTokensOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"laid out", "{\n  \"b\": [1, 2],\n  \"a\": {\n    \"c\": null\n  }\n}\n",
       R"({"b":[1,2],"a":{"c":null}})"},
      {"blanks inside strings stay", R"([ "a b", "x\" ,y" , {"k ": " v"} ])",
       R"(["a b","x\" ,y",{"k ":" v"}])"},
      {"tokens byte for byte", "[1.50E+2 ,\"\\u0041\" , -0]", R"([1.50E+2,"\u0041",-0])"},
      {"empty containers", " { \"a\" : [ ] , \"b\" : { } } ", R"({"a":[],"b":{}})"},
      {"a scalar", " true ", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = Compact(c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), c.want);
  }
  // Indent returns such text as it is, Compact has to report it. Dropping the blank of "[1 2]"
  // would otherwise join two numbers into the valid "[12]".
  for (const char* bad : {"", "{", "[1 2]", "{} x", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Compact(bad).ok());
  }
  EXPECT_EQ(Compact("").error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace kedo::json
