// End-to-end tests of update: checksum list, version compare, download, digest, unpacking and
// the swap of the executable found on PATH, against a release server started by each test.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "e2e/kedo_fixture.h"
#include "support/release_server.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::TarEntry;

#if defined(__x86_64__)
// The spelling is the one used in archive names, and it is also part of the expected messages. On
// a machine that is neither x86-64 nor AArch64 no branch defines kArch, so kPlatform below does
// not compile there; a new platform needs a branch here first.
const char* const kArch = "amd64";
#elif defined(__aarch64__)
const char* const kArch = "arm64";
#endif
// These strings are built at start-up from one another. Within one source file such initialisation
// runs in the order of definition, so kPlatform has to stay above kArchive, which reads it.
const std::string kPlatform = std::string("linux_") + kArch;
// The tests count on 0.0.5 being newer than the 0.0.4 that the kedo under test reports. The number
// is repeated in kNewKedo, in updated() and in many expected texts, so a change here has to be
// made in those places too.
const std::string kArchive = "kedo_0.0.5_" + kPlatform + ".tar.gz";
// Answers --version as a release of kedo does; otherwise says which one it is.
const std::string kNewKedo =
    "#!/bin/sh\n[ \"$1\" = --version ] && echo 'kedo version 0.0.5' && exit 0\necho new kedo "
    "0.0.5\n";

// "512 B", "1.50 KiB": the counters of the progress line.
std::string bytesText(size_t n) {
  // Below 1024 the count is exact and has no decimals: 1023 gives "1023 B", and 1024 is the first
  // size shown as "1.00 KiB".
  if (n < 1024)
    return std::to_string(n) + " B";
  // KiB is the largest unit here, so 1 MiB would come out as "1024.00 KiB". The sizes passed in
  // stay below that; the largest list with an expected bar, 70097 bytes, gives "68.45 KiB".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(n) / 1024);
  return buf;
}

// The final progress line of a complete download of `size` bytes, speed left out.
std::string barLine(const std::string& url, size_t size) {
  // A complete download shows the same amount on both sides of the slash. A resumed one is
  // expected to show the full size too, not just the bytes fetched by that run. The "<speed>" mark
  // has to match what normalise() puts in, or no comparison of stderr holds.
  return "download " + url + " " + bytesText(size) + " / " + bytesText(size) + " 100.00% <speed>\n";
}

// Durations, speeds and the time in the checksum list copy's name vary from run to run.
std::string normalise(const std::string& text) {
  // Made static so that the pattern is compiled once, as normalise() runs several times per test.
  // It accepts joined units such as "1m2.5s" as well as "350ms", and it wants the line break right
  // after the duration, so a line with trailing text stays as it is and fails the comparison.
  static const std::regex duration(
      R"(Download resource (\S+) in (?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|µs|ms|s)\n)");
  // The dot of this regex grammar does not match a line break, so a match stays within one
  // progress line. Decimals are optional in the speed: both "512 B/s" and "1.50 KiB/s" are
  // replaced.
  static const std::regex speed(R"((download \S+ .+ / .+ \S+%) \d+(?:\.\d\d)? (?:B|[KMGT]iB)/s\n)");
  // A time in seconds since the epoch has ten digits, so a shorter number after the name is left
  // alone and shows up as a difference.
  static const std::regex stamp(R"(checksums\.txt_\d{10,})");
  // The replacements work on different parts of a line. "Download resource
  // /c/checksums.txt_1700000000 in 35ms" first becomes "... in <t>" and, after the last step,
  // "Download resource /c/checksums.txt_<ts> in <t>".
  std::string out = std::regex_replace(text, duration, "Download resource $1 in <t>\n");
  out = std::regex_replace(out, speed, "$1 <speed>\n");
  return std::regex_replace(out, stamp, "checksums.txt_<ts>");
}

// A directory on a RAM file system (so on another file system than the cache under /tmp).
class ShmDir {
 public:
  // mkdtemp writes the chosen name over the X characters, so the template has to be a local array
  // and not a pointer to a literal. On failure path_ stays empty, which UpdateTest::SetUp() turns
  // into a test failure.
  ShmDir() {
    char tmpl[] = "/dev/shm/kedo-install-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr)
      path_ = tmpl;
  }
  // The owner's rights are put back first because entries of a directory without write permission
  // cannot be removed, and runWithReadOnlyInstallDir() takes that permission away for a while. The
  // overloads with an error code report failure without throwing, as a destructor must not throw.
  ~ShmDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  // Empty when the directory could not be made.
  std::string path_;
};

// Holds what an update run needs: a release server, an install directory and in it a copy of the
// binary under test. update() starts the binary named by KEDO_BIN, while PATH leads to the copy,
// so the file replaced is not the one running and the binary under test stays usable for the next
// run. A test calls publish() first, then update(), then compares the output with fetchedOut(),
// listBar() and updated(). The expect helpers look at the files left behind.
class UpdateTest : public KedoTest {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on a listening
  // server and on an installed copy that is not empty.
  void SetUp() override {
    server_ = std::make_unique<testsupport::ReleaseServer>(testsupport::LoopbackAddress());
    ASSERT_TRUE(server_->ok()) << server_->error();
    // Fails here if no directory could be made under /dev/shm; with an empty path the copy would
    // be aimed at "/kedo".
    ASSERT_FALSE(install_.path().empty());
    // KEDO_BIN has to be set in the environment of the test run. The bytes stay in memory for the
    // whole test: they are compared with the installed file and its backup, and written back
    // between the cases of a table.
    original_ = readFile(std::getenv("KEDO_BIN"));
    ASSERT_FALSE(original_.empty());
    // The block around the stream below closes the file before it is run. Otherwise bytes could
    // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
    installed_ = install_.path() + "/kedo";
    { std::ofstream(installed_, std::ios::binary) << original_; }
    ::chmod(installed_.c_str(), 0755);
  }

  // The directory in which the program keeps its lock, its list copies, the archive and the
  // unpacked files. The tests also put leftovers into it before a run.
  std::string dist() const { return cacheBase() + "/kedo/dist"; }
  std::string listUrl() const { return server_->fileUrl("checksums.txt"); }

  // Serves `list` as the checksum list and `archive` under kArchive.
  void publish(const std::string& list, const std::string& archive = "") {
    // Kept for listBar(), which needs the size of the list served last.
    list_ = list;
    server_->SetFile("checksums.txt", list);
    // Without an archive nothing is stored under kArchive, so a run that asks for it after a first
    // publish(list) gets a 404. Tests whose run must stop at the list use this form.
    if (!archive.empty())
      server_->SetFile(kArchive, archive);
  }
  // A list whose first line is for another platform and whose second names `archive`.
  static std::string listFor(const std::string& archive, const std::string& name = kArchive) {
    // The other platform comes first so that an updater which simply took the first line would
    // pick the wrong name and a digest of 64 times "a". The digest in the second line is computed
    // from the bytes given, so even a damaged archive passes the digest check and reaches the
    // later steps.
    return std::string(64, 'a') + "  kedo_0.0.5_windows_amd64.tar.gz\n" +
           testsupport::Sha256Hex(archive) + "  " + name + "\n";
  }
  // This archive meets the conditions that the refusal tests break one at a time: kedo lies at the
  // top level, is a regular file with mode 0755, is not empty and answers --version with "kedo
  // version 0.0.5".
  static std::string goodArchive() {
    return testsupport::MakeTarGz(
        {TarEntry::File("README.md", "notes\n"), TarEntry::File("kedo", kNewKedo, 0755)});
  }

  // Values in `extra` win over the defaults. A PATH given there replaces the whole default PATH,
  // so the install directory drops out unless the caller names it again.
  std::map<std::string, std::string> updateEnv(
      std::map<std::string, std::string> extra = {}) const {
    // The install directory stands first, so the copy is found before a kedo elsewhere on the
    // system. The system directories stay because scripts run in the tests need tools such as
    // sleep.
    std::map<std::string, std::string> e = {{"KEDO_RELEASE_URL", server_->baseUrl()},
                                            {"PATH", install_.path() + ":/usr/bin:/bin"}};
    // Assignment is needed here, as map insertion would keep the default under an existing key.
    for (auto& [k, v] : extra)
      e[k] = v;
    return e;
  }
  // Runs the binary under test, not the installed copy. Tests that need the copy to update itself
  // start installed_ directly.
  testsupport::RunResult update(std::map<std::string, std::string> extra = {}) const {
    return kedo({"update"}, updateEnv(std::move(extra)));
  }

  // The stdout of a run that fetched the list and then `archiveFetches` archives.
  std::string fetchedOut(int archiveFetches) const {
    // The list line comes first, since the archive's name is known only from the list. A download
    // that fails still has its line: the 404 test for the list expects fetchedOut(0), and the one
    // for the archive expects fetchedOut(1).
    std::string out = "Download resource " + dist() + "/checksums.txt_<ts> in <t>\n";
    for (int i = 0; i < archiveFetches; ++i)
      out += "Download resource " + dist() + "/" + kArchive + " in <t>\n";
    return out;
  }
  // Takes the size from list_, so it describes the list published last; build the expected text
  // before publishing another one.
  std::string listBar() const { return barLine(listUrl(), list_.size()); }
  // The message of an update of the installed copy, which is not the running kedo binary.
  std::string updated(const std::string& from = "0.0.4") const {
    // The part after "0.0.5" appears because the program running is KEDO_BIN and not installed_. A
    // copy that updates itself prints a shorter message, which
    // UpdateNamesTheVersionOfTheReplacedFile spells out.
    return "kedo updated from " + from + " to 0.0.5: replaced " + installed_ +
           ", not the running kedo\n";
  }

  // After a run: the download directory holds only the lock (and the verified archive when
  // `archiveKept`), and nothing half-done lies beside the installed executable.
  void expectNoRunFiles(bool archiveKept = false) const {
    // The comparison below depends on order: ".update.lock" has to stand before the archive name,
    // as "." sorts before "k".
    std::vector<std::string> want = {".update.lock"};
    if (archiveKept)
      want.push_back(kArchive);
    // The whole listing is compared, so a forgotten list copy or unpack directory fails here
    // without being named.
    EXPECT_EQ(testsupport::DirNames(dist()), want);
    // The backup kedo.tmp is allowed but not required, which lets the check serve after a swap as
    // well as after a refusal. A staged file such as ".kedo.update-Ab12Cd" fails it.
    for (const std::string& name : testsupport::DirNames(install_.path()))
      EXPECT_TRUE(name == "kedo" || name == "kedo.tmp") << name;
  }

  // Puts a shell script in place of the installed kedo.
  void installScript(const std::string& script) const {
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before its mode is set and before a test runs it.
    std::ofstream(installed_, std::ios::binary | std::ios::trunc) << script;
    ::chmod(installed_.c_str(), 0755);
  }

  // Runs kedo with `args` and the update environment as a user who cannot write the install
  // directory, which is made read-only (root writes anywhere: then as an unprivileged user,
  // whose cache must be its own).
  testsupport::RunResult runWithReadOnlyInstallDir(std::vector<std::string> args) {
    // Without write permission on the directory no file can be created, renamed or removed in it,
    // whatever the mode of kedo itself.
    EXPECT_EQ(::chmod(install_.path().c_str(), 0555), 0);
    std::string program = std::getenv("KEDO_BIN");
    // Root is not held back by mode bits, so a run as root would succeed and show nothing. setpriv
    // then starts kedo with user and group 65534.
    if (::geteuid() == 0) {
      // This has to come before `program` is overwritten, as it still holds the kedo path.
      // {"update"} becomes the options, then that path, then "update", which setpriv reads as the
      // command to run.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
      // The directories are made in advance and opened to everyone, because the unprivileged user
      // could not create them in a cache owned by root. The run would then fail at the cache and
      // not reach the install directory, which is what the callers test.
      fs::create_directories(dist());
      for (const std::string& d : {dir_.path(), cacheBase(), cacheBase() + "/kedo", dist()})
        ::chmod(d.c_str(), 0777);
      // A lock file left by an earlier run as root.
      ::chmod((dist() + "/.update.lock").c_str(), 0666);
    }
    // The result is held in a variable so that the install directory can be made writable again
    // before returning. The checks that follow and the clean-up of the directory count on that.
    testsupport::RunResult r = testsupport::RunProgram(program, args, env(updateEnv()));
    ::chmod(install_.path().c_str(), 0755);
    return r;
  }

  // Whether `path` holds the original kedo binary (compared without printing megabytes).
  bool isOriginal(const std::string& path) const { return readFile(path) == original_; }

  // For use where no swap took place: the bytes are unchanged, the file still runs, and there is
  // no backup. After a successful update it fails on kedo.tmp, so a test with both outcomes calls
  // it before the update that succeeds.
  void expectInstalledIntact() const {
    EXPECT_TRUE(isOriginal(installed_));
    testsupport::RunResult v = testsupport::RunProgram(installed_, {"--version"}, env());
    EXPECT_EQ(v.status, 0) << v.err;
    // rfind with start 0 can match at position 0 alone, so this asks whether the text begins with
    // the prefix, without searching the rest.
    EXPECT_EQ(v.out.rfind("kedo version ", 0), 0u) << v.out;
    EXPECT_FALSE(fs::exists(installed_ + ".tmp"));
  }

  // A pointer because the server is made in SetUp(), where a failure to listen can be reported as
  // a failed test.
  std::unique_ptr<testsupport::ReleaseServer> server_;
  // Lives as long as the fixture, so install_.path() is valid in SetUp() and in the test body.
  ShmDir install_;
  // Path of the file that an update run replaces. The backup is expected at this path plus ".tmp".
  std::string installed_;
  // Bytes of the binary under test, read once in SetUp().
  std::string original_;
  // The checksum list served at the moment. A test that hands a list to the server with SetFile()
  // has to set this too if it uses listBar().
  std::string list_;
};

// The full path of a successful update, with the cache on one file system and the install
// directory on another. A rename cannot cross file systems, so the new executable has to be copied
// next to the old one before it can take its place.
TEST_F(UpdateTest, InstallsNewerReleaseAcrossFileSystems) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  // Both times are in whole seconds, as is the stamp in the list copy's name, so the stamp must
  // lie between them with both ends included.
  std::time_t before = std::time(nullptr);
  testsupport::RunResult r = update();
  std::time_t after = std::time(nullptr);

  EXPECT_EQ(normalise(r.out), fetchedOut(1));
  EXPECT_EQ(normalise(r.err),
            listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + updated());
  EXPECT_EQ(r.status, 0);

  // The cache and the install directory really lie on different file systems.
  struct stat a, b;
  ASSERT_EQ(::stat(dist().c_str(), &a), 0);
  ASSERT_EQ(::stat(install_.path().c_str(), &b), 0);
  EXPECT_NE(a.st_dev, b.st_dev);

  // Runs with an empty environment. That works because kNewKedo uses nothing but what the shell
  // has built in.
  testsupport::RunResult ran = testsupport::RunProgram(installed_, {}, {});
  EXPECT_EQ(ran.out, "new kedo 0.0.5\n");
  // The backup has to be byte for byte the replaced file, so that an operator can rename it back.
  EXPECT_TRUE(isOriginal(installed_ + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing half-done is left beside the installed executable.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install_.path()))
    names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kedo", "kedo.tmp"}));

  // The list copy is named after the time of the run; it and the unpacked files go when the
  // run ends, and only the verified archive stays.
  std::smatch m;
  // Searches the raw output, as normalise() would have replaced the digits. The space at the end
  // of the pattern makes sure that the whole number is captured.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(checksums\.txt_(\d+) )")));
  long stamp = std::stol(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(readFile(dist() + "/" + kArchive), archive);
  expectNoRunFiles(/*archiveKept=*/true);

  // Two requests in a fixed order: the list, then the archive. No part of the archive lay on disk,
  // so the second one asks for the whole file.
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/softwares/kedo/checksums.txt");
  EXPECT_EQ(requests[1].path, "/softwares/kedo/" + kArchive);
  EXPECT_FALSE(requests[1].HasHeader("Range"));
}

// A second update must be able to take the backup name although the first one left a file there.
TEST_F(UpdateTest, SecondUpdateReplacesTheBackup) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  ASSERT_EQ(update().status, 0);
  // The installed one now answers as the new release; run the original binary again.
  std::ofstream(installed_, std::ios::binary | std::ios::trunc) << original_;
  // The archive kept by the first run is still in the download directory, so this run starts from
  // a complete file and not from an empty directory.
  testsupport::RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
  EXPECT_TRUE(isOriginal(installed_ + ".tmp"));
}

// The running kedo is 0.0.4. Versions compare as semantic versions: a pre-release such as
// 0.0.4-rc.1 comes before 0.0.4, and build data after "+" does not count. A leading "v" is
// accepted but not shown. A release that is not newer ends the run with status 0.
TEST_F(UpdateTest, ReleaseNotNewerIsANotice) {
  struct Case {
    const char* version;
    const char* shown;
  } cases[] = {
      {"0.0.4", "0.0.4"},
      {"v0.0.4", "0.0.4"},
      {"0.0.3", "0.0.3"},
      {"0.0.4-rc.1", "0.0.4-rc.1"},
      {"0.0.4+build.7", "0.0.4+build.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string name = std::string("kedo_") + c.version + "_" + kPlatform + ".tar.gz";
    // The list has a single line and no archive is served, so a run that went on to download would
    // fail. One space between digest and name is accepted as well as two.
    publish(std::string(64, 'b') + " " + name + "\n");
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out),
              fetchedOut(0) + "kedo 0.0.4 is up to date (the newest release is " + c.shown + ")\n");
    EXPECT_EQ(normalise(r.err), listBar());
    EXPECT_EQ(r.status, 0);
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

// In most cases the bad line stands before a good one. The list is refused at the first bad line,
// and a usable line further down does not rescue it. The message shows the name split at "_":
// "kedo_0.0.5_linux.tar.gz" has three parts, "kedo 0.0.5 linux.tar.gz", where four are needed.
TEST_F(UpdateTest, BadChecksumListsAreRefused) {
  std::string good = std::string(64, 'c') + "  " + kArchive + "\n";
  struct Case {
    const char* name;
    std::string list;
    std::string error;
  } cases[] = {
      {"one field", "abc\n" + good, "checksum failed [abc]"},
      {"empty line", "\n" + good,
       "checksum failed: line 1 is empty; expected \"<sha256> "
       "<app>_<version>_<os>_<arch>.<format>\" lines, one of them naming the " +
           kPlatform + " archive"},
      {"three fields", "h x y\n" + good, "checksum failed [h x y]"},
      {"three name parts", "h kedo_0.0.5_linux.tar.gz\n" + good,
       "checksum failed [kedo 0.0.5 linux.tar.gz]"},
      {"five name parts", "h kedo_0.0.5_linux_amd64_x.tar.gz\n" + good,
       "checksum failed [kedo 0.0.5 linux amd64 x.tar.gz]"},
      {"no format", "h kedo_0.0.5_" + kPlatform + "\n",
       "checksum failed [kedo 0.0.5 linux " + std::string(kArch) + "]"},
      {"no line for this platform", std::string(64, 'a') + " kedo_0.0.5_windows_amd64.tar.gz\n",
       "not support platform " + kPlatform},
      {"empty list", "", "not support platform " + kPlatform},
      {"line over 64 KiB", std::string(70000, 'x') + "\n" + good,
       "checksum list line longer than 64 KiB"},
      {"archive name with a path", "h ../../kedo_0.0.5_" + kPlatform + ".tar.gz\n",
       "invalid archive name \"../../kedo_0.0.5_" + kPlatform + ".tar.gz\""},
  };
  // The expected text starts with a complete progress line even for the empty list, "0 B / 0 B":
  // the download succeeded, and what failed was reading the content. No archive is asked for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.list);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(0));
    EXPECT_EQ(normalise(r.err),
              barLine(listUrl(), c.list.size()) + "Unable get checksum " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

// The line has the right shape, four name parts and a format, so it passes the checks of
// BadChecksumListsAreRefused. It fails one step later, when "0.0.x" is read as a version, and so
// gets a message without "Unable get checksum".
TEST_F(UpdateTest, UnparsableReleaseVersion) {
  std::string list = "h kedo_0.0.x_" + kPlatform + ".tar.gz\n";
  publish(list);
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.out), fetchedOut(0));
  EXPECT_EQ(normalise(r.err),
            listBar() + "Invalid release version \"0.0.x\" in the checksum list\n");
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
}

// The header may take the three date forms of HTTP. A missing time is accepted, but one that
// cannot be read is an error, also when it has the right form and names a day that does not exist,
// such as 31 February.
TEST_F(UpdateTest, LastModifiedForms) {
  std::string list = "h kedo_0.0.4_" + kPlatform + ".tar.gz\n";
  struct Case {
    const char* name;
    // nullopt makes the server send no Last-Modified, which is not the same as a header with a bad
    // value.
    std::optional<std::string> header;
    std::string error;  // empty: accepted
  } cases[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", ""},
      {"asctime", "Sun Nov  6 08:49:37 1994", ""},
      // Only a resumed download needs the time; a list without it is read as it is.
      {"missing", std::nullopt, ""},
      {"not a date", "yesterday", "parsing time \"yesterday\": not an HTTP date"},
      {"no such day", "Sun, 31 Feb 1994 08:49:37 GMT",
       "parsing time \"Sun, 31 Feb 1994 08:49:37 GMT\": not an HTTP date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // publish() has no parameter for the header, so the list is stored directly and list_ is set
    // by hand for listBar().
    server_->SetFile("checksums.txt", list, c.header);
    list_ = list;
    testsupport::RunResult r = update();
    if (c.error.empty()) {
      EXPECT_EQ(normalise(r.out),
                fetchedOut(0) + "kedo 0.0.4 is up to date (the newest release is 0.0.4)\n");
      EXPECT_EQ(normalise(r.err), listBar());
      EXPECT_EQ(r.status, 0);
    } else {
      // The progress line is still complete here: the time is refused after the content has
      // arrived.
      EXPECT_EQ(normalise(r.out), fetchedOut(0));
      EXPECT_EQ(normalise(r.err), listBar() + "Unable get checksum " + c.error + "\n");
      EXPECT_EQ(r.status, 1);
    }
    expectNoRunFiles();
  }
}

// Failures before a byte of the list is shown, so stderr holds no progress line and can be
// compared without normalise().
TEST_F(UpdateTest, ChecksumListDownloadFailures) {
  // 404: nothing published at all.
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.out), fetchedOut(0));
  EXPECT_EQ(r.err, "Unable get checksum Not Found url " + listUrl() + "\n");
  EXPECT_EQ(r.status, 1);
  // No server listening.
  int port = testsupport::UnusedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The address is given with a slash at the end, while the expected message has one slash before
  // "softwares". The slash must not be doubled when the path is added.
  r = update({{"KEDO_RELEASE_URL", base + "/"}});
  EXPECT_EQ(normalise(r.out), fetchedOut(0));
  // The text after "failed, " comes from the failed connection, so just the beginning is compared.
  EXPECT_EQ(r.err.rfind("Unable get checksum Download from " + base +
                            "/softwares/kedo/checksums.txt failed, ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
}

// 404 has wording of its own; other statuses are shown with number and reason. The list is served
// normally in each case, so its bar appears and the failure belongs to the archive.
TEST_F(UpdateTest, ArchiveDownloadFailures) {
  std::string archive = goodArchive();
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {404, "Not Found url " + server_->fileUrl(kArchive)},
      {500, "Download from " + server_->fileUrl(kArchive) +
                " failed, unexpected status 500 Internal Server Error"},
      {403,
       "Download from " + server_->fileUrl(kArchive) + " failed, unexpected status 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Published again for each case, and before FailWith(), so that the failure is set on the file
    // as it is now served.
    publish(listFor(archive), archive);
    server_->FailWith(kArchive, c.status);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(1));
    EXPECT_EQ(normalise(r.err),
              listBar() + "Unable fetch package " + kArchive + ": " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    // After an error status no archive file is left, unlike after a stall, so the next run does
    // not try to resume.
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

TEST_F(UpdateTest, StalledDownloadFailsAndKeepsThePartForResume) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  // The server sends 100 bytes and then goes quiet with the connection open. Nothing but the stall
  // timeout can end this run; it is set to one second to keep the test short.
  server_->StallAfter(kArchive, 100);
  testsupport::RunResult r = update({{"KEDO_STALL_TIMEOUT", "1"}});
  EXPECT_EQ(normalise(r.out), fetchedOut(1));
  EXPECT_EQ(normalise(r.err), listBar() + "Unable fetch package " + kArchive + ": Download from " +
                                  server_->fileUrl(kArchive) +
                                  " failed, no data received for 1s\n");
  EXPECT_EQ(r.status, 1);
  // The part must hold exactly the bytes received, since its size becomes the starting point of
  // the next request.
  EXPECT_EQ(readFile(dist() + "/" + kArchive), archive.substr(0, 100));
  // The part is all that stays.
  EXPECT_EQ(testsupport::DirNames(dist()), (std::vector<std::string>{".update.lock", kArchive}));
  expectInstalledIntact();

  // The next run continues where the stalled one stopped.
  publish(listFor(archive), archive);
  r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  // Byte positions count from 0, so with 100 bytes on disk the first one missing is number 100.
  // The last request is the one for the archive, made by the second run.
  EXPECT_EQ(requests.back().Header("Range").value_or(""), "bytes=100-");
  EXPECT_EQ(readFile(dist() + "/" + kArchive), archive);
  EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
}

// Starts runs with different amounts of the archive already on disk and expects the same complete
// file in the end. When the server ignores the range and sends the whole file, the old half has to
// be dropped, or the result would be one and a half archives and fail the digest check.
TEST_F(UpdateTest, ResumeOfAPartialOrCompleteArchive) {
  std::string archive = goodArchive();
  struct Case {
    const char* name;
    // Number of bytes put on disk before the run; more than the archive's size means the archive
    // with "x" added at the end.
    size_t have;
    bool refuseRanges;
    std::string range;  // Range header expected on the archive request
  } cases[] = {
      {"partial, ranges served", archive.size() / 2, false,
       "bytes=" + std::to_string(archive.size() / 2) + "-"},
      {"complete", archive.size(), false, "bytes=" + std::to_string(archive.size()) + "-"},
      {"partial, ranges ignored", archive.size() / 2, true,
       "bytes=" + std::to_string(archive.size() / 2) + "-"},
      {"larger than the release", archive.size() + 10, false,
       ""},  // 416 that does not fit: fetched again from the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has put the new release here, so the original is written back; otherwise
    // updated() would not name 0.0.4 as the version replaced.
    std::ofstream(installed_, std::ios::binary | std::ios::trunc) << original_;
    fs::create_directories(dist());
    // With an archive of 400 bytes, have = 200 gives its first half and have = 410 gives all 400
    // plus ten times "x".
    std::string have = c.have <= archive.size()
                           ? archive.substr(0, c.have)
                           : archive + std::string(c.have - archive.size(), 'x');
    std::ofstream(dist() + "/" + kArchive, std::ios::binary | std::ios::trunc) << have;
    publish(listFor(archive), archive);
    server_->RefuseRanges(c.refuseRanges);
    // The server's record grows over the cases. With `seen` requests before the run, the list is
    // at index `seen` and the archive at `seen` + 1.
    size_t seen = server_->Requests().size();
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(1));
    EXPECT_EQ(normalise(r.err),
              listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + updated());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(dist() + "/" + kArchive), archive);
    EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
    auto requests = server_->Requests();
    ASSERT_GE(requests.size(), seen + 2);
    // An empty `range` marks the file that is too large. The first attempt still asks from its
    // end, for example "bytes=410-" for a release of 400 bytes, and a third request without Range
    // then fetches the file whole.
    EXPECT_EQ(requests[seen + 1].Header("Range").value_or(""),
              c.range.empty() ? "bytes=" + std::to_string(c.have) + "-" : c.range);
    if (c.range.empty()) {
      ASSERT_EQ(requests.size(), seen + 3);
      EXPECT_FALSE(requests[seen + 2].HasHeader("Range"));
    }
    expectNoRunFiles(/*archiveKept=*/true);
  }
}

// The digest has the right length but is wrong. Both progress lines are complete, so the refusal
// comes after the download and before unpacking. The message shows the digest as the list wrote
// it, in capitals, beside the one computed.
TEST_F(UpdateTest, DigestMismatchStopsBeforeUnpacking) {
  std::string archive = goodArchive();
  std::string list = std::string(64, 'A') + "  " + kArchive + "\n";
  publish(list, archive);
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.out), fetchedOut(1));
  EXPECT_EQ(normalise(r.err), barLine(listUrl(), list.size()) +
                                  barLine(server_->fileUrl(kArchive), archive.size()) +
                                  "Checksum mismatch of package " + kArchive + ": the list says " +
                                  std::string(64, 'A') + ", the download has " +
                                  testsupport::Sha256Hex(archive) + "\n");
  EXPECT_EQ(r.status, 1);
  // The bad download is not kept, so the next run fetches it afresh.
  expectNoRunFiles();
  expectInstalledIntact();
}

TEST_F(UpdateTest, DigestIsComparedIgnoringCase) {
  std::string archive = goodArchive();
  std::string digest = testsupport::Sha256Hex(archive);
  // The detour over unsigned char is the usual care with toupper, which is undefined for negative
  // values other than EOF. The digits of the digest are not changed by it.
  for (char& ch : digest)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  publish(digest + "  " + kArchive + "\n", archive);
  testsupport::RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
}

// The valid kedo stands first in the archive, so a usable executable has been read before the bad
// entry turns up. The whole archive must still be refused. Links are judged by where they point,
// other entries by their name: "a/../../x" goes down one level and up two, so it ends outside.
TEST_F(UpdateTest, UnsafeArchivesAreRefusedWhole) {
  TarEntry kedoEntry = TarEntry::File("kedo", kNewKedo, 0755);
  struct Case {
    const char* name;
    TarEntry bad;
    std::string error;
  } cases[] = {
      {"parent escape", TarEntry::File("../x", "evil"),
       "unsafe path \"../x\": it lies outside the target directory"},
      {"nested escape", TarEntry::File("a/../../x", "evil"),
       "unsafe path \"a/../../x\": it lies outside the target directory"},
      {"absolute name", TarEntry::File("/tmp/kedo-evil-abs", "evil"),
       "unsafe path \"/tmp/kedo-evil-abs\": absolute names are not allowed"},
      {"symlink escape", TarEntry::Symlink("lib", "../../outside"),
       "unsafe link \"lib\" to \"../../outside\": it points outside the target directory"},
      {"absolute symlink", TarEntry::Symlink("etc", "/etc"),
       "unsafe link \"etc\" to \"/etc\": it points outside the target directory"},
      {"hard link escape", TarEntry::Hardlink("h", "../x"),
       "unsafe link \"h\" to \"../x\": it points outside the target directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // listFor() takes the digest of this very archive, so the run passes the digest check and the
    // refusal can come from unpacking alone.
    std::string archive = testsupport::MakeTarGz({kedoEntry, c.bad});
    publish(listFor(archive), archive);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(1));
    EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                    "Untar failed " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    // Catches a file written one level above the download directory. One written into that
    // directory itself is caught by the exact listing in expectNoRunFiles().
    EXPECT_FALSE(fs::exists(cacheBase() + "/kedo/x"));
    EXPECT_FALSE(fs::exists("/tmp/kedo-evil-abs"));
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

TEST_F(UpdateTest, CorruptOrTruncatedArchive) {
  std::string archive = goodArchive();
  std::string corrupt = archive;
  // XOR with a value other than zero changes a byte whatever it was, so the two bytes in the
  // middle are sure to differ from the good archive.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"corrupt", corrupt},
      {"truncated", archive.substr(0, archive.size() / 2)},
      {"not gzip", "plain text, not an archive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list carries the digest of the damaged bytes. With the digest of the good archive the
    // run would stop at the comparison and not reach the unpacking tested here.
    publish(listFor(c.bytes), c.bytes);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(1));
    // How the message goes on depends on where unpacking notices the damage, so just the text up
    // to "Untar failed " is compared.
    std::string prefix =
        listBar() + barLine(server_->fileUrl(kArchive), c.bytes.size()) + "Untar failed ";
    EXPECT_EQ(normalise(r.err).substr(0, prefix.size()), prefix);
    EXPECT_GT(r.err.size(), prefix.size() - 2 * std::string("<speed>").size() + 1);
    EXPECT_EQ(r.status, 1);
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

// A kedo left in the download directory by an earlier run is never taken for this run's.
TEST_F(UpdateTest, ArchiveWithoutExecutableInstallsNothing) {
  // The archive has a kedo that would run, but under bin/ and not at the top level, so it does not
  // count.
  std::string archive = testsupport::MakeTarGz(
      {TarEntry::File("README.md", "notes\n"), TarEntry::File("bin/kedo", kNewKedo, 0755)});
  publish(listFor(archive), archive);
  fs::create_directories(dist());
  // The leftover is a runnable kedo that answers 0.0.5. If the updater looked in the download
  // directory itself and not in what this run unpacked, it would install this one and the test
  // would fail.
  std::ofstream(dist() + "/kedo") << kNewKedo;
  ::chmod((dist() + "/kedo").c_str(), 0755);
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.out), fetchedOut(1));
  EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                  "Refused release " + kArchive + ": it holds no top-level kedo\n");
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
  // The old leftover is the operator's; this run added nothing beside it.
  EXPECT_EQ(testsupport::DirNames(dist()), (std::vector<std::string>{".update.lock", "kedo"}));
}

// What the archive calls kedo must be able to run as kedo here before it replaces anything.
TEST_F(UpdateTest, BrokenNewExecutableIsRefused) {
  // The checks go from the entry's kind, size and mode to a trial run of --version. The link
  // points at a file that is in the archive and is refused all the same, as kedo must be a regular
  // file. The ELF literal is split after \x7f because a hex escape takes in the hex digits that
  // follow it, and "E" is one.
  struct Case {
    const char* name;
    TarEntry entry;
    std::string error;
  } cases[] = {
      {"mode 0644", TarEntry::File("kedo", kNewKedo, 0644),
       "its kedo is not executable (mode 0644)"},
      {"mode 0000", TarEntry::File("kedo", kNewKedo, 0000),
       "its kedo is not executable (mode 0000)"},
      {"empty", TarEntry::File("kedo", "", 0755), "its kedo is empty"},
      {"directory", TarEntry::Dir("kedo"), "its kedo is not a regular file"},
      {"link", TarEntry::Symlink("kedo", "README.md"), "its kedo is not a regular file"},
      {"wrong program", TarEntry::File("kedo", "#!/bin/sh\necho 'other tool 1.0'\n", 0755),
       "the new kedo does not run here: kedo --version printed \"other tool 1.0\", not a line "
       "starting \"kedo version \""},
      {"built for another machine",
       TarEntry::File("kedo",
                      std::string("\x7f"
                                  "ELF\x02\x01\x01") +
                          std::string(200, '\0'),
                      0755),
       "the new kedo does not run here: it cannot be run: run kedo --version: exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // README.md is packed along in each case so that the link has a target and the archive is not
    // empty of other content.
    std::string archive = testsupport::MakeTarGz({TarEntry::File("README.md", "notes\n"), c.entry});
    publish(listFor(archive), archive);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out), fetchedOut(1));
    EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                    "Refused release " + kArchive + ": " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    expectInstalledIntact();
    // A release refused for its executable is not kept, although its digest was right, so the next
    // run downloads it again.
    expectNoRunFiles();
  }
}

// A new executable that never answers is given a few seconds, then refused.
TEST_F(UpdateTest, NewExecutableThatHangsIsRefused) {
  // The script sleeps for 60 seconds, far longer than the 5 seconds allowed, so this test takes at
  // least those 5 seconds. The installed kedo must not be touched until the new one has answered.
  std::string archive =
      testsupport::MakeTarGz({TarEntry::File("kedo", "#!/bin/sh\nsleep 60\n", 0755)});
  publish(listFor(archive), archive);
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                  "Refused release " + kArchive +
                                  ": the new kedo does not run here: kedo --version did not "
                                  "answer within 5s\n");
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
  expectNoRunFiles();
}

TEST_F(UpdateTest, NoKedoOnPath) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  testsupport::TempDir empty;
  // This PATH replaces the default one, so the install directory is not on it. The archive's
  // progress line in the expected text shows that the lookup error is reported after the download.
  testsupport::RunResult r = update({{"PATH", empty.path() + ":relative/dir"}});
  EXPECT_EQ(normalise(r.out), fetchedOut(1));
  EXPECT_EQ(normalise(r.err),
            listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                "Not Found App kedo: executable file \"kedo\" not found in $PATH\n");
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
}

TEST_F(UpdateTest, InstalledUnderScoop) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  // Setting SCOOP to the install directory makes the installed kedo count as lying under scoop.
  // The refusal comes after the download here, while the one for Debian packages comes before it.
  testsupport::RunResult r = update({{"SCOOP", install_.path()}});
  EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                  "Kedo was installed from scoop.\nPlease:\n\tscoop update kedo\n");
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
}

// A `dpkg` first on PATH that answers `-S` for one path with `answer` (status 0) and finds nothing
// for any other, logging its arguments.
TEST_F(UpdateTest, PackagedExecutableIsLeftToThePackageManager) {
  std::string archive = goodArchive();
  // Resolved to the real path, because dpkg is asked about real paths and the fake one compares
  // its argument as plain text.
  std::string running = fs::canonical(std::getenv("KEDO_BIN")).string();
  const std::string kDeferred =
      "Kedo was installed by the Debian package kedo.\nPlease:\n\tsudo apt-get install "
      "--only-upgrade kedo\n";
  // A deferral needs an answer that names the path asked about and a well-formed package name.
  // Several owners and an architecture suffix are accepted: "kedo:amd64, kedo-extras" still leads
  // to the advice for the package kedo. Being the owner of either the installed or the running
  // executable is enough.
  struct Case {
    const char* name;
    std::string owned;   // the path dpkg knows
    std::string answer;  // its output for that path
    // True where the update is expected to stop and point to apt-get.
    bool deferred;
  } cases[] = {
      {"installed executable owned", installed_, "kedo: " + installed_, true},
      {"architecture and other packages", installed_, "kedo:amd64, kedo-extras: " + installed_,
       true},
      {"running executable owned", running, "kedo: " + running, true},
      {"diversion lines are no owner", installed_,
       "diversion by other from: " + installed_ + "\ndiversion by other to: /x", false},
      {"an answer for another path", installed_, "kedo: /usr/bin/other", false},
      {"a package name that is no name", installed_, "kedo;rm -rf x: " + installed_, false},
      {"no owner", "/nowhere", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(listFor(archive), archive);
    // A new directory for each case, so the log holds the questions of one run.
    testsupport::TempDir fake;
    ASSERT_TRUE(fake.WriteFile("dpkg",
                               "#!/bin/sh\n"
                               "printf '%s\\n' \"$*\" >>'" +
                                   fake.Join("log") +
                                   "'\n"
                                   "if [ \"$1\" = -S ] && [ \"$2\" = '" +
                                   c.owned +
                                   "' ]; then\n"
                                   "  printf '%s\\n' '" +
                                   c.answer +
                                   "'; exit 0\n"
                                   "fi\n"
                                   "echo \"dpkg-query: no path found matching pattern $2\" >&2\n"
                                   "exit 1\n"));
    ::chmod(fake.Join("dpkg").c_str(), 0755);
    // Counted before the run because the server's record goes on over the cases.
    size_t seen = server_->Requests().size();
    testsupport::RunResult r =
        update({{"PATH", fake.path() + ":" + install_.path() + ":/usr/bin:/bin"}});
    std::string log = readFile(fake.Join("log"));
    auto requests = server_->Requests();
    if (c.deferred) {
      // Refused before the archive is fetched: only the list was asked for.
      EXPECT_EQ(normalise(r.out), fetchedOut(0));
      EXPECT_EQ(normalise(r.err), listBar() + kDeferred);
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_EQ(requests[seen].path, "/softwares/kedo/checksums.txt");
      expectInstalledIntact();
      expectNoRunFiles();
    } else {
      EXPECT_EQ(normalise(r.err),
                listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + updated());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
      // Both the installed and the running executable were asked about, by their real paths.
      EXPECT_EQ(log, "-S " + installed_ + "\n-S " + running + "\n");
      // Put the original back for the next case.
      { std::ofstream(installed_, std::ios::binary | std::ios::trunc) << original_; }
      // The backup goes as well, as expectInstalledIntact() in a later case would fail on it.
      fs::remove(installed_ + ".tmp");
    }
    // Holds in both branches: the installed executable is asked about first. When it has an owner
    // there is no need to ask about the running one, so a deferred case does not fix the rest of
    // the log.
    EXPECT_EQ(log.rfind("-S " + installed_ + "\n", 0), 0u) << log;
    // Removes an archive kept by a successful case, which would otherwise change the requests and
    // the directory listing of the next one.
    fs::remove_all(dist());
  }
}

TEST_F(UpdateTest, BackupFailureLeavesTheInstalledExecutable) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  // A non-empty directory in the way of the backup name.
  fs::create_directories(installed_ + ".tmp/keep");
  // A file cannot be renamed onto a directory, so the backup step fails. By then the new kedo has
  // been checked and staged, which makes this a test of giving up late.
  testsupport::RunResult r = update();
  EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), archive.size()) +
                                  "rename " + installed_ + " " + installed_ +
                                  ".tmp: is a directory\n" + "Backup of `" + installed_ + "` to `" +
                                  installed_ + ".tmp` failed\n");
  EXPECT_EQ(r.status, 1);
  // expectInstalledIntact() cannot be used, as it wants no kedo.tmp and the test has put a
  // directory there.
  EXPECT_TRUE(isOriginal(installed_));
  EXPECT_TRUE(fs::is_directory(installed_ + ".tmp/keep"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install_.path()))
    names.push_back(e.path().filename().string());
  // The sorted names also show that the staged copy was removed after the failure.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kedo", "kedo.tmp"}));
}

TEST_F(UpdateTest, UnwritableInstallDirectory) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  testsupport::RunResult r = runWithReadOnlyInstallDir({"update"});
  std::string err = normalise(r.err);
  // The error names the staged file, since writing a new file beside kedo is the first step that
  // needs the directory. No backup has been made at this point, so nothing has to be undone. The
  // name still ends in its X characters because no file was created.
  std::string want = listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + "open " +
                     install_.path() + "/.kedo.update-XXXXXX: permission denied\n" +
                     "Unable put the new kedo at `" + installed_ +
                     "`; the installed kedo is unchanged\n";
  EXPECT_EQ(err, want);
  EXPECT_EQ(r.status, 1);
  expectInstalledIntact();
}

TEST_F(UpdateTest, ProxyFromTheEnvironment) {
  std::string list = "h kedo_0.0.4_" + kPlatform + ".tar.gz\n";
  publish(list);
  // The release server acts as the proxy: requests for a host that does not exist reach it.
  std::string base = "http://release.invalid";
  testsupport::RunResult r =
      update({{"KEDO_RELEASE_URL", base}, {"http_proxy", server_->baseUrl()}});
  EXPECT_EQ(normalise(r.out),
            fetchedOut(0) + "kedo 0.0.4 is up to date (the newest release is 0.0.4)\n");
  // The progress line shows the release address and not that of the proxy.
  EXPECT_EQ(normalise(r.err), barLine(base + "/softwares/kedo/checksums.txt", list.size()));
  EXPECT_EQ(r.status, 0);
}

// A password in the release address is masked on the progress line and in every message.
TEST_F(UpdateTest, MirrorPasswordIsMasked) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  server_->FailWith(kArchive, 500);
  // Cuts off the scheme so that the user and password can be put between it and the host.
  std::string host = server_->baseUrl().substr(std::string("http://").size());
  std::string masked = "http://user:***@" + host + "/softwares/kedo/";
  testsupport::RunResult r = update({{"KEDO_RELEASE_URL", "http://user:secret@" + host}});
  // The list is fetched with success and the archive fails, so one run covers both the progress
  // line and an error message. The full comparison of stderr leaves no room for the password
  // there; stdout is searched for it below.
  EXPECT_EQ(normalise(r.err), barLine(masked + "checksums.txt", list_.size()) +
                                  "Unable fetch package " + kArchive + ": Download from " + masked +
                                  kArchive +
                                  " failed, unexpected status 500 Internal Server Error\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  // The password did reach the server: it is only hidden from the screen.
  auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].HasHeader("Authorization"));
  expectInstalledIntact();
  expectNoRunFiles();
}

// A kill at any point of the swap leaves a runnable kedo at the installed path, and the next
// run cleans up after it and completes.
TEST_F(UpdateTest, KillAtEachStepLeavesARunnableKedo) {
  std::string archive = goodArchive();
  // Named points within the swap, in the order in which they are reached. The variable
  // KEDO_TEST_UPDATE_KILL_AT makes the program kill itself at the given one.
  for (const char* step : {"staged", "checked", "backup", "swapped"}) {
    SCOPED_TRACE(step);
    // Each step starts from the original, as the step before ended with the new release installed.
    std::ofstream(installed_, std::ios::binary | std::ios::trunc) << original_;
    publish(listFor(archive), archive);
    testsupport::RunResult killed = update({{"KEDO_TEST_UPDATE_KILL_AT", step}});
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. Another status
    // would mean that the run ended before it reached the step.
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    bool swapped = std::string(step) == "swapped";
    // Until the swap the installed path must hold the old file, including after "backup": making
    // the backup must not leave a gap in which no kedo is there.
    EXPECT_EQ(isOriginal(installed_), !swapped);
    testsupport::RunResult v = testsupport::RunProgram(installed_, {"--version"}, env());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind(swapped ? "kedo version 0.0.5\n" : "kedo version ", 0), 0u) << v.out;

    testsupport::RunResult again = update();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
    // The killed run's list copy, unpacked files and staged copy are gone.
    expectNoRunFiles(/*archiveKept=*/true);
  }
}

// A staged file in use by another update stays; one left by a killed run goes.
TEST_F(UpdateTest, StaleStagedFilesAreRemoved) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  // Both names have the form of a staged file, and both files have the same content. The lock
  // taken below is the one thing that tells them apart.
  std::string stale = install_.path() + "/.kedo.update-Ab12Cd";
  std::string busy = install_.path() + "/.kedo.update-Zz99Yy";
  std::ofstream(stale) << original_;
  std::ofstream(busy) << original_;
  int held = ::open(busy.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // The lock is held through the whole run and released by closing the descriptor afterwards. An
  // updater that finds a staged file locked has to take it as belonging to an update in progress.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  testsupport::RunResult r = update();
  ::close(held);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::DirNames(install_.path()),
            (std::vector<std::string>{".kedo.update-Zz99Yy", "kedo", "kedo.tmp"}));
}

// One update at a time: a second one waits a short time, then gives up without touching
// anything.
TEST_F(UpdateTest, AnotherUpdateIsRunning) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  fs::create_directories(dist());
  // Creates the lock file if it is missing, as no run has been here yet. The lock belongs to this
  // open file, so a kedo that opens the same path meets it as held by someone else.
  int lock = ::open((dist() + "/.update.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // --check takes the lock as well, although it installs nothing, because it too writes a list
  // copy to the download directory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--check"}}) {
    SCOPED_TRACE(args.back());
    testsupport::RunResult r = kedo(args, updateEnv());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "another update is running\n");
    EXPECT_EQ(r.status, 1);
  }
  // The lock comes before the first request, so a run that gives up has not contacted the server.
  EXPECT_TRUE(server_->Requests().empty());
  ::close(lock);
  expectInstalledIntact();
  // Once the other one is done, an update goes ahead.
  EXPECT_EQ(update().status, 0);
}

TEST_F(UpdateTest, SizeLimits) {
  std::string archive = goodArchive();
  // Zeros compress to almost nothing: the archive is small, what it unpacks to is not.
  std::string bomb = testsupport::MakeTarGz(
      {TarEntry::File("kedo", kNewKedo, 0755), TarEntry::File("zeros", std::string(300000, '\0'))});
  // Keeps the cases apart: the archive has to fit within the limit of 100000 bytes set further
  // down, so that the failure there comes from the unpacked size and not from the download.
  ASSERT_LT(bomb.size(), 100000u);
  const std::string limitHint = "; KEDO_UPDATE_MAX_BYTES sets the limit\n";
  {
    SCOPED_TRACE("checksum list over 1 MiB");
    // Longer than 1 MiB by the length of the two proper lines. The limit for the list is fixed, so
    // its message has no hint about KEDO_UPDATE_MAX_BYTES.
    std::string list = listFor(archive) + std::string(1 << 20, '#');
    publish(list, archive);
    testsupport::RunResult r = update();
    EXPECT_EQ(r.err, "Unable get checksum Download from " + listUrl() +
                         " failed, larger than the limit of 1048576 bytes\n");
    EXPECT_EQ(r.status, 1);
    expectNoRunFiles();
  }
  {
    SCOPED_TRACE("archive over the limit");
    publish(listFor(archive), archive);
    testsupport::RunResult r = update({{"KEDO_UPDATE_MAX_BYTES", "100"}});
    EXPECT_EQ(normalise(r.err), listBar() + "Unable fetch package " + kArchive +
                                    ": Download from " + server_->fileUrl(kArchive) +
                                    " failed, larger than the limit of 100 bytes" + limitHint);
    EXPECT_EQ(r.status, 1);
    // A download stopped by the limit is removed, while one that stalled is kept: resuming could
    // not make it fit.
    expectNoRunFiles();
  }
  {
    SCOPED_TRACE("endless archive");
    publish(listFor(archive), archive);
    // The body has no end, so the limit has to be applied to the bytes as they arrive. Waiting for
    // the end of the download would not return.
    server_->Endless(kArchive);
    testsupport::RunResult r = update({{"KEDO_UPDATE_MAX_BYTES", "300000"}});
    std::string want = "Unable fetch package " + kArchive + ": Download from " +
                       server_->fileUrl(kArchive) +
                       " failed, larger than the limit of 300000 bytes" + limitHint;
    // Guards the subtraction in the next line: with a shorter stderr the start would wrap round
    // and substr would throw. Just the end is compared, as progress output may come before it.
    ASSERT_GE(r.err.size(), want.size());
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
    EXPECT_EQ(r.status, 1);
    expectNoRunFiles();
  }
  {
    SCOPED_TRACE("unpacks to more than the limit");
    publish(listFor(bomb), bomb);
    // The limit applies to the unpacked bytes too: the archive is below 100000 bytes, but its file
    // of zeros alone has 300000.
    testsupport::RunResult r = update({{"KEDO_UPDATE_MAX_BYTES", "100000"}});
    EXPECT_EQ(normalise(r.err), listBar() + barLine(server_->fileUrl(kArchive), bomb.size()) +
                                    "Untar failed unpacked size exceeds the limit of 100000 bytes" +
                                    limitHint);
    EXPECT_EQ(r.status, 1);
    expectNoRunFiles();
  }
  // Has to stand before the last block, which installs the new release.
  expectInstalledIntact();
  {
    SCOPED_TRACE("the default limit lets a real release through");
    publish(listFor(bomb), bomb);
    testsupport::RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.err;
    expectNoRunFiles(/*archiveKept=*/true);
  }
}

TEST_F(UpdateTest, InvalidSettingsAreErrors) {
  publish(listFor(goodArchive()), goodArchive());
  struct Case {
    const char* variable;
    const char* value;
    const char* unit;
  } cases[] = {
      {"KEDO_STALL_TIMEOUT", "abc", "seconds"},  {"KEDO_STALL_TIMEOUT", "0", "seconds"},
      {"KEDO_STALL_TIMEOUT", "-5", "seconds"},   {"KEDO_STALL_TIMEOUT", "10s", "seconds"},
      {"KEDO_UPDATE_MAX_BYTES", "1e9", "bytes"}, {"KEDO_UPDATE_MAX_BYTES", "0", "bytes"},
  };
  // Values must be whole numbers without sign, unit or exponent, and zero is refused as well.
  // "10s" and "1e9" begin with digits, so a reader that stopped at the first other character would
  // let them through.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    testsupport::RunResult r = update({{c.variable, c.value}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("invalid ") + c.variable + " \"" + c.value +
                         "\": expected a whole number of " + c.unit + " above 0\n");
    EXPECT_EQ(r.status, 1);
  }
  // The settings are checked before the first request and before the first line of output, so a
  // wrong one costs no download.
  EXPECT_TRUE(server_->Requests().empty());
  expectInstalledIntact();
}

// The disk-full cases need a small file system of their own.
class UpdateDiskFullTest : public UpdateTest {
 protected:
  // The fatal failure is checked because an ASSERT in the base SetUp() leaves that function alone
  // and this one would go on without a server. Mounting usually needs root; without it the test is
  // skipped and not failed.
  void SetUp() override {
    UpdateTest::SetUp();
    if (HasFatalFailure())
      return;
    small_ = dir_.Join("small");
    fs::create_directories(small_);
    if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a 2 MiB tmpfs (" << std::strerror(errno)
                   << "): the disk-full cases need one";
    }
    // Set after the mount has succeeded, so TearDown() does not try to unmount a plain directory.
    mounted_ = true;
  }
  // Unmounts before the temporary directory that holds the mount point is removed. MNT_DETACH
  // takes the file system away at once even if something still uses it.
  void TearDown() override {
    if (mounted_)
      ::umount2(small_.c_str(), MNT_DETACH);
    UpdateTest::TearDown();
  }
  // The same layout as dist(), with the small file system in place of the cache; the test passes
  // small_ as KEDO_CACHE.
  std::string smallDist() const { return small_ + "/kedo/dist"; }
  size_t freeBytes() const {
    struct statvfs st;
    // Blocks open to ordinary users times their size, or 0 if the file system cannot be queried.
    return ::statvfs(small_.c_str(), &st) == 0 ? st.f_bavail * st.f_frsize : 0;
  }

  std::string small_;
  bool mounted_ = false;
};

TEST_F(UpdateDiskFullTest, NothingIsKeptAfterNoSpace) {
  // A fixed seed gives the same bytes in each run. Random bytes hardly compress, so 3 MiB of them
  // make an archive that does not fit into 2 MiB. The same amount of zeros shrinks to a small
  // archive that downloads well and fills the disk when unpacked.
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');
  for (char& ch : noise)
    ch = static_cast<char>(random());
  std::string big = testsupport::MakeTarGz(
      {TarEntry::File("kedo", kNewKedo, 0755), TarEntry::File("noise", noise)});
  std::string bomb = testsupport::MakeTarGz({TarEntry::File("kedo", kNewKedo, 0755),
                                             TarEntry::File("zeros", std::string(3 << 20, '\0'))});
  struct Case {
    const char* name;
    std::string archive;
    bool endless;
    std::string error;  // how stderr ends
  } cases[] = {
      {"archive larger than the disk", big, false,
       "Unable fetch package " + kArchive + ": Download from " + server_->fileUrl(kArchive) +
           " failed, write " + smallDist() + "/" + kArchive + ": no space left on device\n"},
      {"endless archive", big, true,
       "Unable fetch package " + kArchive + ": Download from " + server_->fileUrl(kArchive) +
           " failed, write " + smallDist() + "/" + kArchive + ": no space left on device\n"},
      {"unpacks to more than the disk", bomb, false, ": no space left on device\n"},
  };
  // Measured once, before the first run, so space lost in one case would also count against the
  // later ones.
  size_t before = freeBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(listFor(c.archive), c.archive);
    if (c.endless)
      server_->Endless(kArchive);
    testsupport::RunResult r = update({{"KEDO_CACHE", small_}});
    ASSERT_GE(r.err.size(), c.error.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error) << r.err;
    EXPECT_EQ(r.status, 1);
    // Neither the part nor unpacked files may stay: on a full disk they would make the next run
    // fail as well.
    EXPECT_EQ(testsupport::DirNames(smallDist()), std::vector<std::string>{".update.lock"});
    // The file system is as free as before the run.
    EXPECT_GE(freeBytes() + 64 * 1024, before);
    expectInstalledIntact();
  }
}

// Every run reads the list afresh, even when an earlier run of the same second left a copy.
TEST_F(UpdateTest, ChecksumListIsFetchedAfresh) {
  std::string list = "h kedo_0.0.4_" + kPlatform + ".tar.gz\n";
  publish(list);
  // An unpack directory such as a killed run leaves behind. expectNoRunFiles() below requires that
  // the run removes it.
  fs::create_directories(dist() + "/.unpack-Qw12Er");
  std::ofstream(dist() + "/.unpack-Qw12Er/kedo") << "left over";
  long now = static_cast<long>(std::time(nullptr));
  // The copy is named after the second in which the run starts, which is not known yet, so the
  // present second and the next two get a file.
  for (long t = now; t < now + 3; ++t)
    std::ofstream(dist() + "/checksums.txt_" + std::to_string(t)) << "stale list, longer than it\n";
  // The first run meets the planted leftovers, the second follows shortly after and may fall in
  // the same second.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testsupport::RunResult r = update();
    EXPECT_EQ(normalise(r.out),
              fetchedOut(0) + "kedo 0.0.4 is up to date (the newest release is 0.0.4)\n");
    EXPECT_EQ(r.status, 0) << r.err;
    expectNoRunFiles();
  }
  for (const auto& req : server_->Requests())
    EXPECT_FALSE(req.HasHeader("Range"));
}

// Without Last-Modified nothing says a part on disk belongs to the file the server has now:
// the archive is fetched again from the start.
TEST_F(UpdateTest, NoLastModifiedMeansNoResume) {
  std::string archive = goodArchive();
  server_->SetFile("checksums.txt", listFor(archive), std::nullopt);
  server_->SetFile(kArchive, archive, std::nullopt);
  list_ = listFor(archive);
  fs::create_directories(dist());
  std::ofstream(dist() + "/" + kArchive, std::ios::binary) << archive.substr(0, archive.size() / 2);
  testsupport::RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dist() + "/" + kArchive), archive);
  auto requests = server_->Requests();
  // The list, an attempt to resume from the middle, and a request for the whole archive. The
  // missing time is noticed from the answer to the second, so that request is still made.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Range").value_or(""),
            "bytes=" + std::to_string(archive.size() / 2) + "-");
  EXPECT_FALSE(requests[2].HasHeader("Range"));
  EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
}

TEST_F(UpdateTest, ReleaseAddressAdvice) {
  {
    SCOPED_TRACE("release path given twice");
    // Ends with the path that the program adds by itself, so the address tried has it twice and
    // the server answers 404. The advice shows the address tried and the form expected.
    std::string base = server_->baseUrl() + "/softwares/kedo";
    testsupport::RunResult r = update({{"KEDO_RELEASE_URL", base + "/"}});
    EXPECT_EQ(r.err, "Unable get checksum Not Found url " + base +
                         "/softwares/kedo/checksums.txt\n"
                         "KEDO_RELEASE_URL must be the release server's base URL, without "
                         "\"/softwares/kedo\": " +
                         base +
                         "/softwares/kedo/checksums.txt was tried; expected the form <base "
                         "URL>/softwares/kedo/checksums.txt, such as " +
                         listUrl() + "\n");
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("built-in address unreachable");
    // A dead proxy on loopback stands for a network that cannot reach the built-in address.
    std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    testsupport::RunResult r =
        update({{"KEDO_RELEASE_URL", ""}, {"https_proxy", proxy}, {"http_proxy", proxy}});
    std::string hint = "; set KEDO_RELEASE_URL to the base URL of your release server\n";
    EXPECT_EQ(r.err.rfind("Unable get checksum Download from ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nThe built-in release server "), std::string::npos) << r.err;
    // Makes sure that the subtraction below cannot wrap round. The text in between holds the
    // built-in address and the connection error and is not compared.
    ASSERT_GE(r.err.size(), hint.size());
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint);
    EXPECT_EQ(r.status, 1);
  }
  {
    // The operator has set the variable already, so telling them to set it would not help.
    SCOPED_TRACE("a given address that is down gets no such advice");
    std::string base = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
    testsupport::RunResult r = update({{"KEDO_RELEASE_URL", base}});
    EXPECT_EQ(r.err.find("KEDO_RELEASE_URL"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
  }
  expectInstalledIntact();
  expectNoRunFiles();
}

// The answer comes in plain text or JSON, and "-o json" works before and after the command. An
// available update is not an error: the status is 0 either way. A "v" in the release name is
// dropped from the output, also in JSON.
TEST_F(UpdateTest, CheckShowsVersionsAndDownloadsNothing) {
  const std::string installedLine = "installed version: 0.0.4 (" + installed_ + ")\n";
  // The end of the JSON object, starting with the comma after update_available; it is the same in
  // both JSON cases.
  const std::string installedJson =
      R"(,"installed":")" + installed_ + R"(","installed_version":"0.0.4"})";
  struct Case {
    const char* version;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"0.0.5",
       {"update", "--check"},
       "current version: 0.0.4\nlatest version: 0.0.5\nupdate available: yes\n" + installedLine},
      {"0.0.4",
       {"update", "--check"},
       "current version: 0.0.4\nlatest version: 0.0.4\nupdate available: no\n" + installedLine},
      {"0.0.5",
       {"update", "--check", "-o", "json"},
       R"({"current":"0.0.4","latest":"0.0.5","update_available":true)" + installedJson + "\n"},
      {"v0.0.3",
       {"-o", "json", "update", "--check"},
       R"({"current":"0.0.4","latest":"0.0.3","update_available":false)" + installedJson + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string archive = goodArchive();
    publish(testsupport::Sha256Hex(archive) + " kedo_" + c.version + "_" + kPlatform + ".tar.gz\n",
            archive);
    size_t seen = server_->Requests().size();
    testsupport::RunResult r = kedo(c.args, updateEnv());
    EXPECT_EQ(r.out, c.out);
    // No progress line even for the list, so the output can be read by a script.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto requests = server_->Requests();
    // The archive is on offer, so a single request more shows that it was left alone.
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().path, "/softwares/kedo/checksums.txt");
    expectNoRunFiles();
  }
  expectInstalledIntact();
}

// --check names the file an update would replace, by the version that file answers, which need
// not be the running one's.
TEST_F(UpdateTest, CheckNamesTheInstalledFileAndItsVersion) {
  publish(std::string(64, 'b') + " kedo_0.0.5_" + kPlatform + ".tar.gz\n");
  const std::string head = "current version: 0.0.4\nlatest version: 0.0.5\nupdate available: yes\n";
  const std::string jsonHead = R"({"current":"0.0.4","latest":"0.0.5","update_available":true,)";
  testsupport::TempDir empty;
  // "unknown" and "none" are kept apart: a file that gives no usable version is still named, with
  // a null version in JSON, while without a kedo on PATH both fields are null. The version is the
  // word after "kedo version ", so the text that follows it in the first case is ignored.
  struct Case {
    const char* name;
    std::string script;  // the installed kedo; "" for none on PATH
    std::string text, json;
  } cases[] = {
      {"an older kedo", "#!/bin/sh\necho 'kedo version 0.0.3 (abc), runtime:linux/amd64'\n",
       "installed version: 0.0.3 (" + installed_ + ")\n",
       R"("installed":")" + installed_ + R"(","installed_version":"0.0.3"})"},
      {"no answer", "#!/bin/sh\nexit 1\n", "installed version: unknown (" + installed_ + ")\n",
       R"("installed":")" + installed_ + R"(","installed_version":null})"},
      {"no semantic version", "#!/bin/sh\necho 'kedo version dev'\n",
       "installed version: unknown (" + installed_ + ")\n",
       R"("installed":")" + installed_ + R"(","installed_version":null})"},
      {"none on PATH", "", "installed version: none (no kedo on PATH)\n",
       R"("installed":null,"installed_version":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> e = updateEnv();
    // An empty directory takes the place of the install directory, so the copy still exists but is
    // not found.
    if (c.script.empty())
      e["PATH"] = empty.path() + ":/usr/bin:/bin";
    else
      installScript(c.script);
    EXPECT_RUN(kedo({"update", "--check"}, e), head + c.text, "", 0);
    EXPECT_RUN(kedo({"update", "--check", "-o", "json"}, e), jsonHead + c.json + "\n", "", 0);
  }
}

// The "from" version is the one of the file replaced, asked with --version; when that file is
// not the running program, the message names it.
TEST_F(UpdateTest, UpdateNamesTheVersionOfTheReplacedFile) {
  // A file that does not answer as kedo is still replaced, with "an unknown version" in the
  // message. It is kept as the backup like any other.
  std::string archive = goodArchive();
  struct Case {
    const char* name;
    std::string script;  // the installed kedo; "" for the copy of kedo, which runs itself
    std::string err;
  } cases[] = {
      {"the running kedo", "", "kedo updated from 0.0.4 to 0.0.5\n"},
      {"an older kedo", "#!/bin/sh\necho 'kedo version 0.0.3 (abc)'\n", updated("0.0.3")},
      {"no answer", "#!/bin/sh\nexit 1\n", updated("an unknown version")},
      {"another program", "#!/bin/sh\necho 'other 9'\n", updated("an unknown version")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(listFor(archive), archive);
    testsupport::RunResult r;
    if (c.script.empty()) {
      std::ofstream(installed_, std::ios::binary | std::ios::trunc) << original_;
      // Here the installed copy is the running program and replaces itself, so the message has no
      // path.
      r = testsupport::RunProgram(installed_, {"update"}, env(updateEnv()));
    } else {
      installScript(c.script);
      r = update();
    }
    EXPECT_EQ(normalise(r.err),
              listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + c.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
    // The backup is the file as it was before the update, even if that was a script and not a
    // kedo.
    if (c.script.empty())
      EXPECT_TRUE(isOriginal(installed_ + ".tmp"));
    else
      EXPECT_EQ(readFile(installed_ + ".tmp"), c.script);
  }
}

// A preview checks what the update would check, says which file it would replace and installs
// nothing; the refusals of an update stay.
TEST_F(UpdateTest, PreviewInstallsNothing) {
  // The option is accepted before and after the command and from the environment, and together
  // with --check. "would replace" appears when the release is newer, and in text form alone; the
  // JSON is the same as that of --check.
  std::string archive = goodArchive();
  const std::string installedLine = "installed version: 0.0.4 (" + installed_ + ")\n";
  const std::string newer =
      "current version: 0.0.4\nlatest version: 0.0.5\nupdate available: yes\n" + installedLine +
      "would replace: " + installed_ + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string version;  // of the release
    std::string out;
  } cases[] = {
      {"--preview", {"update", "--preview"}, {}, "0.0.5", newer},
      {"-p", {"-p", "update"}, {}, "0.0.5", newer},
      {"KEDO_PREVIEW", {"update"}, {{"KEDO_PREVIEW", "true"}}, "0.0.5", newer},
      {"with --check", {"update", "--check", "-p"}, {}, "0.0.5", newer},
      {"not newer",
       {"update", "-p"},
       {},
       "0.0.4",
       "current version: 0.0.4\nlatest version: 0.0.4\nupdate available: no\n" + installedLine},
      {"json",
       {"update", "-p", "-o", "json"},
       {},
       "0.0.5",
       R"({"current":"0.0.4","latest":"0.0.5","update_available":true,"installed":")" + installed_ +
           R"(","installed_version":"0.0.4"})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(testsupport::Sha256Hex(archive) + " kedo_" + c.version + "_" + kPlatform + ".tar.gz\n",
            archive);
    size_t seen = server_->Requests().size();
    std::map<std::string, std::string> e = updateEnv();
    for (const auto& [k, v] : c.env)
      e[k] = v;
    // The note on stderr keeps stdout to the result, so JSON output stays readable for a program.
    EXPECT_RUN(kedo(c.args, e), c.out, "Preview: nothing was written.\n", 0);
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().path, "/softwares/kedo/checksums.txt");
    expectNoRunFiles();
    expectInstalledIntact();
  }
}

TEST_F(UpdateTest, PreviewKeepsTheRefusalsOfAnUpdate) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  testsupport::TempDir fake;
  // This dpkg claims whatever path it is asked about, so the installed executable counts as
  // packaged.
  ASSERT_TRUE(fake.WriteFile("dpkg", "#!/bin/sh\nprintf 'kedo: %s\\n' \"$2\"\n"));
  ::chmod(fake.Join("dpkg").c_str(), 0755);
  testsupport::TempDir empty;
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"packaged", fake.path() + ":" + install_.path() + ":/usr/bin:/bin",
       "Kedo was installed by the Debian package kedo.\nPlease:\n\tsudo apt-get install "
       "--only-upgrade kedo\n"},
      {"none on PATH", empty.path() + ":/usr/bin:/bin",
       "Not Found App kedo: executable file \"kedo\" not found in $PATH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusals print nothing on stdout and no preview note, and have status 1 as in a real
    // update.
    EXPECT_RUN(kedo({"update", "-p"}, updateEnv({{"PATH", c.path}})), "", c.err, 1);
  }
  // Shows that a preview also tests whether a file can be created beside kedo: the message is the
  // one of UnwritableInstallDirectory, without the progress lines.
  testsupport::RunResult r = runWithReadOnlyInstallDir({"update", "--preview"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open " + install_.path() + "/.kedo.update-XXXXXX: permission denied\n" +
                       "Unable put the new kedo at `" + installed_ +
                       "`; the installed kedo is unchanged\n");
  EXPECT_EQ(r.status, 1);
  // Only the list was ever fetched.
  for (const auto& request : server_->Requests())
    EXPECT_EQ(request.path, "/softwares/kedo/checksums.txt");
  expectInstalledIntact();
}

// Looks every 10 ms for at most 3000 rounds, about 30 seconds, so a program that does not reach
// its pause point fails the test and does not hang it. The last look covers a file that appeared
// during the final sleep.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

// Two updates at once: the second found the original installed before the first swapped, then
// waits for the lock. Holding it, it sees that the first installed the newest release, says so
// and stops, so the original stays as the backup.
TEST_F(UpdateTest, OverlappingUpdatesKeepTheOriginalAsBackup) {
  std::string archive = goodArchive();
  publish(listFor(archive), archive);
  testsupport::TempDir sync;
  // These files carry the signals between test and program: kedo creates the file when it reaches
  // its pause point and goes on once the test has removed it.
  const std::string firstPaused = sync.Join("first"), secondPaused = sync.Join("second");
  // Each result is written by one thread and read after that thread has been joined, so no lock is
  // needed.
  testsupport::RunResult first, second;
  // The first stops with the lock held and the new kedo staged, before the swap.
  std::thread firstRun([&] {
    first = update(
        {{"KEDO_TEST_UPDATE_PAUSE_AT", "staged"}, {"KEDO_TEST_UPDATE_PAUSE_FILE", firstPaused}});
  });
  // EXPECT and not ASSERT, since leaving the function here would destroy a thread that has not
  // been joined, which ends the whole test program.
  EXPECT_TRUE(waitForFile(firstPaused));
  // The second stops once it has read the installed version, before it asks for the lock.
  std::thread secondRun([&] {
    second = update(
        {{"KEDO_TEST_UPDATE_PAUSE_AT", "read"}, {"KEDO_TEST_UPDATE_PAUSE_FILE", secondPaused}});
  });
  EXPECT_TRUE(waitForFile(secondPaused));
  // The second run is let go first, so it heads for the lock while the first still holds it. The
  // first is freed right after, as a waiting update gives up after a short time.
  fs::remove(secondPaused);
  fs::remove(firstPaused);
  firstRun.join();
  secondRun.join();

  EXPECT_EQ(normalise(first.err),
            listBar() + barLine(server_->fileUrl(kArchive), archive.size()) + updated());
  EXPECT_EQ(first.status, 0);
  // fetchedOut(0) shows that the second run read the list and did not download the archive. Had it
  // swapped as well, the backup would now be the new release and the original would be lost.
  EXPECT_EQ(normalise(second.out),
            fetchedOut(0) + "kedo at " + installed_ +
                " was updated to 0.0.5 by another update meanwhile (the newest release is "
                "0.0.5)\n");
  EXPECT_EQ(normalise(second.err), listBar());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(testsupport::RunProgram(installed_, {}, {}).out, "new kedo 0.0.5\n");
  EXPECT_TRUE(isOriginal(installed_ + ".tmp"));
  expectNoRunFiles(/*archiveKept=*/true);
}

}  // namespace
}  // namespace kedo::e2e
