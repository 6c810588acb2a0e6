// Tests of the per-user base directories.
#include "config/user.h"

#include <gtest/gtest.h>

namespace kedo::config {
namespace {

struct Vars {
  const char* kedo;  // nullptr: unset
  const char* xdg;
  const char* home;
};

std::string orEmpty(const char* value) {
  return value != nullptr ? value : "";
}

TEST(UserDirTest, OverrideThenXdgThenHome) {
  struct Case {
    const char* name;
    Vars vars;
    const char* wantConfig;  // nullptr: an error
    const char* wantCache;
    const char* wantError;
  } cases[] = {
      {"override wins", {"/k", "/x", "/h"}, "/k", "/k", ""},
      {"relative override kept", {"rel/dir", nullptr, "/h"}, "rel/dir", "rel/dir", ""},
      {"empty override ignored", {"", "/x", "/h"}, "/x", "/x", ""},
      {"xdg", {nullptr, "/x", "/h"}, "/x", "/x", ""},
      {"home", {nullptr, nullptr, "/home/op"}, "/home/op/.config", "/home/op/.cache", ""},
      {"empty xdg falls to home", {nullptr, "", "/h"}, "/h/.config", "/h/.cache", ""},
      {"relative xdg", {nullptr, "x", "/h"}, nullptr, nullptr, "is relative"},
      {"nothing", {nullptr, nullptr, nullptr}, nullptr, nullptr, "nor $HOME are defined"},
      {"empty home", {nullptr, nullptr, ""}, nullptr, nullptr, "nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UserDirSettings s{orEmpty(c.vars.kedo), orEmpty(c.vars.kedo), orEmpty(c.vars.xdg),
                            orEmpty(c.vars.xdg), orEmpty(c.vars.home)};
    Result<std::string> config = UserConfigDir(s);
    Result<std::string> cache = UserCacheDir(s);
    if (c.wantConfig == nullptr) {
      ASSERT_FALSE(config.ok());
      ASSERT_FALSE(cache.ok());
      EXPECT_NE(config.error().message().find(c.wantError), std::string::npos)
          << config.error().message();
      EXPECT_NE(config.error().message().find("XDG_CONFIG_HOME"), std::string::npos);
      EXPECT_NE(cache.error().message().find("XDG_CACHE_HOME"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    EXPECT_EQ(config.value(), c.wantConfig);
    EXPECT_EQ(cache.value(), c.wantCache);
  }
}

TEST(UserDirTest, ConfigAndCacheOverridesAreSeparate) {
  const UserDirSettings dirs{.config = "/only/config", .home = "/h"};
  EXPECT_EQ(UserConfigDir(dirs).value(), "/only/config");
  EXPECT_EQ(UserCacheDir(dirs).value(), "/h/.cache");
}

}  // namespace
}  // namespace kedo::config
