// Tests of the private directory of an edit: where it is made, which roots are refused, and that
// its files are reached through its descriptor.
#include "fs/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/env.h"

namespace kedo::fs {
namespace {

namespace stdfs = std::filesystem;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateDirTest, NewDirectoriesClosedToOthersInsideTheRoot) {
  testsupport::TempDir tmp;
  const std::string root = tmp.Join("cache/kedo/edit");
  Result<PrivateDir> a = PrivateDir::Make(root, "the edit folder");
  Result<PrivateDir> b = PrivateDir::Make(root, "the edit folder");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(tmp.Join("cache/kedo")), 0755u);
  EXPECT_NE(a.value().path(), b.value().path());
  EXPECT_EQ(stdfs::path(a.value().path()).parent_path(), stdfs::path(root));
  EXPECT_TRUE(stdfs::is_directory(a.value().path()));
  EXPECT_EQ(modeOf(a.value().path()), 0700u);

  ASSERT_FALSE(a.value().WriteFile("limits.json", "{\"a\": 1}\n"));
  EXPECT_EQ(modeOf(a.value().path() + "/limits.json"), 0600u);
  EXPECT_EQ(slurp(a.value().path() + "/limits.json"), "{\"a\": 1}\n");
  ASSERT_FALSE(a.value().WriteFile("limits.json", "{}"));
  Result<std::string> read = a.value().ReadFile("limits.json");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), "{}");
  // Only the file itself: no temporary file is left beside it.
  EXPECT_EQ(testsupport::DirNames(a.value().path()), std::vector<std::string>{"limits.json"});
  Result<std::string> missing = a.value().ReadFile("none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + a.value().path() + "/none.json: no such file or directory");

  // Whatever the editor left (a backup, a directory of its own) goes with it; the root stays.
  std::ofstream(a.value().path() + "/limits.json~") << "old";
  stdfs::create_directories(a.value().path() + "/.swap/deep");
  std::ofstream(a.value().path() + "/.swap/deep/x") << "x";
  stdfs::create_symlink(tmp.path(), a.value().path() + "/link");
  a.value().Remove();
  EXPECT_FALSE(stdfs::exists(a.value().path()));
  EXPECT_TRUE(stdfs::is_directory(b.value().path()));
  EXPECT_TRUE(stdfs::is_directory(tmp.Join("cache")));  // the link was not followed
}

TEST(PrivateDirTest, RootsThatOthersCouldChangeAreRefused) {
  testsupport::TempDir tmp;
  stdfs::create_directories(tmp.Join("real"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string want;  // the message after "the edit folder <root> "
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a symbolic link to a directory",
       [&](const std::string& p) { stdfs::create_directory_symlink(tmp.Join("real"), p); },
       "is not a directory"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, "is not a directory"},
      {"writable by its group",
       [](const std::string& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 0770);
       },
       "can be written by group or others (mode 770); chmod 700 it"},
      {"writable by others",
       [](const std::string& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 0703);
       },
       "can be written by group or others (mode 703); chmod 700 it"},
      {"world-writable and sticky",
       [](const std::string& p) {
         stdfs::create_directory(p);
         ::chmod(p.c_str(), 01777);
       },
       "can be written by group or others (mode 1777); chmod 700 it"},
      {"another user's",
       [](const std::string& p) {
         stdfs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         ::chmod(p.c_str(), 0700);
       },
       "belongs to another user (uid 65534)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0)
      continue;  // only root can give a directory away
    const std::string root = tmp.Join("edit" + std::to_string(n++));
    c.make(root);
    Result<PrivateDir> made = PrivateDir::Make(root, "the edit folder");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "the edit folder " + root + " " + c.want);
  }
  // Nothing was made in any of them.
  EXPECT_TRUE(stdfs::is_empty(tmp.Join("real")));
  for (int i = 2; i < n; ++i)
    EXPECT_TRUE(stdfs::is_empty(tmp.Join("edit" + std::to_string(i))));
}

// Another user who could rename a directory on the path (here: the test itself) swaps the
// private directory for one of their own: reads, writes and the removal still reach the
// directory that was made, never the one now at its path.
TEST(PrivateDirTest, FilesAreReachedThroughTheDirectoryNotItsPath) {
  testsupport::TempDir tmp;
  const std::string root = tmp.Join("edit");
  Result<PrivateDir> made = PrivateDir::Make(root, "the edit folder");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const PrivateDir& dir = made.value();
  ASSERT_FALSE(dir.WriteFile("limits.json", "mine"));

  stdfs::rename(root, tmp.Join("moved"));
  stdfs::create_directories(dir.path());
  std::ofstream(dir.path() + "/limits.json") << "planted";

  Result<std::string> read = dir.ReadFile("limits.json");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), "mine");
  ASSERT_FALSE(dir.WriteFile("limits.json", "mine again"));
  const std::string moved = tmp.Join("moved/") + stdfs::path(dir.path()).filename().string();
  EXPECT_EQ(slurp(moved + "/limits.json"), "mine again");
  EXPECT_EQ(slurp(dir.path() + "/limits.json"), "planted");
  dir.Remove();
  EXPECT_FALSE(stdfs::exists(moved));
  EXPECT_EQ(slurp(dir.path() + "/limits.json"), "planted");
}

}  // namespace
}  // namespace kedo::fs
