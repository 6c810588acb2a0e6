/*
 * Checks that ShowForeign makes control characters visible but leaves line feeds, tabs and valid
 * UTF-8 alone, and that it cuts long text with a note of how many bytes are left. Strings and
 * Errors go through the same expectations.
 */
#include "base/terminal.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

// The U+009B literal is split because a hex escape takes in all hex digits that follow, so "31"
// would become part of it.
TEST(ShowForeignTest, EscapesControlsKeepsLineEndsAndText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\tc", "a\nb\tc"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"cr\rback\bdel\x7f", "cr\\rback\\x08del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowForeign(c.in), c.want) << c.in;
    // An error's message is shown the same way.
    EXPECT_EQ(ShowForeign(Error(c.in)), c.want) << c.in;
  }
}

TEST(ShowForeignTest, CutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(ShowForeign(std::string(10, 'x'), 4), "xxxx... (6 more bytes)");
  // The cut falls inside the two-byte "é": it moves back before it.
  EXPECT_EQ(ShowForeign("abc\xc3\xa9z", 4), "abc... (3 more bytes)");
  EXPECT_EQ(ShowForeign("short", 0), "short");
  EXPECT_EQ(ShowForeign(Error(std::string(10, 'x')), 4), "xxxx... (6 more bytes)");
  EXPECT_EQ(ShowForeign(Error(std::string(5000, 'y')), 0), std::string(5000, 'y'));
  EXPECT_EQ(ShowForeign(Error()), "");
  // Without a limit argument kShownTextLimit applies; 904 bytes left of 5000 put it at 4096.
  EXPECT_EQ(ShowForeign(std::string(5000, 'y')).size(),
            kShownTextLimit + std::string("... (904 more bytes)").size());
}

}  // namespace
}  // namespace kedo
