// Tests of finding the installed executable and of the swap.
#include "release/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/env.h"

namespace kedo::release {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeExe(const std::string& path, const std::string& content, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

TEST(LookPathTest, FirstExecutableRegularFileOfAnAbsoluteEntry) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  writeExe(dir.Join("plain/kedo"), "x", 0644);  // not executable
  fs::create_directories(dir.Join("isdir/kedo"));
  writeExe(dir.Join("good/kedo"), "x");
  writeExe(dir.Join("later/kedo"), "x");
  std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  env.Set("PATH", "good-relative:::" + dir.Join("plain") + ":" + dir.Join("isdir") + ":" +
                      dir.Join("good") + "/:" + dir.Join("later"));
  writeExe(dir.Join("good-relative/kedo"), "x");
  Result<std::string> got = LookPath("kedo");
  fs::current_path(cwd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), dir.Join("good/kedo"));

  env.Set("PATH", dir.Join("plain"));
  got = LookPath("kedo");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "executable file \"kedo\" not found in $PATH");
}

TEST(UnderScoopTest, PrefixRule) {
  EXPECT_TRUE(UnderScoop("/home/u/scoop/apps/kedo", "/home/u/scoop"));
  EXPECT_FALSE(UnderScoop("/usr/bin/kedo", "/home/u/scoop"));
  EXPECT_FALSE(UnderScoop("/usr/bin/kedo", ""));
  EXPECT_FALSE(UnderScoop("/a", "/a/b"));
}

TEST(ReplaceTest, SwapsAndKeepsTheBackup) {
  testsupport::TempDir dir;
  writeExe(dir.Join("dist/kedo"), "new", 0750);
  writeExe(dir.Join("bin/kedo"), "old");
  SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(readAll(dir.Join("bin/kedo")), "new");
  EXPECT_EQ(readAll(dir.Join("bin/kedo.tmp")), "old");
  EXPECT_EQ(readAll(dir.Join("dist/kedo")), "new");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("bin/kedo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // An older backup is replaced by the next swap.
  writeExe(dir.Join("dist/kedo"), "newer");
  r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(readAll(dir.Join("bin/kedo")), "newer");
  EXPECT_EQ(readAll(dir.Join("bin/kedo.tmp")), "new");
}

TEST(ReplaceTest, FailuresLeaveTheInstalledExecutable) {
  struct Case {
    const char* name;
    bool haveNew;
    bool linkNew;
    bool blockBackup;
    SwapStage stage;
  } cases[] = {
      {"no new executable", false, false, false, SwapStage::kReplace},
      {"new executable is a link", false, true, false, SwapStage::kReplace},
      {"backup name taken by a directory", true, false, true, SwapStage::kBackup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::create_directories(dir.Join("dist"));
    writeExe(dir.Join("bin/kedo"), "old");
    if (c.haveNew)
      writeExe(dir.Join("dist/kedo"), "new");
    if (c.linkNew)
      fs::create_symlink(dir.Join("bin/kedo"), dir.Join("dist/kedo"));
    if (c.blockBackup)
      fs::create_directories(dir.Join("bin/kedo.tmp/keep"));
    SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(readAll(dir.Join("bin/kedo")), "old");
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir.Join("bin"))) {
      (void)e;
      ++count;
    }
    EXPECT_EQ(count, c.blockBackup ? 2u : 1u);  // no temporary copy left behind
  }
}

}  // namespace
}  // namespace kedo::release
