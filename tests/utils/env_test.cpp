// Tests of the KEDO_* environment settings.
#include "utils/env.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace kedo::utils {
namespace {

TEST(GetStrEnvTest, ReadsUpperCasedKedoVariable) {
  testsupport::ScopedEnv env;
  // The lookup upper-cases the name and puts KEDO_ before it, so both spellings below reach this
  // variable. The lower-case variable is a decoy that must not be read, and an unset variable
  // reads as an empty string.
  env.Set("KEDO_ALLDIFF", "yes please");
  env.Unset("KEDO_DEBUG");
  env.Set("alldiff", "wrong variable");
  EXPECT_EQ(GetStrEnv("alldiff"), "yes please");
  EXPECT_EQ(GetStrEnv("AllDiff"), "yes please");
  EXPECT_EQ(GetStrEnv("debug"), "");
}

TEST(GetBoolEnvTest, BooleanRule) {
  // Only unset, empty and the exact word "false" in any case mean false. Everything else is true,
  // including 0, no and off, and blanks are not trimmed: "false " is true.
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {
      {"unset", nullptr, false},
      {"empty", "", false},
      {"false", "false", false},
      {"FALSE", "FALSE", false},
      {"False", "False", false},
      {"fAlSe", "fAlSe", false},
      {"true", "true", true},
      {"zero", "0", true},
      {"no", "no", true},
      {"off", "off", true},
      {"one", "1", true},
      {"blank", " ", true},
      {"false with blank", "false ", true},
      {"falsehood", "falsehood", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    if (c.value == nullptr) {
      env.Unset("KEDO_PREVIEW");
    } else {
      env.Set("KEDO_PREVIEW", c.value);
    }
    EXPECT_EQ(GetBoolEnv("preview"), c.want);
  }
}

}  // namespace
}  // namespace kedo::utils
