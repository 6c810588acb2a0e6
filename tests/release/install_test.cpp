// Tests of finding the installed executable and of the swap.
#include "release/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/env.h"

namespace kedo::release {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a missing file shows up as a wrong content in the
// comparisons.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the missing parent directories and replaces any earlier content. The mode is set by
// chmod afterwards, because the umask would take bits away from a new file and an existing file
// would keep its old mode.
void writeExe(const std::string& path, const std::string& content, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary and closes at the end of this statement. That matters for the
  // scripts the tests run: Linux refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

TEST(LookPathTest, FirstExecutableRegularFileOfAnAbsoluteEntry) {
  testsupport::TempDir dir;
  writeExe(dir.Join("plain/kedo"), "x", 0644);  // not executable
  fs::create_directories(dir.Join("isdir/kedo"));
  writeExe(dir.Join("good/kedo"), "x");
  writeExe(dir.Join("later/kedo"), "x");
  std::string cwd = fs::current_path();
  // Makes "good-relative" lead to a real executable from here, so the lookup passes only if it
  // skips relative entries and not because nothing was there.
  fs::current_path(dir.path());
  // Every entry before "good" must be passed over: a relative one, empty ones, a file without the
  // execute bit and a directory called kedo. The slash after "good" must not be doubled in the
  // result.
  const std::string searchPath = "good-relative:::" + dir.Join("plain") + ":" + dir.Join("isdir") +
                                 ":" + dir.Join("good") + "/:" + dir.Join("later");
  writeExe(dir.Join("good-relative/kedo"), "x");
  Result<std::string> got = LookPath("kedo", searchPath);
  // Goes back before the first assertion, since a failed ASSERT leaves the test at once and later
  // tests would run in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), dir.Join("good/kedo"));

  got = LookPath("kedo", dir.Join("plain"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "executable file \"kedo\" not found in $PATH");
}

TEST(UnderScoopTest, PrefixRule) {
  EXPECT_TRUE(UnderScoop("/home/u/scoop/apps/kedo", "/home/u/scoop"));
  EXPECT_FALSE(UnderScoop("/usr/bin/kedo", "/home/u/scoop"));
  // Every path starts with the empty string, so a bare prefix comparison would say true here.
  EXPECT_FALSE(UnderScoop("/usr/bin/kedo", ""));
  EXPECT_FALSE(UnderScoop("/a", "/a/b"));
}

mode_t perm(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(ReplaceTest, SwapsAndKeepsTheBackup) {
  testsupport::TempDir dir;
  // The two files get different modes, 0644 and 0750, so that the mode found after the swap tells
  // which of them it came from.
  writeExe(dir.Join("dist/kedo"), "new", 0644);
  writeExe(dir.Join("bin/kedo"), "old", 0750);
  SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(readAll(dir.Join("bin/kedo")), "new");
  EXPECT_EQ(readAll(dir.Join("bin/kedo.tmp")), "old");
  // The new executable is copied and not moved: the unpacked one is still in place after the swap.
  EXPECT_EQ(readAll(dir.Join("dist/kedo")), "new");
  // The new executable takes the mode the operator gave the old one, not the archive's.
  EXPECT_EQ(perm(dir.Join("bin/kedo")), 0750u);
  // An older backup is replaced by the next swap.
  writeExe(dir.Join("dist/kedo"), "newer");
  r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(readAll(dir.Join("bin/kedo")), "newer");
  EXPECT_EQ(readAll(dir.Join("bin/kedo.tmp")), "new");
  // Only the executable and its backup remain, so the staged copy is gone after both swaps.
  EXPECT_EQ(testsupport::DirNames(dir.Join("bin")), (std::vector<std::string>{"kedo", "kedo.tmp"}));
}

TEST(ReplaceTest, WithoutAnOldExecutableTheModeIs0755) {
  testsupport::TempDir dir;
  // Mode 0600 differs from the expected 0755, which therefore cannot come from the new file.
  writeExe(dir.Join("dist/kedo"), "new", 0600);
  fs::create_directories(dir.Join("bin"));
  SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(perm(dir.Join("bin/kedo")), 0755u);
  // With nothing installed before, there is nothing to back up and no kedo.tmp appears.
  EXPECT_EQ(testsupport::DirNames(dir.Join("bin")), (std::vector<std::string>{"kedo"}));
}

// Each step is reported in order; the installed path holds a whole executable after each.
TEST(ReplaceTest, StepsInOrderWithAValidInstalledPathAfterEach) {
  testsupport::TempDir dir;
  writeExe(dir.Join("dist/kedo"), "new");
  writeExe(dir.Join("bin/kedo"), "old");
  std::vector<std::string> steps, seen;
  ReplaceOptions o;
  // Runs after the copy is staged and before anything is backed up. The copy has to lie in the
  // directory of the installed file because a rename replaces a file in one step only within one
  // file system.
  o.check = [&](const std::string& staged) {
    // The check sees the staged copy beside the installed one, with its final mode.
    EXPECT_EQ(fs::path(staged).parent_path(), fs::path(dir.Join("bin")));
    EXPECT_EQ(readAll(staged), "new");
    EXPECT_EQ(perm(staged), 0755u);
    return Error();
  };
  o.onStep = [&](std::string_view step) {
    steps.emplace_back(step);
    // Reads the installed path at the moment of each step, so seen[i] belongs to steps[i]. A
    // moment without a file there would be recorded as "".
    seen.push_back(readAll(dir.Join("bin/kedo")));
  };
  SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"), o);
  ASSERT_EQ(r.stage, SwapStage::kDone) << r.err.message();
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "checked", "backup", "swapped"}));
  // The third "old" is the important one: after the backup the installed path still holds the old
  // executable, so making the backup must not move it away. Only the last step changes what is
  // installed.
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old", "old", "new"}));
}

TEST(ReplaceTest, ARefusedCheckChangesNothing) {
  testsupport::TempDir dir;
  writeExe(dir.Join("dist/kedo"), "new");
  writeExe(dir.Join("bin/kedo"), "old");
  ReplaceOptions o;
  o.check = [](const std::string&) { return Error("does not run"); };
  SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"), o);
  EXPECT_EQ(r.stage, SwapStage::kRefused);
  EXPECT_EQ(r.err.message(), "does not run");
  EXPECT_EQ(readAll(dir.Join("bin/kedo")), "old");
  // Neither the staged copy nor a backup is left, so a refusal cleans up and comes before the
  // backup is made.
  EXPECT_EQ(testsupport::DirNames(dir.Join("bin")), (std::vector<std::string>{"kedo"}));
}

TEST(CheckNewExecutableTest, RefusesWhatCannotRun) {
  testsupport::TempDir dir;
  writeExe(dir.Join("good"), "#!/bin/sh\n", 0700);
  writeExe(dir.Join("plain"), "x", 0644);
  writeExe(dir.Join("none"), "x", 0000);
  writeExe(dir.Join("empty"), "", 0755);
  fs::create_directories(dir.Join("dir"));
  // The link leads to the very file accepted as "good", so it is refused for being a link and not
  // for what it points to.
  fs::create_symlink(dir.Join("good"), dir.Join("link"));
  struct Case {
    const char* name;
    std::string error;  // "" when accepted
  } cases[] = {
      {"good", ""},
      {"plain", "its plain is not executable (mode 0644)"},
      {"none", "its none is not executable (mode 0000)"},
      {"empty", "its empty is empty"},
      {"dir", "its dir is not a regular file"},
      {"link", "its link is not a regular file"},
      {"missing", "it holds no top-level missing"},
  };
  for (const Case& c : cases) {
    // The name is also the file's name in the directory, and the messages repeat it.
    SCOPED_TRACE(c.name);
    Error err = CheckNewExecutable(dir.Join(c.name));
    EXPECT_EQ(err.message(), c.error);
    // An accepted file gives an Error that converts to false and has an empty message; both sides
    // are checked.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

TEST(CheckRunsAsKedoTest, FirstLineMustNameKedo) {
  testsupport::TempDir dir;
  // The script that reads its input is accepted, so it must find the end of input at once and not
  // wait until the time limit. The last file begins like an ELF program but goes on with zeros,
  // and starting it fails.
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when accepted; otherwise a part of the error
  } cases[] = {
      {"answers",
       "#!/bin/sh\n[ \"$1\" = --version ] && echo 'kedo version 0.0.5' && exit 0\nexit 3\n", ""},
      {"reads no input", "#!/bin/sh\nread x\necho \"kedo version $x\"\n", ""},
      {"other program", "#!/bin/sh\necho 'other 1.0'\n",
       "--version printed \"other 1.0\", not a line starting \"kedo version \""},
      {"silent", "#!/bin/sh\nexit 0\n",
       "--version printed \"\", not a line starting \"kedo version \""},
      {"hangs", "#!/bin/sh\nsleep 30\n", "--version did not answer within 1s"},
      {"another machine",
       std::string("\x7f"
                   "ELF\x02\x01\x01") +
           std::string(64, '\0'),
       "it cannot be run: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    writeExe(path, c.content);
    // One second is ample for the short scripts and far less than the 30 seconds the hanging one
    // sleeps.
    Error err = CheckRunsAsKedo(path, std::chrono::seconds(1), nullptr);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
}

// The program asked runs with the environment given, and only with it.
TEST(KedoVersionTest, RunsWithTheGivenEnvironment) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("kedo");
  // The script prints the variable if it is set and not empty, and 0.0.1 otherwise, so the version
  // read back shows which environment it ran in.
  writeExe(path, "#!/bin/sh\necho \"kedo version ${KEDO_TEST_V:-0.0.1}\"\n");
  // A string of its own because the array below needs pointers to writable characters; it must
  // live as long as the array is used.
  std::string variable = "KEDO_TEST_V=1.2.3";
  // Has the shape of environ: "NAME=value" strings closed by a null pointer.
  char* const given[] = {variable.data(), nullptr};
  Result<SemVer> v = KedoVersion(path, std::chrono::seconds(1), given);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().String(), "1.2.3");
  // Without an array the script falls back to its default, so the variable reached the first run
  // alone.
  v = KedoVersion(path, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().String(), "0.0.1");
}

// The version an installed kedo names on its first line; why none, otherwise.
TEST(KedoVersionTest, ReadsTheVersionOfTheFirstLine) {
  testsupport::TempDir dir;
  // Each row is either accepted with `version` or refused with `error`. Text after the version and
  // further lines do no harm, and a leading "v" is dropped: "v1.2.0-rc.1" reads as "1.2.0-rc.1". A
  // line with the right start but the word "dev" is still refused.
  struct Case {
    const char* name;
    std::string content;
    std::string version;  // "" when refused
    std::string error;    // a part of the error when refused
  } cases[] = {
      {"kedo's own line",
       "#!/bin/sh\necho 'kedo version 0.0.3 (1a2b3c), runtime:linux/amd64 go1'\necho more\n",
       "0.0.3", ""},
      {"leading v and a pre-release", "#!/bin/sh\necho 'kedo version v1.2.0-rc.1'\n", "1.2.0-rc.1",
       ""},
      {"no version", "#!/bin/sh\necho 'kedo version dev (abc)'\n", "",
       "kedo --version named no semantic version: invalid semantic version \"dev\""},
      {"other program", "#!/bin/sh\necho 'other 1.0'\n", "",
       "--version printed \"other 1.0\", not a line starting \"kedo version \""},
      {"hangs", "#!/bin/sh\nsleep 30\n", "", "--version did not answer within 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    writeExe(path, c.content);
    Result<SemVer> v = KedoVersion(path, std::chrono::seconds(1), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v.value().String(), c.version);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_NE(v.error().message().find(c.error), std::string::npos) << v.error().message();
    }
  }
}

// A staged name is ".kedo.update-" and six more characters. "abc123" fits and goes; "toolong" has
// seven and stays; "dir123" fits but is a directory and stays as well.
TEST(RemoveStaleStagedTest, RemovesOnlyUnlockedFilesOfOurNaming) {
  testsupport::TempDir dir;
  writeExe(dir.Join(".kedo.update-abc123"), "stale");
  writeExe(dir.Join(".kedo.update-inuse1"), "in use");
  writeExe(dir.Join(".kedo.update-toolong"), "other");
  writeExe(dir.Join("kedo"), "installed");
  fs::create_directories(dir.Join(".kedo.update-dir123"));
  int held = ::open(dir.Join(".kedo.update-inuse1").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file and not to the process, so this lock stands in the way of
  // RemoveStaleStaged even though it runs in the same process and opens the file anew. It must be
  // held until the call returns.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RemoveStaleStaged(dir.path());
  ::close(held);
  EXPECT_EQ(testsupport::DirNames(dir.path()),
            (std::vector<std::string>{".kedo.update-dir123", ".kedo.update-inuse1",
                                      ".kedo.update-toolong", "kedo"}));
}

TEST(ReplaceTest, FailuresLeaveTheInstalledExecutable) {
  // The flags choose what is set up before the swap: a regular new file, a link in its place, or
  // an obstacle at the backup's name. `stage` is where Replace must report that it stopped.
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
    // The link points to the installed executable, which is a whole regular file, so the refusal
    // is due to the link.
    if (c.linkNew)
      fs::create_symlink(dir.Join("bin/kedo"), dir.Join("dist/kedo"));
    // A rename cannot put a file in place of a directory, so the backup step fails; the directory
    // inside it also keeps it from being removed as an empty one.
    if (c.blockBackup)
      fs::create_directories(dir.Join("bin/kedo.tmp/keep"));
    SwapResult r = Replace(dir.Join("dist/kedo"), dir.Join("bin/kedo"));
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_TRUE(r.err);
    if (c.blockBackup) {
      EXPECT_EQ(r.err.message(), "rename " + dir.Join("bin/kedo") + " " + dir.Join("bin/kedo.tmp") +
                                     ": is a directory");
    }
    EXPECT_EQ(readAll(dir.Join("bin/kedo")), "old");
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir.Join("bin"))) {
      (void)e;
      ++count;
    }
    // A blocked backup leaves two entries, kedo and the directory kedo.tmp; in the other cases
    // only kedo is there.
    EXPECT_EQ(count, c.blockBackup ? 2u : 1u);  // no temporary copy left behind
  }
}

}  // namespace
}  // namespace kedo::release
