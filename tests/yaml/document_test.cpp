// Tests of document loading and the error texts for empty, malformed and mis-shaped input.
#include "yaml/document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/env.h"

namespace kedo::yaml {
namespace {

// Loads `text` under a time and memory cap and exits 0 when it fails with a line-numbered error.
[[noreturn]] void loadCappedExpectingLineError(const char* text) {
  ::alarm(10);
  if (!testsupport::kSanitizerShadow) {
    rlimit mem{1u << 30, 1u << 30};
    ::setrlimit(RLIMIT_AS, &mem);
  }
  Result<Node> doc = LoadDocument(text);
  std::_Exit(!doc.ok() && doc.error().message().rfind("yaml: line ", 0) == 0 ? 0 : 3);
}

TEST(LoadDocumentTest, NoDocumentIsEof) {
  for (const char* text : {"", "\n\n", "   \n", "# only a comment\n", "# a\n# b"}) {
    SCOPED_TRACE(text);
    Result<Node> doc = LoadDocument(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "EOF");
  }
}

TEST(LoadDocumentTest, FirstDocumentAndNull) {
  Result<Node> doc = LoadDocument("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value()["a"].Scalar(), "1");
  EXPECT_FALSE(doc.value()["b"]);

  Result<Node> null = LoadDocument("---\n");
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
    Result<Node> doc = LoadDocument(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message().rfind(c.prefix, 0), 0u) << doc.error().message();
    EXPECT_GT(doc.error().message().size(), std::string(c.prefix).size() + 3);
  }
}

// A token the parser cannot place in a document used to make the multi-document walk start the
// same empty document over and over, without end and with ever more memory. Each case runs in a
// child with a time and memory cap, so a regression fails instead of taking the machine down.
TEST(LoadDocumentTest, StrayTokensAreErrorsNotEndlessDocuments) {
  const char* texts[] = {",", ", a",          "&a ,", "a: b\n---\n,", "a: b\n...\n,",
                         "]", "a: 1\n---\n]", "}",    "---\n,\n",     "# c\n, x\n"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EXIT(loadCappedExpectingLineError(text), testing::ExitedWithCode(0), "");
  }
}

TEST(LoadDocumentTest, StrayTokenNamesItsLine) {
  Result<Node> doc = LoadDocument("a: b\n---\n,\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "yaml: line 3: did not find expected node content");
}

TEST(LoadDocumentTest, ManyDocumentsStillReadTheFirst) {
  std::string text = "a: first\n";
  for (int i = 0; i < 200; ++i)
    text += "---\nb: " + std::to_string(i) + "\n";
  Result<Node> doc = LoadDocument(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc.value()["a"].Scalar(), "first");
}

// Texts may hold any bytes, as the writer leaves them: bytes that are no UTF-8, controls, the
// characters the parser would take as line ends, and the private characters that stand for such
// bytes inside the reader all come back as they were, on the lines they were on.
TEST(LoadDocumentTest, AnyBytesInTextsComeBack) {
  const std::string texts[] = {"\xff",
                               "a\x85"
                               "b",
                               "\xc2\x85",
                               "x\xe2\x80\xa8y",
                               "\x01\x7f",
                               "\xef\xbb\xbf",
                               "\xf4\x8f\xb9\x81",
                               "\xf4\x8f\xb9",
                               "\xed\xa0\x80"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Result<Node> doc = LoadDocument("a: 1\nb: \"" + t + "\"\nc: [" + t + "x]\n");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(doc.value()["b"].Scalar(), t);
    ASSERT_EQ(doc.value()["c"].items().size(), 1u);
    EXPECT_EQ(doc.value()["c"].items()[0].Scalar(), t + "x");
    EXPECT_EQ(doc.value()["c"].line(), 3);
  }
}

TEST(LoadDocumentTest, DeepNestingIsAnError) {
  Result<Node> doc = LoadDocument(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "yaml: line 1: exceeded max depth of 1000");
}

TEST(LoadDocumentTest, AliasesAreCopiesOfTheirAnchors) {
  Result<Node> doc = LoadDocument("a: &x {k: v}\nb: *x\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc.value()["b"]["k"].Scalar(), "v");

  // Nine levels of ten aliases each would be a billion copies.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k)
      bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  Result<Node> big = LoadDocument(bomb);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message().rfind("yaml: line 6: document too large", 0), 0u)
      << big.error().message();
}

TEST(ScalarTextTest, ScalarsNullsAndWrongShapes) {
  Result<Node> doc = LoadDocument("s: text\nn: ~\ne:\nq: \"~\"\nl: [1]\nm:\n  x: 1\n");
  ASSERT_TRUE(doc.ok());
  const Node& root = doc.value();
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
