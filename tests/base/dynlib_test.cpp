// Tests of run-time library loading.
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kedo {
namespace {

// Checks symbol binding against the C library and against a library name that cannot be loaded,
// covering bound pointers and the recorded error text.
TEST(DynLibTest, BindsFoundSymbolsAndKeepsTheFirstFailure) {
  DynLib libc("libc.so.6", "libc");
  size_t (*length)(const char*) = nullptr;
  libc.Bind("strlen", length);
  ASSERT_FALSE(libc.error()) << libc.error().message();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("kedo"), 4u);

  void (*missing)() = nullptr;
  libc.Bind("kedo_no_such_symbol", missing);
  // A second failure must not replace the first, so the message below still names the earlier
  // symbol.
  libc.Bind("kedo_nor_this_one", missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(libc.error().message(), "unable to load libc: missing symbol kedo_no_such_symbol");
}

TEST(DynLibTest, MissingLibraryFailsAndBindsNothing) {
  DynLib lib("libkedo-no-such-library.so.0", "nothing");
  // Starts non-null so that the check below proves Bind reset the pointer.
  size_t (*fn)(const char*) = &std::strlen;
  lib.Bind("strlen", fn);
  EXPECT_EQ(fn, nullptr);
  ASSERT_TRUE(lib.error());
  EXPECT_EQ(lib.error().message().rfind("unable to load nothing: ", 0), 0u)
      << lib.error().message();
}

}  // namespace
}  // namespace kedo
