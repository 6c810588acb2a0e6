// Tests of unpacking: what is written, what is refused, and that nothing escapes the target.
#include "release/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/env.h"
#include "support/release_server.h"

namespace kedo::release {
namespace {

namespace fs = std::filesystem;
using testsupport::TarEntry;

// Packs entries into a tar.gz in memory, unpacks it below a temporary directory and then inspects
// the disk. The helpers read back content, permission bits and the sorted list of paths, so a test
// can check what appeared as well as what did not. An Error that converts to true is a failure, so
// ASSERT_FALSE on the result means that unpacking succeeded. Refusals are mostly checked by exact
// message and by the target directory not having been created.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t perm(const std::string& path) {
  // The struct starts zeroed, so a path that cannot be read yields mode 0 and fails the
  // comparison. lstat describes a symlink itself rather than what it points to, and the mask drops
  // the file type but keeps the setuid, setgid and sticky bits.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing root, so this case returns an empty list, which
  // tests use to say "nothing was written".
  if (!fs::exists(root))
    return out;
  // The iterator does not descend into symlinked directories, so a link is listed as one entry
  // without what lies behind it.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  // Directory order is unspecified; sorting makes the list comparable with a literal.
  std::sort(out.begin(), out.end());
  return out;
}

// The default of 0 is used by tests that unpack non-empty entries and expect success, so it must
// not act as a limit of zero bytes.
Error untar(const std::vector<TarEntry>& entries, const std::string& to, int64_t maxBytes = 0) {
  std::istringstream in(testsupport::MakeTarGz(entries));
  return Untar(in, to, maxBytes);
}

TEST(UntarTest, WritesFilesDirectoriesAndLinksWithTheirModes) {
  testsupport::TempDir dir;
  std::string to = dir.Join("out");
  // "./" names the target itself and is accepted without a listing of its own. "deep/er" has no
  // entry, so it must be created as a parent. The link text "../bin/kedo" is taken from "deep",
  // where it stays inside the target, while the hard link's "deep/er/notes.txt" is taken from the
  // root of the archive.
  ASSERT_FALSE(
      untar({TarEntry::Dir("./"), TarEntry::Dir("bin/", 0700),
             TarEntry::File("bin/kedo", "#!/bin/sh\n", 0755),
             TarEntry::File("deep/er/notes.txt", "notes", 0600),
             TarEntry::Symlink("bin/current", "kedo"), TarEntry::Symlink("deep/up", "../bin/kedo"),
             TarEntry::Hardlink("copy", "deep/er/notes.txt"), TarEntry::File("empty", "")},
            to));
  EXPECT_EQ(tree(to),
            (std::vector<std::string>{"bin", "bin/current", "bin/kedo", "copy", "deep", "deep/er",
                                      "deep/er/notes.txt", "deep/up", "empty"}));
  EXPECT_EQ(readAll(to + "/bin/kedo"), "#!/bin/sh\n");
  EXPECT_EQ(perm(to + "/bin/kedo"), 0755u);
  EXPECT_EQ(perm(to + "/deep/er/notes.txt"), 0600u);
  // Checks the stored link text, which must be kept as it was; the next check reads through the
  // other link instead.
  EXPECT_EQ(fs::read_symlink(to + "/bin/current"), "kedo");
  EXPECT_EQ(readAll(to + "/deep/up"), "#!/bin/sh\n");
  EXPECT_EQ(readAll(to + "/copy"), "notes");
  EXPECT_EQ(readAll(to + "/empty"), "");
}

TEST(UntarTest, ReplacesExistingFiles) {
  testsupport::TempDir dir;
  std::string to = dir.Join("out");
  // The old content is longer than the new, so writing over it without truncation would leave a
  // tail and fail the test.
  ASSERT_TRUE(dir.WriteFile("out/kedo", "old content that is longer"));
  ASSERT_FALSE(untar({TarEntry::File("kedo", "new", 0755)}, to));
  EXPECT_EQ(readAll(to + "/kedo"), "new");
  EXPECT_EQ(perm(to + "/kedo"), 0755u);
}

// The path cases turn on depth: "a/b/../../../x" goes down two and up three, ending one level
// above the target. The link "a/l" to "../../x" starts in "a", so the first step up reaches the
// target and the second leaves it.
TEST(UntarTest, UnsafeEntriesRefuseTheWholeArchive) {
  struct Case {
    const char* name;
    TarEntry bad;
    std::string error;
  } cases[] = {
      {"parent", TarEntry::File("../x", "e"),
       "unsafe path \"../x\": it lies outside the target directory"},
      {"climbing", TarEntry::File("a/b/../../../x", "e"),
       "unsafe path \"a/b/../../../x\": it lies outside the target directory"},
      {"absolute", TarEntry::File("/x", "e"), "unsafe path \"/x\": absolute names are not allowed"},
      {"only a dot", TarEntry::File(".", "e"), "unsafe path \".\": it names the target directory"},
      {"symlink out", TarEntry::Symlink("a/l", "../../x"),
       "unsafe link \"a/l\" to \"../../x\": it points outside the target directory"},
      {"absolute symlink", TarEntry::Symlink("l", "/etc/passwd"),
       "unsafe link \"l\" to \"/etc/passwd\": it points outside the target directory"},
      {"empty symlink", TarEntry::Symlink("l", ""),
       "unsafe link \"l\" to \"\": it points outside the target directory"},
      {"hard link out", TarEntry::Hardlink("h", "../x"),
       "unsafe link \"h\" to \"../x\": it points outside the target directory"},
      {"absolute hard link", TarEntry::Hardlink("h", "/etc/passwd"),
       "unsafe link \"h\" to \"/etc/passwd\": it points outside the target directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Neither "a" nor "a/b" exists beforehand, so the empty tree at the end also proves that no
    // parents were created. The nesting keeps an escaping "../x" within the temporary directory,
    // where tree() would show it.
    std::string to = dir.Join("a/b/out");
    // The bad entry stands between two good ones. An unpacker that wrote entries as it met them
    // would have left "kedo" behind before failing.
    Error err = untar({TarEntry::File("kedo", "good"), c.bad, TarEntry::File("later", "x")}, to);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
  }
}

TEST(UntarTest, NeverWritesThroughLinksAlreadyInTheTarget) {
  testsupport::TempDir dir;
  std::string to = dir.Join("out");
  ASSERT_TRUE(dir.WriteFile("outside/victim", "precious"));
  fs::create_directories(to);
  // Both links exist before unpacking and lead out of the target, one to a file and one to a
  // directory, because the two are handled differently.
  fs::create_symlink(dir.Join("outside/victim"), to + "/kedo");
  fs::create_symlink(dir.Join("outside"), to + "/sub");

  // A file entry over a link replaces the link.
  ASSERT_FALSE(untar({TarEntry::File("kedo", "new")}, to));
  EXPECT_EQ(readAll(dir.Join("outside/victim")), "precious");
  EXPECT_FALSE(fs::is_symlink(to + "/kedo"));
  EXPECT_EQ(readAll(to + "/kedo"), "new");

  // A path through a linked directory is refused.
  Error err = untar({TarEntry::File("sub/victim", "evil")}, to);
  ASSERT_TRUE(err);
  // The message names the linked directory, not "sub/victim": the path is refused at the component
  // that is a link.
  EXPECT_EQ(err.message(), "open " + to + "/sub: not a directory");
  EXPECT_EQ(readAll(dir.Join("outside/victim")), "precious");
  EXPECT_EQ(tree(dir.Join("outside")), std::vector<std::string>{"victim"});

  // Links of the archive itself cannot redirect its later entries either.
  err = untar({TarEntry::Symlink("up", "."), TarEntry::File("up/x", "y")}, dir.Join("out2"));
  ASSERT_TRUE(err);
  // The link to "." stays within the target, so its destination is no ground for refusal; what
  // fails is using it as a directory for a later entry.
  EXPECT_EQ(err.message(), "open " + dir.Join("out2") + "/up: not a directory");
}

TEST(UntarTest, BrokenInputWritesNothing) {
  std::string good = testsupport::MakeTarGz(
      {TarEntry::File("a", std::string(5000, 'a')), TarEntry::File("b", std::string(5000, 'b'))});
  std::string corrupt = good;
  // XOR with a non-zero value is certain to change the byte, while the length stays the same, so
  // this case differs from truncation.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt", corrupt},
      {"not gzip", "hello, this is plain text"},
      {"empty", ""},
      {"tar without gzip", "plain tar follows" + std::string(1024, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::istringstream in(c.bytes);
    Error err = Untar(in, dir.Join("out"));
    ASSERT_TRUE(err);
    // Only the presence of a message is required here, since the inputs fail at different stages.
    EXPECT_FALSE(err.message().empty());
    EXPECT_FALSE(fs::exists(dir.Join("out")));
  }
}

// The limit counts what the entries hold, so a small archive of zeros cannot fill a disk.
TEST(UntarTest, UnpackedSizeLimit) {
  testsupport::TempDir dir;
  std::vector<TarEntry> entries = {TarEntry::File("a", std::string(600, 'a')),
                                   TarEntry::File("b", std::string(400, 'b'))};
  // The first entry's 600 bytes fit and the second brings the total to 1000, one over the limit.
  // Even so the first must not be left on disk.
  Error err = untar(entries, dir.Join("over"), 999);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unpacked size exceeds the limit of 999 bytes");
  EXPECT_FALSE(fs::exists(dir.Join("over")));

  // Two tar headers alone take 1024 bytes, so success at 1000 shows that headers and padding are
  // not counted.
  EXPECT_FALSE(untar(entries, dir.Join("exact"), 1000)) << "1000 bytes fit a limit of 1000";
  EXPECT_EQ(readAll(dir.Join("exact/b")), std::string(400, 'b'));
}

}  // namespace
}  // namespace kedo::release
