// Tests of lexical path cleaning and joining.
#include "base/path.h"

#include <gtest/gtest.h>

namespace kedo {
namespace {

// Each row gives the whole expected result. A relative path keeps ".." elements that have nothing
// left to cancel, so "a/../.." gives "..", while a rooted path drops them at the root, so
// "/../a/../.." gives "/". A path that cancels out completely becomes ".", not an empty string.
TEST(CleanPathTest, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/../../..", "/"},
      {"//config///kedo//", "/config/kedo"},
      {"config/.", "config"},
      {"..a/b..", "..a/b.."},
      {"a/...", "a/..."},
      // Paths that look clean but for one element.
      {"/a/b", "/a/b"},
      {"..", ".."},
      {"a/..", "."},
      {"/.", "/"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Empty parts are left out before joining, so {"", "kedo"} gives "kedo" and not the rooted
// "/kedo". When no part has text the result is "", unlike CleanPath, which turns "" into ".".
TEST(JoinPathTest, SkipsEmptyPartsAndCleans) {
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    const char* want;
  } cases[] = {
      {"prefix and word", {"config", "kedo"}, "config/kedo"},
      {"empty prefix", {"", "kedo"}, "kedo"},
      {"all empty", {"", ""}, ""},
      {"none", {}, ""},
      {"slashes", {"config/", "/tesk/", "limits"}, "config/tesk/limits"},
      {"rooted", {"/home/op", "kedo", "cache"}, "/home/op/kedo/cache"},
      {"dot dot", {"a/b", "..", "c"}, "a/c"},
      {"only dot", {"."}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

}  // namespace
}  // namespace kedo
