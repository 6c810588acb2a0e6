// Tests of scalar encoding: plain where possible, and every value reads back unchanged.
#include "yaml/scalar.h"

#include <gtest/gtest.h>

#include <random>

#include "yaml/document.h"

namespace kedo::yaml {
namespace {

// Checks EncodeScalar from two sides: the exact text it writes, and whether that text survives
// reading. The first test compares literal results, where a value stays plain unless it would read
// as another type or upset the syntax. The other two put the encoded value into a one-key
// document, load it with LoadDocument and take it out with ScalarText, first for a fixed list and
// then for random mixtures. They accept any encoding that gives back the same bytes, so only the
// first test holds the style.
TEST(EncodeScalarTest, PlainOrQuoted) {
  // Near misses show where the quoting ends: 1:30 reads as a base-60 number and is quoted, while
  // 1:60 is out of range and stays plain, as does 0o19 with its digit that is not octal. Position
  // matters too: a#b is plain, but a blank before the # would start a comment.
  struct Case {
    const char* in;
    // The exact output, including the outer quotes if there are any. Quotes inside a text need no
    // care, so say "hi" stays plain, whereas a text that begins with one is quoted.
    const char* want;
  } cases[] = {
      {"offline", "offline"},
      {"192.0.2.10:8500", "192.0.2.10:8500"},
      {"http://consul:8500", "http://consul:8500"},
      {"config", "config"},
      {"a b", "a b"},
      {"x-y_z.w", "x-y_z.w"},
      {"a#b", "a#b"},
      {"\xc3\xbc", "\xc3\xbc"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"123", "\"123\""},
      {"-1.5e3", "\"-1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"2024-01-02T10:00:00Z", "\"2024-01-02T10:00:00Z\""},
      {"1:30", "\"1:30\""},
      {"0b101", "\"0b101\""},
      {"1_000", "\"1_000\""},
      {"+.INF", "\"+.INF\""},
      {".NaN", "\".NaN\""},
      {"1e5", "\"1e5\""},
      {"3.", "\"3.\""},
      {"1.2.3", "1.2.3"},
      {"10.0.0.1", "10.0.0.1"},
      {"0xZZ", "0xZZ"},
      {"12ab", "12ab"},
      {"1:60", "1:60"},
      {"1:", "\"1:\""},
      {"1:5:30.5", "\"1:5:30.5\""},
      {"0o19", "0o19"},
      {"1e", "1e"},
      {"1e+", "1e+"},
      {"+5", "\"+5\""},
      {"+x", "+x"},
      {"2024-1-2x", "2024-1-2x"},
      {"12:00:00", "\"12:00:00\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a:", "\"a:\""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"%x", "\"%x\""},
      {"*x", "\"*x\""},
      {"[x]", "\"[x]\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"say \"hi\"", "say \"hi\""},
      {"'q'", "\"'q'\""},
      {"\"q\\", "\"\\\"q\\\\\""},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\x07\""},
      {"nel\xc2\x85", "\"nel\\u0085\""},
      {"ls\xe2\x80\xa8", "\"ls\\L\""},
      {"...", "\"...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeScalar(c.in), c.want);
  }
}

TEST(EncodeScalarTest, ReadsBackUnchanged) {
  // These are C strings, which end at the first zero byte, so that byte can only be tried in the
  // random test.
  const char* values[] = {
      "",
      "true",
      "123",
      "a: b",
      "#x",
      "-x",
      " lead",
      "%x",
      "\xc3\xbc",
      "null",
      "~",
      "yes",
      "0o17",
      "1_000",
      "a\tb",
      "x\r\ny",
      "\\",
      "\"",
      "'",
      "{a}",
      "- x",
      "? x",
      "!tag",
      "&anchor",
      "|",
      ">",
      "@x",
      "`x",
      "a:b",
      "a  b",
      "\x01\x7f",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "nel\xc2\x85",
      "\xc2\x85",
      "\x85 lone continuation byte",
      "invalid \xff\xfe utf-8",
      ("\xef\xbb\xbf"
       "bom"),
      "trail:",
      "x #y",
      "---",
      "...",
      "=",
      "<<",
      "0.5",
  };
  for (const char* value : values) {
    SCOPED_TRACE(EncodeScalar(value));
    // As the value of a key, a wrongly plain text changes the structure: a: b would give the line
    // "key: a: b", which is no valid mapping.
    Result<Node> doc = LoadDocument("key: " + EncodeScalar(value) + "\n");
    // Asserted because value() is used next, and there is no node to look at after a failed load.
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // ScalarText turns a null into an empty text, so a ~ written without quotes would come back
    // empty and fail the comparison.
    Result<std::string> text = ScalarText(doc.value()["key"], "text");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text.value(), value);
  }
}

// Texts glued from the pieces that trip scalar writers and readers: indicators, blanks at the
// ends, line breaks of every kind, words of other types, and bytes that are not UTF-8.
TEST(EncodeScalarTest, RandomTextsReadBackByteForByte) {
  // Pieces also combine into new cases: \xc3 followed by \x85 forms one valid letter, though
  // neither is valid alone. The zero byte needs the count constructor, since a literal would end
  // before it. The last two pieces only look like escapes, and come back changed if a quoted text
  // does not double their backslash.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "1",
                                           ".",
                                           "-",
                                           "?",
                                           ":",
                                           ",",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           "#",
                                           "&",
                                           "*",
                                           "!",
                                           "|",
                                           ">",
                                           "'",
                                           "\"",
                                           "%",
                                           "@",
                                           "`",
                                           "\\",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1b",
                                           "\x7f",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xef\xbb\xbf",
                                           "\xc3\xa9",
                                           "\x85",
                                           "\xff",
                                           "\xc3",
                                           ": ",
                                           " #",
                                           "---",
                                           "...",
                                           "true",
                                           "null",
                                           "~",
                                           "0x",
                                           "1e5",
                                           "<<",
                                           "\\N",
                                           "\\u0085"};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  // At least one piece is taken, so the empty text is left to the fixed list above.
  std::uniform_int_distribution<int> length(1, 6);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // The length is drawn once, when the loop starts, and then counted down.
    for (int n = length(rng); n > 0; --n)
      text += pieces[piece(rng)];
    Result<Node> doc = LoadDocument("key: " + EncodeScalar(text) + "\n");
    ASSERT_TRUE(doc.ok()) << EncodeScalar(text) << ": " << doc.error().message();
    Result<std::string> back = ScalarText(doc.value()["key"], "text");
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Stops at the first mismatch instead of reporting up to 5000, and shows the encoded form
    // because the raw text may hold control bytes.
    ASSERT_EQ(back.value(), text) << EncodeScalar(text);
  }
}

}  // namespace
}  // namespace kedo::yaml
