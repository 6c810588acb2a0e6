// Tests of document loading and the error texts for empty, malformed and mis-shaped input.
#include "yaml/document.h"

#include <gtest/gtest.h>

namespace kedo::yaml {
namespace {

TEST(LoadDocumentTest, NoDocumentIsEof) {
  for (const char* text : {"", "\n\n", "   \n", "# only a comment\n", "# a\n# b"}) {
    SCOPED_TRACE(text);
    Result<YAML::Node> doc = LoadDocument(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "EOF");
  }
}

TEST(LoadDocumentTest, FirstDocumentAndNull) {
  Result<YAML::Node> doc = LoadDocument("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value()["a"].Scalar(), "1");
  EXPECT_FALSE(doc.value()["b"]);

  Result<YAML::Node> null = LoadDocument("---\n");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null.value().IsNull());
}

TEST(LoadDocumentTest, MalformedCarriesLineAndReason) {
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"a: [1, 2\n", "yaml: line "},
      {"a: b\n c: d: e\n", "yaml: line 2: "},
      {"a: b\n- c\n", "yaml: line 2: "},
      {"a: *nowhere\n", "yaml: line 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<YAML::Node> doc = LoadDocument(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message().rfind(c.prefix, 0), 0u) << doc.error().message();
    EXPECT_GT(doc.error().message().size(), std::string(c.prefix).size() + 3);
  }
}

TEST(ScalarTextTest, ScalarsNullsAndWrongShapes) {
  Result<YAML::Node> doc = LoadDocument("s: text\nn: ~\ne:\nq: \"~\"\nl: [1]\nm:\n  x: 1\n");
  ASSERT_TRUE(doc.ok());
  const YAML::Node& root = doc.value();
  EXPECT_EQ(ScalarText(root["s"], "text").value(), "text");
  EXPECT_EQ(ScalarText(root["n"], "text").value(), "");
  EXPECT_EQ(ScalarText(root["e"], "text").value(), "");
  EXPECT_EQ(ScalarText(root["q"], "text").value(), "~");
  EXPECT_EQ(ScalarText(root["missing"], "text").value(), "");

  Result<std::string> list = ScalarText(root["l"], "text");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "yaml: line 5: cannot unmarshal a sequence into text");
  Result<std::string> map = ScalarText(root["m"], "text");
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message(), "yaml: line 7: cannot unmarshal a mapping into text");
}

}  // namespace
}  // namespace kedo::yaml
