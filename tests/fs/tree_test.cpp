// Tests of the folder tree: its files are written, listed, read and removed below its directory
// only, never through a symbolic link on the way.
#include "fs/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/env.h"

namespace kedo::fs {
namespace {

namespace stdfs = std::filesystem;

// The mode comes from lstat, so a symbolic link reports its own bits and not those of its target.
// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits. A
// path that cannot be read gives 0, which fails a comparison with any real mode below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so the tests
// compare with non-empty text. Opening follows symbolic links.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a new temporary directory with an open tree on out/dir inside it. What must stay
// out of the tree's reach is put beside it through tmp_, while at() names paths inside it.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The modes expected below depend on the umask: with 022, a request for 0777 gives 0755 and
    // one for 0666 gives 0644. It belongs to the whole process, so the old value is kept for
    // TearDown.
    old_ = ::umask(022);
    Result<Tree> t = Tree::Open(tmp_.Join("out/dir"), /*create=*/true);
    ASSERT_TRUE(t.ok()) << t.error().message();
    tree_ = std::make_unique<Tree>(std::move(t).value());
  }
  // This also runs when an ASSERT in SetUp fails, and old_ is set before the first of those, so
  // the umask is put back in that case too.
  void TearDown() override { ::umask(old_); }

  std::string at(const std::string& rel) const { return tmp_.Join("out/dir/" + rel); }

  mode_t old_ = 0;
  testsupport::TempDir tmp_;
  // Open can fail, so the tree is held by pointer until SetUp has a good one. Declared after tmp_,
  // it is destroyed before the directory it works in.
  std::unique_ptr<Tree> tree_;
};

TEST_F(TreeTest, OpenMakesTheDirectoryOrRefusesANonDirectory) {
  EXPECT_EQ(modeOf(tmp_.Join("out/dir")), 0755u);
  Result<bool> empty = tree_->Empty();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value());
  // The two writers report in opposite ways: the helper of tmp_ returns true on success, while the
  // tree returns an error that tests false when there is none.
  ASSERT_TRUE(tmp_.WriteFile("file", "x"));
  Result<Tree> file = Tree::Open(tmp_.Join("file"), /*create=*/false);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), tmp_.Join("file") + " is not a directory");
  Result<Tree> missing = Tree::Open(tmp_.Join("none"), /*create=*/false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + tmp_.Join("none") + ": no such file or directory");
  // The directory itself may be reached through a link: the caller named it.
  stdfs::create_directory_symlink(tmp_.Join("out/dir"), tmp_.Join("link"));
  EXPECT_TRUE(Tree::Open(tmp_.Join("link"), /*create=*/false).ok());
}

TEST_F(TreeTest, WriteFileMakesFoldersAndReplacesWholeFiles) {
  ASSERT_FALSE(tree_->WriteFile("upstreams/api/v2.json", "one"));
  EXPECT_EQ(slurp(at("upstreams/api/v2.json")), "one");
  EXPECT_EQ(modeOf(at("upstreams/api/v2.json")), 0644u);
  EXPECT_EQ(modeOf(at("upstreams/api")), 0755u);
  Result<bool> empty = tree_->Empty();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value());

  // An existing file keeps its mode; no temporary file stays behind.
  ASSERT_EQ(::chmod(at("upstreams/api/v2.json").c_str(), 0600), 0);
  ASSERT_FALSE(tree_->WriteFile("upstreams/api/v2.json", "two"));
  EXPECT_EQ(slurp(at("upstreams/api/v2.json")), "two");
  // The mode 0600 was set by hand between the two writes. A replacement that took the default mode
  // would show 0644 here.
  EXPECT_EQ(modeOf(at("upstreams/api/v2.json")), 0600u);
  // Counts the entries of the folder: a temporary file left beside v2.json would make it 2.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(at("upstreams/api")), {}), 1);

  // A link in the file's place is replaced; what it pointed at is not touched.
  ASSERT_TRUE(tmp_.WriteFile("outside", "keep"));
  stdfs::create_symlink(tmp_.Join("outside"), at("limits.json"));
  ASSERT_FALSE(tree_->WriteFile("limits.json", "limits"));
  // Reading the text back follows links, so it could not tell a replaced link from one written
  // through. This check and the unchanged outside file settle it.
  EXPECT_FALSE(stdfs::is_symlink(at("limits.json")));
  EXPECT_EQ(slurp(at("limits.json")), "limits");
  EXPECT_EQ(slurp(tmp_.Join("outside")), "keep");
}

TEST_F(TreeTest, NothingOutsideIsReachedThroughALinkOrABadPath) {
  stdfs::create_directory(tmp_.Join("elsewhere"));
  stdfs::create_directory_symlink(tmp_.Join("elsewhere"), at("upstreams"));
  ASSERT_TRUE(tmp_.WriteFile("elsewhere/web.json", "theirs"));
  // Each path must be refused with the same message by WriteFile and by Remove. For
  // upstreams/new/web.json the message names upstreams, the first link on the way, and not the
  // folder below it.
  struct Case {
    const char* rel;
    std::string err;
  } cases[] = {
      {"upstreams/web.json", at("upstreams") + ": is a symbolic link"},
      {"upstreams/new/web.json", at("upstreams") + ": is a symbolic link"},
      {"../escape.json", "invalid path \"../escape.json\" in a folder tree"},
      {"a//b.json", "invalid path \"a//b.json\" in a folder tree"},
      {"./a.json", "invalid path \"./a.json\" in a folder tree"},
      {"", "invalid path \"\" in a folder tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(tree_->WriteFile(c.rel, "mine").message(), c.err);
    EXPECT_EQ(tree_->Remove(c.rel).message(), c.err);
  }
  // The messages alone do not prove that nothing was touched. A folder made through the link would
  // appear as elsewhere/new, and since the tree is out/dir, a path climbing one level would land
  // in out/escape.json.
  EXPECT_EQ(slurp(tmp_.Join("elsewhere/web.json")), "theirs");
  EXPECT_FALSE(stdfs::exists(tmp_.Join("elsewhere/new")));
  EXPECT_FALSE(stdfs::exists(tmp_.Join("out/escape.json")));
  // Listing a folder that is a link is an error, unlike listing a missing folder, which gives an
  // empty list.
  Result<std::vector<std::string>> listed = tree_->Files("upstreams", ".json", true);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), at("upstreams") + ": is a symbolic link");

  // A regular file on the way is refused under its own path, plain, and not under the full path
  // that was asked for.
  ASSERT_TRUE(tmp_.WriteFile("out/dir/plain", "x"));
  EXPECT_EQ(tree_->WriteFile("plain/a.json", "x").message(), at("plain") + ": not a directory");
  stdfs::create_directory(at("folder.json"));
  EXPECT_EQ(tree_->WriteFile("folder.json", "x").message(),
            "write " + at("folder.json") + ": is a directory");
}

TEST_F(TreeTest, FilesListsBySuffixWithoutFollowingLinks) {
  for (const char* rel : {"limits.json", "README.md", "upstreams/web.json", "upstreams/a/b.json",
                          "upstreams/a/notes.txt", ".git/config.json"})
    ASSERT_FALSE(tree_->WriteFile(rel, "x")) << rel;
  stdfs::create_directory(tmp_.Join("elsewhere"));
  ASSERT_TRUE(tmp_.WriteFile("elsewhere/x.json", "x"));
  // One link to a folder and one to a file, both inside upstreams, since the listing and the
  // reading treat the two differently.
  stdfs::create_directory_symlink(tmp_.Join("elsewhere"), at("upstreams/linked"));
  stdfs::create_symlink(tmp_.Join("elsewhere/x.json"), at("upstreams/link.json"));

  // Without recursion only limits.json is left: README.md has another suffix, and the remaining
  // files lie in folders.
  Result<std::vector<std::string>> top = tree_->Files("", ".json", false);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top.value(), std::vector<std::string>{"limits.json"});
  Result<std::vector<std::string>> up = tree_->Files("upstreams", ".json", true);
  ASSERT_TRUE(up.ok());
  // Names are relative to the tree, not to the folder listed, so they can be handed to ReadFile as
  // they are. The link to a file is listed, but linked/x.json is not, since the walk does not
  // enter a linked folder.
  EXPECT_EQ(up.value(), (std::vector<std::string>{"upstreams/a/b.json", "upstreams/link.json",
                                                  "upstreams/web.json"}));
  Result<std::vector<std::string>> none = tree_->Files("missing", ".json", true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  // A link in the file's own place is read through; the folders on the way are not.
  Result<std::string> read = tree_->ReadFile("upstreams/link.json");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "x");
  Result<std::string> through = tree_->ReadFile("upstreams/linked/x.json");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().message(), at("upstreams/linked") + ": is a symbolic link");
}

TEST_F(TreeTest, RemoveTakesTheFileAndTheFoldersItLeavesEmpty) {
  for (const char* rel : {"upstreams/a/b/c.json", "upstreams/a/keep.txt", "upstreams/x.json"})
    ASSERT_FALSE(tree_->WriteFile(rel, "x")) << rel;
  ASSERT_TRUE(tmp_.WriteFile("outside.json", "keep"));
  stdfs::create_symlink(tmp_.Join("outside.json"), at("upstreams/link.json"));

  ASSERT_FALSE(tree_->Remove("upstreams/a/b/c.json"));
  // With c.json gone, b is empty and goes too. The climb ends at a, which still holds keep.txt.
  EXPECT_FALSE(stdfs::exists(at("upstreams/a/b")));
  EXPECT_TRUE(stdfs::exists(at("upstreams/a/keep.txt")));
  ASSERT_FALSE(tree_->Remove("upstreams/link.json"));
  // Removing a link takes the link itself, and its target keeps its text.
  EXPECT_EQ(slurp(tmp_.Join("outside.json")), "keep");
  ASSERT_FALSE(tree_->Remove("upstreams/x.json"));
  // By now upstreams has lost both of its direct entries but still holds a, so neither folder may
  // go.
  EXPECT_TRUE(stdfs::exists(at("upstreams/a")));
  EXPECT_EQ(tree_->Remove("none.json").message(),
            "remove " + at("none.json") + ": no such file or directory");
}

}  // namespace
}  // namespace kedo::fs
