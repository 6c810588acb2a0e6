// Tests of HTTP tokens and canonical header names.
#include "http/header.h"

#include <gtest/gtest.h>

#include <string>

namespace kedo::http {
namespace {

// A word starts after a hyphen, and a digit uses up that start: "x-1a" keeps its small a. A name
// with a space comes back unchanged.
TEST(CanonicalHeaderKeyTest, UppercasesWordStarts) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-CONSUL-TOKEN", "X-Consul-Token"},
      {"accept", "Accept"},
      {"x-1a", "X-1a"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(IsTokenCharTest, LettersDigitsAndTokenPunctuation) {
  for (unsigned char c : std::string_view("azAZ09!#$%&'*+-.^_`|~"))
    EXPECT_TRUE(IsTokenChar(c)) << c;
  // The length is given because the text begins with a NUL, which would otherwise end it at once.
  for (unsigned char c : std::string_view("\0 :;,\"()<>@[]{}/?=\t\x7f\x80", 21))
    EXPECT_FALSE(IsTokenChar(c)) << static_cast<int>(c);
}

}  // namespace
}  // namespace kedo::http
