// Tests of the file operations: error texts, atomic replacement, recursive removal.
#include "fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/env.h"

namespace kedo::fs {
namespace {

namespace stdfs = std::filesystem;

// Checks the file operations of kedo::fs on real files: results, exact error texts, permission
// bits and what is left in the directory afterwards. FileTest gives each of its tests a temporary
// directory, and slurp and spit go through plain streams so that a check does not lean on the
// functions under test. Cases that need lower privileges, resource limits or a time cap run in a
// child through EXPECT_EXIT: the child makes the call, prints the outcome to stderr and exits with
// 0, the parent matches that text and may then inspect the files. The tests of stale temporary
// files build their names from live and dead process ids.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Follows links, so a link yields the mode of its target. The mask drops the file type bits and
// keeps the permission, setuid, setgid and sticky bits. If stat fails, the expectation records it
// and the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `dir` other than the ones given: left-over temporary files show up here.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list. Names starting
  // with a dot are included and sort before letters, which is how a left-over temporary file would
  // show.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a death-test child and exits with 0 after it.
template <class F>
void inChild(F body) {
  // Exit code 0 only says that the body returned, not that the file operation succeeded: the text
  // on stderr decides that. std::exit does not destroy the fixture, so the destructor of tmp_ does
  // not run in the child.
  body();
  std::exit(0);
}

// In a death-test child, gives up root so that permission bits apply.
void dropRoot() {
  // Root passes permission checks, so the denied cases would succeed without this. The group has
  // to change first, because after setuid the process may no longer change it. Exit code 3 differs
  // from the 0 the tests expect, so a failed switch fails the test.
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(3);
    }
  }
}

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, dir_ + "/a" would mean a file in the root directory. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(FileTest, ReadFileAndErrorTexts) {
  // The explicit length 3 keeps the NUL and the y; built from the bare literal, the string would
  // end after x.
  spit(dir_ + "/a", std::string("x\0y", 3));
  Result<std::string> ok = ReadFile(dir_ + "/a");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), std::string("x\0y", 3));

  Result<std::string> missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Here a regular file stands where a directory is needed. That is a different error from a
  // missing name, so IsNotExist must say no.
  Result<std::string> notDir = ReadFile(dir_ + "/a/b");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "open " + dir_ + "/a/b: not a directory");
  EXPECT_FALSE(IsNotExist(notDir.error()));

  // A directory can be opened read-only and fails only when read, hence "read" in the text where
  // the two cases above have "open".
  Result<std::string> isDir = ReadFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir_ + ": is a directory");

  EXPECT_FALSE(IsNotExist(Error()));
  // The kind, not the words: a message that only ends like a missing file is not one.
  EXPECT_FALSE(IsNotExist(Error("config: open /x: no such file or directory")));
}

// Errors without a kind of their own fall to kOther. ENOTDIR is among them, in line with the "not
// a directory" case above that IsNotExist turns down.
TEST(OsErrorTest, KindFollowsTheErrno) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound},   {EEXIST, ErrorKind::kExists},
      {EACCES, ErrorKind::kPermission}, {EPERM, ErrorKind::kPermission},
      {ENOTDIR, ErrorKind::kOther},     {EIO, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(OsError("open", "/x", c.err).kind(), c.kind);
  }
}

TEST_F(FileTest, ReadFileReadsWholeFilesOfAnySize) {
  // Sizes around the single buffer the read is made into, large ones included.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, (size_t{4} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::string data(size, 'd');
    // Marks every 4093 bytes fall at shifting offsets within power-of-two blocks, so a lost,
    // repeated or swapped block shows up in the comparison. The letters run a, l, w, h, since 4093
    // % 26 is 11. For size 0 the loop does not run.
    for (size_t i = 0; i < size; i += 4093)
      data[i] = static_cast<char>('a' + i % 26);
    spit(dir_ + "/sized", data);
    Result<std::string> got = ReadFile(dir_ + "/sized");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().size(), size);
    EXPECT_TRUE(got.value() == data);
  }
  // Files whose size says nothing of their content are read to their end all the same.
  Result<std::string> status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Files in /proc report a size of 0, so a read bounded by the reported size would come back
  // empty. The Umask line and the closing newline show that the content arrived.
  EXPECT_NE(status.value().find("\nUmask:"), std::string::npos);
  EXPECT_EQ(status.value().back(), '\n');
}

TEST_F(FileTest, ReadFileIfExists) {
  // Absence is a success with an empty optional, which keeps it apart from an existing empty file,
  // a success holding "". Other failures, such as the directory at the end, stay errors.
  Result<std::optional<std::string>> missing = ReadFileIfExists(dir_ + "/nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  spit(dir_ + "/empty", "");
  Result<std::optional<std::string>> empty = ReadFileIfExists(dir_ + "/empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.value().has_value());
  EXPECT_EQ(*empty.value(), "");

  EXPECT_FALSE(ReadFileIfExists(dir_).ok());
}

TEST_F(FileTest, ReadFilePermissionDenied) {
  const std::string path = dir_ + "/secret";
  spit(path, "x");
  ::chmod(path.c_str(), 0);
  ::chmod(dir_.c_str(), 0755);
  // The directory is set to 0755 so that the unprivileged child can reach the file; the denial
  // then comes from the file's own mode 0.
  EXPECT_EXIT(inChild([&] {
                dropRoot();
                Result<std::string> r = ReadFile(path);
                std::cerr << (r.ok() ? std::string("read ok") : r.error().message());
              }),
              testing::ExitedWithCode(0), "open .*/secret: permission denied");
}

TEST_F(FileTest, MkdirAllCreatesParents) {
  const std::string deep = dir_ + "/a/b/c";
  // An Error is true when something failed, so EXPECT_FALSE and ASSERT_FALSE around these calls
  // mean success, here and in the tests below.
  EXPECT_FALSE(MkdirAll(deep, 0750));
  EXPECT_TRUE(stdfs::is_directory(deep));
  // The umask may take bits away, so only extra bits are an error: 0750 and 0700 both pass, while
  // 0755 would leave 0005 and fail.
  EXPECT_EQ(modeOf(deep) & ~0750, 0u);
  EXPECT_FALSE(MkdirAll(deep));
  EXPECT_FALSE(MkdirAll(deep + "/"));

  spit(dir_ + "/file", "x");
  Error err = MkdirAll(dir_ + "/file");
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/file: not a directory");
  // The message names the component that blocks the path, not the longer path that was asked for.
  err = MkdirAll(dir_ + "/file/sub");
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FileTest, WriteFileAtomicCreatesWithModeAndReplaces) {
  const std::string path = dir_ + "/config.yaml";
  ASSERT_FALSE(WriteFileAtomic(path, "first\n"));
  EXPECT_EQ(slurp(path), "first\n");
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back. With a umask of 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(
      modeOf(path), 0644u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  ::chmod(path.c_str(), 0600);
  // The mode argument matters for new files only: the existing 0600 must survive although 0666 is
  // passed.
  ASSERT_FALSE(WriteFileAtomic(path, "second\n", 0666));
  EXPECT_EQ(slurp(path), "second\n");
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.yaml"});
}

TEST_F(FileTest, WriteFileAtomicFollowsSymlink) {
  stdfs::create_directory(dir_ + "/real");
  spit(dir_ + "/real/config.yaml", "old");
  stdfs::create_symlink("real/config.yaml", dir_ + "/link.yaml");
  // Renaming a temporary file onto the link's own path would turn the link into a regular file and
  // leave the real one old. The checks below rule out both, and also a temporary file left beside
  // the real target.
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/link.yaml", "new"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ + "/link.yaml"));
  EXPECT_EQ(slurp(dir_ + "/real/config.yaml"), "new");
  EXPECT_EQ(entries(dir_ + "/real"), std::vector<std::string>{"config.yaml"});
}

TEST_F(FileTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  Error err = WriteFileAtomic(dir_ + "/missing/config.yaml", "x");
  // The text must name the path the caller gave, not that of a temporary file.
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing/config.yaml: no such file or directory");

  stdfs::create_directory(dir_ + "/sub");
  err = WriteFileAtomic(dir_ + "/sub", "x");
  EXPECT_EQ(err.message(), "open " + dir_ + "/sub: is a directory");
  EXPECT_TRUE(stdfs::is_empty(dir_ + "/sub"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"sub"});
}

TEST_F(FileTest, WriteFileAtomicReadOnlyDirectory) {
  const std::string ro = dir_ + "/ro";
  stdfs::create_directory(ro);
  spit(ro + "/config.yaml", "kept");
  ::chmod(dir_.c_str(), 0755);
  ::chmod(ro.c_str(), 0555);
  // The child may not create entries in a 0555 directory. The anchored pattern makes sure the
  // error names config.yaml itself, and the parent then checks that neither the content nor the
  // list of entries changed.
  EXPECT_EXIT(inChild([&] {
                dropRoot();
                Error e = WriteFileAtomic(ro + "/config.yaml", "lost?");
                std::cerr << (e ? e.message() : std::string("written"));
              }),
              testing::ExitedWithCode(0), "^open .*/ro/config.yaml: permission denied$");
  EXPECT_EQ(slurp(ro + "/config.yaml"), "kept");
  EXPECT_EQ(entries(ro), std::vector<std::string>{"config.yaml"});
}

TEST_F(FileTest, WriteFileAtomicFullDiskKeepsOldContent) {
  // A file size limit makes the write fail part-way, as a full disk would.
  const std::string path = dir_ + "/config.yaml";
  spit(path, "old content\n");
  const std::string big(1 << 20, 'x');
  EXPECT_EXIT(inChild([&] {
                // Going past the limit raises SIGXFSZ, which kills the process by default;
                // ignored, it lets write fail with EFBIG instead. The limit of 4096 bytes is far
                // below the 1 MiB of data, and being set in the child it does not touch the
                // parent's own file writes.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit lim{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &lim);
                Error e = WriteFileAtomic(path, big);
                std::cerr << (e ? e.message() : std::string("written"));
              }),
              testing::ExitedWithCode(0), "^write .*/config.yaml: file too large$");
  EXPECT_EQ(slurp(path), "old content\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.yaml"});
}

TEST_F(FileTest, RemoveAll) {
  stdfs::create_directories(dir_ + "/t/a/b");
  spit(dir_ + "/t/a/b/f", "x");
  spit(dir_ + "/t/g", "y");
  spit(dir_ + "/outside", "z");
  // Both links lead out of the tree, the second to its own ancestor. Following either would delete
  // files outside t, so links must be removed as entries; the surviving "z" confirms it.
  stdfs::create_symlink(dir_ + "/outside", dir_ + "/t/link");
  stdfs::create_directory_symlink(dir_, dir_ + "/t/a/up");
  EXPECT_FALSE(RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/t"));
  EXPECT_EQ(slurp(dir_ + "/outside"), "z");

  // A path that does not exist counts as removed, and a plain file is accepted as well as a
  // directory.
  EXPECT_FALSE(RemoveAll(dir_ + "/never-was"));
  EXPECT_FALSE(RemoveAll(dir_ + "/outside"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/outside"));

  // An empty directory goes; a link to one goes alone, its target stays.
  stdfs::create_directory(dir_ + "/empty");
  stdfs::create_directory_symlink(dir_ + "/empty", dir_ + "/to-empty");
  EXPECT_FALSE(RemoveAll(dir_ + "/to-empty"));
  EXPECT_FALSE(stdfs::is_symlink(dir_ + "/to-empty"));
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/empty"));
  EXPECT_FALSE(RemoveAll(dir_ + "/empty"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/empty"));
}

// Usage counts what RemoveAll would remove: files below every level, links as themselves.
TEST_F(FileTest, UsageCountsWhatRemoveAllRemoves) {
  stdfs::create_directories(dir_ + "/t/a/b");
  stdfs::create_directories(dir_ + "/t/empty");
  spit(dir_ + "/t/a/b/f", "xyz");
  spit(dir_ + "/t/g", "hello");
  spit(dir_ + "/outside", std::string(1000, 'z'));
  stdfs::create_symlink("../outside", dir_ + "/t/link");  // 10 bytes of link text
  stdfs::create_directory_symlink(dir_, dir_ + "/t/a/up");
  // The size of a symbolic link is the length of its target text, here the path dir_.
  const uint64_t upSize = dir_.size();
  Result<DiskUsage> u = Usage(dir_ + "/t");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_TRUE(u.value().exists);
  // The four are f, g, link and up; directories are not counted. Following link would add the 1000
  // bytes of outside in place of its own 10.
  EXPECT_EQ(u.value().files, 4u);
  EXPECT_EQ(u.value().bytes, 3u + 5u + 10u + upSize);

  Result<DiskUsage> file = Usage(dir_ + "/t/g");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().files, 1u);
  EXPECT_EQ(file.value().bytes, 5u);

  // Zero files alone does not tell a missing path from an empty directory; the exists flag does,
  // as this case and the next show.
  Result<DiskUsage> missing = Usage(dir_ + "/never-was");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().exists);
  EXPECT_EQ(missing.value().files, 0u);

  Result<DiskUsage> empty = Usage(dir_ + "/t/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().exists);
  EXPECT_EQ(empty.value().files, 0u);
  EXPECT_EQ(empty.value().bytes, 0u);
}

TEST_F(FileTest, RemoveAllReportsFailure) {
  stdfs::create_directories(dir_ + "/t/locked");
  spit(dir_ + "/t/locked/f", "x");
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/t").c_str(), 0777);
  ::chmod((dir_ + "/t/locked").c_str(), 0555);
  // Deleting f needs write permission on locked, which is 0555, while t is open to everyone. The
  // error must therefore name f, the entry that could not go, and not the t passed in.
  EXPECT_EXIT(inChild([&] {
                dropRoot();
                Error e = RemoveAll(dir_ + "/t");
                std::cerr << (e ? e.message() : std::string("removed"));
              }),
              testing::ExitedWithCode(0), "^remove .*/t/locked/f: permission denied$");
  EXPECT_TRUE(stdfs::exists(dir_ + "/t/locked/f"));
}

// A process id that is free right now: the id of a child that has exited and been reaped.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _Exit skips exit handlers and does not flush the output buffers copied from the parent, so
    // nothing is printed twice.
    std::_Exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  // The id is free only because waitpid has reaped the child; an exited child that is not waited
  // for still holds its id.
  return pid;
}

// Sets access and modification time to the given number of seconds ago. Links are not followed, so
// a link gets the age itself and its target is left alone. Call it after writing the file, since a
// write renews the modification time.
void setAge(const std::string& path, std::time_t seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// FIFOs used to block the open for ever and devices to stream without end, so each read runs in
// a child with a time cap.
TEST_F(FileTest, ReadFileRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  stdfs::create_symlink("/dev/zero", dir_ + "/zero");
  stdfs::create_symlink("fifo", dir_ + "/to-fifo");
  for (const std::string name : {"fifo", "zero", "to-fifo"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    // If the read hangs, the alarm signal kills the child, and if it never stops growing, the 1
    // GiB address space cap stops it; either way the expected exit and message do not come. The
    // cap is left out under sanitizers, whose shadow memory reserves far more address space than
    // that.
    EXPECT_EXIT(inChild([&] {
                  ::alarm(10);
                  if (!testsupport::kSanitizerShadow) {
                    rlimit mem{1u << 30, 1u << 30};
                    ::setrlimit(RLIMIT_AS, &mem);
                  }
                  Result<std::string> r = ReadFile(path);
                  std::cerr << (r.ok() ? std::string("read ok") : r.error().message());
                }),
                testing::ExitedWithCode(0), "^open .*/" + name + ": not a regular file$");
  }
  // No child is needed here, as /dev/null ends at once. Only absence gives an empty optional; a
  // device is an error.
  Result<std::optional<std::string>> dev = ReadFileIfExists("/dev/null");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(), "open /dev/null: not a regular file");
}

TEST_F(FileTest, WriteFileAtomicWritesThroughDanglingAndChainedLinks) {
  stdfs::create_directory(dir_ + "/real");
  stdfs::create_symlink("real/new.yaml", dir_ + "/dangling.yaml");
  // The link's target does not exist yet, so the write has to create real/new.yaml and leave the
  // link in place.
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/dangling.yaml", "first"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ + "/dangling.yaml"));
  EXPECT_EQ(slurp(dir_ + "/real/new.yaml"), "first");

  // Each relative hop counts from the directory of the link that holds it. chain.yaml leads to
  // dangling.yaml in dir_, whose "real/new.yaml" then means dir_/real/new.yaml; taken from
  // chain.yaml's directory it would wrongly become real/real/new.yaml.
  stdfs::create_symlink(dir_ + "/dangling.yaml", dir_ + "/real/chain.yaml");
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/real/chain.yaml", "second"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ + "/real/chain.yaml"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ + "/dangling.yaml"));
  EXPECT_EQ(slurp(dir_ + "/real/new.yaml"), "second");
  EXPECT_EQ(entries(dir_ + "/real"), (std::vector<std::string>{"chain.yaml", "new.yaml"}));

  // The two links point at each other, so following them has to end in an error that names the
  // path given.
  stdfs::create_symlink("loop-b", dir_ + "/loop-a");
  stdfs::create_symlink("loop-a", dir_ + "/loop-b");
  EXPECT_EQ(WriteFileAtomic(dir_ + "/loop-a", "x").message(),
            "open " + dir_ + "/loop-a: too many levels of symbolic links");
}

// Replacing a file through its directory must not get round the file's own permission bits.
TEST_F(FileTest, WriteFileAtomicRefusesAReadOnlyFileInAWritableDirectory) {
  const std::string path = dir_ + "/config.yaml";
  spit(path, "kept");
  ::chmod(path.c_str(), 0444);
  ::chmod(dir_.c_str(), 0777);
  // The directory is 0777, so creating a temporary file and renaming it would both be allowed.
  // Only the file's 0444 can cause the denial.
  EXPECT_EXIT(inChild([&] {
                dropRoot();
                Error e = WriteFileAtomic(path, "lost?");
                std::cerr << (e ? e.message() : std::string("written"));
              }),
              testing::ExitedWithCode(0), "^open .*/config.yaml: permission denied$");
  EXPECT_EQ(slurp(path), "kept");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.yaml"});
}

TEST_F(FileTest, WriteFileAtomicRefusesAFifo) {
  const std::string path = dir_ + "/config.yaml";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // A rename would quietly swap the FIFO for a regular file, and opening a FIFO for writing can
  // wait for a reader. The call must refuse instead, and the FIFO must still be there.
  EXPECT_EQ(WriteFileAtomic(path, "x").message(), "open " + path + ": not a regular file");
  EXPECT_TRUE(stdfs::is_fifo(path));
}

TEST(StaleTempFileTest, ByWriterAndAge) {
  const std::time_t now = 1700000000;
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(deadPid());
  // A temporary name is a dot, the target's name, ".tmp-", the writer's process id, a dash and six
  // characters. A dead writer's file is stale at 5 seconds but not at 0; a live writer's only from
  // kStaleTempSeconds on, that age included. Most malformed names get the full age, so that only
  // their form can save them.
  struct Case {
    std::string name;
    std::time_t age;
    bool stale;
  } cases[] = {
      {".config.yaml.tmp-" + dead + "-a1B2c3", 5, true},
      {".config.yaml.tmp-" + dead + "-a1B2c3", 0, false},  // may be a new writer's
      {".config.yaml.tmp-" + live + "-a1B2c3", 60, false},
      {".config.yaml.tmp-" + live + "-a1B2c3", kStaleTempSeconds, true},
      {".2024-01-02_03-04-05.tmp-" + dead + "-zzzzzz", 5, true},
      {".config.yaml.tmp-" + dead + "-a1B2c", 5, false},  // not six random characters
      {".config.yaml.tmp-x" + dead + "-a1B2c3", kStaleTempSeconds, false},
      {".config.yaml.tmp--a1B2c3", kStaleTempSeconds, false},
      {"config.yaml.tmp-" + dead + "-a1B2c3", kStaleTempSeconds, false},  // not hidden
      {".config.yaml", kStaleTempSeconds, false},
      {".tmp-" + dead + "-a1B2c3", kStaleTempSeconds, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " aged " + std::to_string(c.age));
    // The second argument is the modification time: an age of 5 gives 1699999995 against the fixed
    // now of 1700000000.
    EXPECT_EQ(IsStaleTempFile(c.name, now - c.age, now), c.stale);
  }
}

TEST_F(FileTest, NextWriteRemovesStaleTempFilesOnly) {
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(::getpid());
  // Of these four, abandoned and otherVersion have a dead writer and old has passed the age limit,
  // so all three must go. inFlight belongs to a live process and is fresh, so it stays.
  // otherVersion was made for another target, which shows that a write clears the whole directory
  // and not only its own target's leftovers.
  const std::string abandoned = ".config.yaml.tmp-" + dead + "-AbCdEf";
  const std::string old = ".config.yaml.tmp-" + live + "-old123";
  const std::string inFlight = ".config.yaml.tmp-" + live + "-new123";
  const std::string otherVersion = ".2024-01-02_03-04-05.tmp-" + dead + "-qwerty";
  for (const std::string& name : {abandoned, old, inFlight, otherVersion}) {
    spit(dir_ + "/" + name, std::string(1000, 'x'));
  }
  spit(dir_ + "/.hidden-notes", "mine");
  setAge(dir_ + "/" + abandoned, 30);
  setAge(dir_ + "/" + otherVersion, 30);
  setAge(dir_ + "/" + old, kStaleTempSeconds + 5);
  setAge(dir_ + "/.hidden-notes", kStaleTempSeconds + 5);
  // This link has a stale name, a dead writer and enough age, yet it must survive: the clean-up
  // leaves symbolic links alone.
  stdfs::create_symlink("/etc/hostname", dir_ + "/.link.tmp-" + dead + "-abcdef");
  setAge(dir_ + "/.link.tmp-" + dead + "-abcdef", 30);

  ASSERT_FALSE(WriteFileAtomic(dir_ + "/config.yaml", "new"));
  // What stays is the fresh file of the live writer, the old hidden file whose name does not fit
  // the pattern, the link and the newly written target.
  EXPECT_EQ(entries(dir_),
            (std::vector<std::string>{".config.yaml.tmp-" + live + "-new123", ".hidden-notes",
                                      ".link.tmp-" + dead + "-abcdef", "config.yaml"}));
}

}  // namespace
}  // namespace kedo::fs
