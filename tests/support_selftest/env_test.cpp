// Test helpers: temporary directories, scoped environment, the child-process runner.
#include "support/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kedo::testsupport {
namespace {

// Exercises the helpers that set up and tear down a test's surroundings, and the runner that
// starts child processes. Directory and environment checks put the helper in an inner block and
// look again after it ends, because the cleanup happens in the destructor. The runner checks start
// real programs such as env, sh and echo, then compare the exit status, stdout and stderr returned
// in one RunResult.
TEST(TempDirTest, MadeUnderTmpAndRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind("/tmp/", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // Neither "a" nor "a/b" exists yet, so WriteFile has to create the parent directories too.
    ASSERT_TRUE(dir.WriteFile("a/b/c.txt", "hello"));
    std::ifstream f(dir.Join("a/b/c.txt"));
    std::string text;
    std::getline(f, text);
    EXPECT_EQ(text, "hello");
    // Made while the first directory still exists, so the two paths must differ.
    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The three variables cover the three starting states: set and then changed, absent and then
// created, set and then removed.
TEST(ScopedEnvTest, RestoresSetChangedAndUnsetVariables) {
  ::setenv("KEDO_SUPPORT_T1", "old", 1);
  ::unsetenv("KEDO_SUPPORT_T2");
  ::setenv("KEDO_SUPPORT_T3", "keep", 1);
  {
    ScopedEnv env;
    env.Set("KEDO_SUPPORT_T1", "new");
    env.Set("KEDO_SUPPORT_T2", "made");
    env.Unset("KEDO_SUPPORT_T3");
    env.Set("KEDO_SUPPORT_T1", "newer");  // a second change still restores the first value
    EXPECT_STREQ(std::getenv("KEDO_SUPPORT_T1"), "newer");
    EXPECT_STREQ(std::getenv("KEDO_SUPPORT_T2"), "made");
    EXPECT_EQ(std::getenv("KEDO_SUPPORT_T3"), nullptr);
  }
  EXPECT_STREQ(std::getenv("KEDO_SUPPORT_T1"), "old");
  // A variable that was absent must be absent again, not left behind as an empty string.
  EXPECT_EQ(std::getenv("KEDO_SUPPORT_T2"), nullptr);
  EXPECT_STREQ(std::getenv("KEDO_SUPPORT_T3"), "keep");
  ::unsetenv("KEDO_SUPPORT_T1");
  ::unsetenv("KEDO_SUPPORT_T3");
}

TEST(RunProgramTest, ChildGetsACleanEnvironment) {
  ScopedEnv parent;
  // These three are set in the test process itself and must not reach the child.
  parent.Set("KEDO_PREVIEW", "true");
  parent.Set("CONSUL_HTTP_ADDR", "10.0.0.1:8500");
  parent.Set("SOME_OTHER", "x");
  // env prints one NAME=value line per variable, so its stdout is the child's whole environment.
  RunResult r = RunProgram("/usr/bin/env", {}, {{"KEDO_CONFIG", "/cfg"}, {"LANG", "C.UTF-8"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("KEDO_PREVIEW"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CONSUL_HTTP_ADDR"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SOME_OTHER"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("KEDO_CONFIG=/cfg\n"), std::string::npos);
  EXPECT_NE(r.out.find("LANG=C.UTF-8\n"), std::string::npos);  // given values win
  // The leading newline ties PATH to the start of a line, so a longer name ending in PATH cannot
  // match.
  EXPECT_NE(r.out.find("\nPATH="), std::string::npos);
  // No HOME was passed, so the runner supplies one under /tmp; the second run shows that a given
  // HOME replaces it.
  size_t home = r.out.find("HOME=/tmp/");
  ASSERT_NE(home, std::string::npos) << r.out;

  RunResult given = RunProgram("/usr/bin/env", {}, {{"HOME", "/nowhere"}});
  EXPECT_NE(given.out.find("HOME=/nowhere\n"), std::string::npos);
}

TEST(RunProgramTest, StreamsStatusAndInput) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    std::string out, err;
    int status;
  };
  // Death by signal is reported the shell's way, as 128 plus the signal number: SIGTERM gives 143.
  // The last case offers 1048576 bytes to a child that exits without reading; the failed write
  // must neither kill the test nor hide status 4.
  const Case cases[] = {
      {"separate streams", "printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"stdin is fed", "cat; echo done >&2", "line1\nline2", "line1\nline2", "done\n", 0},
      {"no input is end of file", "cat; echo eof", "", "eof\n", "", 0},
      {"killed by a signal", "kill -TERM $$", "", "", "", 128 + 15},
      {"input the child never reads", "exit 4", std::string(1 << 20, 'x'), "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram("/bin/sh", {"-c", c.script}, {}, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RunProgramTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written at the same time by two processes.
  RunResult r = RunProgram(
      "/bin/sh", {"-c", "head -c 1638400 /dev/zero >&2 & head -c 1638400 /dev/zero; wait"}, {});
  // 1638400 bytes are 25 times Linux's default 65536-byte pipe buffer. A runner that read one
  // stream to its end before the other would leave a writer blocked, and sh waits for both.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1638400u);
  EXPECT_EQ(r.err.size(), 1638400u);
}

TEST(RunKedoTest, RunsTheBinaryNamedByKedoBin) {
  ScopedEnv env;
  env.Unset("KEDO_BIN");
  // Without KEDO_BIN nothing can be started, so the status is -1, a value no child can exit with.
  RunResult missing = RunKedo({"--version"}, {});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.err, "KEDO_BIN is not set");

  env.Set("KEDO_BIN", "/bin/echo");
  // echo prints its arguments, so stdout shows what RunKedo passed on.
  RunResult r = RunKedo({"a b", "--c"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b --c\n");

  env.Set("KEDO_BIN", "/nonexistent/kedo");
  RunResult bad = RunKedo({}, {});
  EXPECT_EQ(bad.status, -1);
  EXPECT_NE(bad.err.find("cannot start /nonexistent/kedo"), std::string::npos) << bad.err;
}

TEST(VisibleTest, ShowsEscapeCharacters) {
  // The single escape byte becomes two visible characters, a backslash and "e"; the rest of the
  // text, newlines included, stays as it is.
  EXPECT_EQ(Visible("\x1b[1;31mred\x1b[0m plain"), "\\e[1;31mred\\e[0m plain");
  EXPECT_EQ(Visible("no escapes\n"), "no escapes\n");
}

}  // namespace
}  // namespace kedo::testsupport
