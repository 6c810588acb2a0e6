// Tests of the version cache: key mapping, version files, pruning and listings.
#include "cache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sprintf.h"
#include "config/config.h"
#include "config/user.h"

namespace kedo::cache {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that carriage returns and line feeds are compared as stored. A file that
// cannot be opened gives an empty string, so the failure shows up in the caller's comparison.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets both access and modification time to whole seconds. The ASSERT inside returns only from
// this helper, so the calling test runs on after a failure here.
void setMtime(const fs::path& p, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Gives each test a fresh directory as cache base, so no test sees another's versions. Cache::New
// puts its files in kedo/cache below that base, which root() names; tests that need another
// cluster or command build a Cache on root() directly.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kedo-cache-test-XXXXXX";
    base_ = mkdtemp(tmpl);
    dirs_ = {.cache = base_};
    // Version names are local times. Fixing the zone to UTC makes 1614834367 come out as
    // 2021-03-04_05-06-07 on any machine, and tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    cluster_ = {"prod", "127.0.0.1:8500", "config"};
    command_ = CommandLine({"tesk", "upstream", "add", "web", "192.0.2.10:5100"});
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path root() const { return fs::path(base_) / "kedo" / "cache"; }

  std::string base_;
  config::UserDirSettings dirs_;
  config::Cluster cluster_;
  std::string command_;
};

// Directories that give no cache base: no version can be stored, and the write says why.
TEST_F(CacheTest, WithoutABaseDirectoryNothingIsStoredAndTheReasonIsGiven) {
  // New returns a Cache and has no error to give, so the missing base shows first as an empty
  // dir() and then as the error of SetValue.
  Cache c = Cache::New({}, &cluster_, command_);
  EXPECT_EQ(c.dir(), "");
  Result<StoredVersion> stored = c.SetValue("config/orvane/limits", "{}");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST_F(CacheTest, MapsKeysBelowTheClusterDirectory) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  EXPECT_EQ(c.dir(), root().string());
  // New has already created the root folder here, before any version is written.
  EXPECT_TRUE(fs::is_directory(root()));
  // The cluster's prefix "config" is cut off and the rest goes below root/prod; a key without it,
  // such as other/tesk/limits, is kept whole. The prefix is matched as text and not as a path
  // segment, so "configx/a" becomes x/a. Steps up are resolved as if the cluster's folder were the
  // top, so surplus ".." elements vanish and "../../x" ends at prod/x.
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"config/orvane/upstreams/web", root().string() + "/prod/orvane/upstreams/web"},
      {"orvane/limits/2021-03-04_05-06-07",
       root().string() + "/prod/orvane/limits/2021-03-04_05-06-07"},
      {"other/tesk/limits", root().string() + "/prod/other/tesk/limits"},
      {"configx/a", root().string() + "/prod/x/a"},
      {"config//orvane/./limits/", root().string() + "/prod/orvane/limits"},
      // Keys from Consul never lead outside the cluster's directory.
      {"config/tesk/upstreams/../../../../../etc", root().string() + "/prod/etc"},
      {"../../x", root().string() + "/prod/x"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(c.GetPathFromConsulKey(k.key), k.want);
  }
  // The way back from a path gives the key without root, cluster folder and "config" prefix, which
  // is the form GetValue takes.
  EXPECT_EQ(c.KeySkipPrefix(root().string() + "/prod/orvane/upstreams/web"),
            "orvane/upstreams/web");

  // The cluster name is held below the root in the same way: "../../up" loses both steps up and
  // gives root/up.
  config::Cluster climbing{"../../up", "h:1", "config"};
  Cache up(root().string(), &climbing);
  EXPECT_EQ(up.GetPathFromConsulKey("config/tesk/limits"), root().string() + "/up/tesk/limits");

  // An empty name adds no segment, so the key sits directly below the root. The mapping itself
  // refuses no name; reads and writes do that, as the next test checks.
  config::Cluster unnamed{"", "h:1", "config"};
  Cache u(root().string(), &unnamed);
  EXPECT_EQ(u.GetPathFromConsulKey("config/tesk/limits"), root().string() + "/tesk/limits");
  EXPECT_EQ(u.KeySkipPrefix(root().string() + "/tesk/limits"), "tesk/limits");
}

// Names that cleaning turns into another cluster's folder never reach a version: "prod/" and
// "x/../prod" would read and write prod's, and an empty name the root itself.
TEST_F(CacheTest, ClusterNamesThatAreNotOneSegmentAreRefused) {
  // A version is stored for prod first, so that a refused cluster that did reach prod's folder
  // would find something to read, or would leave a second file to be counted.
  Cache prod = Cache::New(dirs_, &cluster_, command_);
  ASSERT_TRUE(prod.SetValue("config/tesk/limits", "{\"a\": 1}").ok());
  // By path rules alone, "prod/" and "x/../prod" would end in prod's folder, and "" and ".." in
  // the root itself.
  for (const char* name : {"prod/", "x/../prod", "", ".."}) {
    SCOPED_TRACE(name);
    config::Cluster other{name, "h:1", "config"};
    Cache c = Cache::New(dirs_, &other, command_);
    // The reason is taken from CheckClusterName, so this checks that the cache passes it on inside
    // its own sentence, not how the reason is worded.
    const std::string refused =
        "the cluster name " + config::QuotedClusterName(name) +
        " cannot name a folder of the version cache: " + config::CheckClusterName(name).message();
    Result<StoredVersion> stored = c.SetValue("config/tesk/limits", "{\"b\": 2}");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message(), refused);
    std::vector<Error> skipped;
    Result<std::vector<Version>> versions = c.GetVersions("config/tesk/limits", false, &skipped);
    ASSERT_FALSE(versions.ok());
    EXPECT_EQ(versions.error().message(), refused);
    // Folder listings and name lookups have to fail too. An empty list would not do, because that
    // is the answer for a key that simply has no versions.
    EXPECT_FALSE(c.GetVersions("config/tesk/upstreams", true, &skipped).ok());
    EXPECT_FALSE(c.GetNamesFromConsulKey("config/tesk").ok());
    EXPECT_FALSE(c.GetNamesFromPrefix(true, {"tesk"}).ok());
    Result<std::vector<Version>> mine = prod.GetVersions("config/tesk/limits", false, &skipped);
    ASSERT_TRUE(mine.ok());
    // The count is still one, so the refused write of {"b": 2} did not end up in prod's history.
    ASSERT_EQ(mine.value().size(), 1u);
    // The time asked for does exist in prod, so for "prod/" and "x/../prod" a missing file cannot
    // be the cause of the failure.
    EXPECT_FALSE(c.GetValue("tesk/limits/" + mine.value()[0].Time).ok());
  }
  // Only prod's own version is on disk.
  std::vector<std::string> top;
  // Looking at the root itself catches folders made under a refused name, such as x, or tesk
  // placed directly below the root for the empty name.
  for (const auto& e : fs::directory_iterator(root()))
    top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"prod"});
  EXPECT_EQ(
      std::distance(fs::directory_iterator(root() / "prod/tesk/limits"), fs::directory_iterator()),
      1);
}

TEST_F(CacheTest, WritesCommandLineAndValueUnderTheLocalTime) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  c.SetClock([] { return std::time_t{1614834367}; });  // 2021-03-04 05:06:07 UTC
  Result<StoredVersion> first = c.SetValue("config/tesk/upstreams/web", "{\"servers\": []}\n");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().Time, "2021-03-04_05-06-07");
  fs::path file = root() / "prod/tesk/upstreams/web/2021-03-04_05-06-07";
  ASSERT_TRUE(fs::exists(file));
  // One line feed separates the command from the value. The value is stored as given, with its own
  // final line feed and no second one added.
  EXPECT_EQ(readAll(file), "kedo tesk upstream add web 192.0.2.10:5100\n{\"servers\": []}\n");
  // The expected mode is 0644. The mask keeps the nine read, write and execute bits and drops
  // set-id and sticky bits, which could otherwise spoil the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // The key's folder has mode 0755, so other users can enter it and read versions but cannot add
  // or remove them.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  // The key here has no "config" prefix and ends in the version's time. Command comes back without
  // the line feed that ends it, while Value keeps its own.
  Result<Entry> got = c.GetValue("tesk/upstreams/web/2021-03-04_05-06-07");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().Command, "kedo tesk upstream add web 192.0.2.10:5100");
  EXPECT_EQ(got.value().Value, "{\"servers\": []}\n");
}

// Writes within one second never replace each other's version: each takes the next free second.
TEST_F(CacheTest, SameSecondWritesTakeTheNextFreeSecond) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  c.SetClock([] { return std::time_t{1614834367}; });  // 2021-03-04 05:06:07 UTC
  fs::path dir = root() / "prod/orvane/limits";
  // Something else already holds the third name: it is neither replaced nor used.
  fs::create_directories(dir / "2021-03-04_05-06-09");
  const char* const values[] = {"{\"a\": 1}", "{\"a\": 2}", "{\"a\": 3}"};
  // The clock stands still at 05-06-07. The first write takes that name, the second finds it in
  // use and moves to 05-06-08, and the third passes 05-06-08 and the folder at 05-06-09 and lands
  // on 05-06-10.
  const char* const want[] = {"2021-03-04_05-06-07", "2021-03-04_05-06-08", "2021-03-04_05-06-10"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(values[i]);
    Result<StoredVersion> stored = c.SetValue("config/orvane/limits", values[i]);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // The stored name may be later than the clock, so a caller has to use the returned Time;
    // together with Dir it gives the file's path.
    EXPECT_EQ(stored.value().Time, want[i]);
    EXPECT_EQ(stored.value().Dir, dir.string());
  }
  // The files are read back only after the last write, because a later write is what could have
  // replaced an earlier version.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(readAll(dir / want[i]), command_ + "\n" + values[i]);
  }
  // The folder that blocks the name must stay as it was, with neither a version nor a temporary
  // file put inside it.
  EXPECT_TRUE(fs::is_empty(dir / "2021-03-04_05-06-09"));
}

// Processes writing one key at the same second each keep their version.
TEST_F(CacheTest, ConcurrentProcessesEachKeepTheirVersion) {
  // Eight writers with five writes each make 40 versions for one key, and each process has its
  // clock fixed to the same second.
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 5;
  // The root exists before the forks but prod/orvane/limits does not, so the children also compete
  // in creating those folders.
  fs::create_directories(root());
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A child reports through its exit status alone. Leaving by _exit keeps it from returning into
    // the test framework and running TearDown, which would delete the folder the other processes
    // are still using.
    if (pid == 0) {
      Cache c(root().string(), &cluster_, "kedo writer " + std::to_string(w));
      c.SetClock([] { return std::time_t{1614834367}; });
      for (int i = 0; i < kWritesEach; ++i) {
        // The value is different for each write because i stays below 100: the third write of
        // writer 3 stores 302.
        if (!c.SetValue("config/orvane/limits", std::to_string(w * 100 + i)).ok())
          _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // All children have to be finished before the folder is read, or the listing could miss versions
  // still being written.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal does not count as exited, so a crash fails here just as a refused
    // write does.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> contents;
  // Which writer got which second depends on scheduling, so names are ignored and the contents are
  // compared as sorted lists. A lost version, a mixed one or a leftover temporary file would each
  // change the list.
  for (const auto& e : fs::directory_iterator(root() / "prod/orvane/limits"))
    contents.push_back(readAll(e.path()));
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWritesEach; ++i)
      want.push_back("kedo writer " + std::to_string(w) + "\n" + std::to_string(w * 100 + i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(contents, want);
}

// A version that cannot be written whole is not left half-written.
TEST_F(CacheTest, FailedWriteRemovesThePartialFile) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  fs::path dir = root() / "prod/orvane/limits";
  fs::create_directories(dir);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, oldAction{};
  // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
  // ignored, the write fails with an error instead, which is the case to be tested.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  // Files may grow to 4 KiB: the version's write stops there with "file too large".
  struct rlimit small = old;
  // Only the soft limit is lowered. A process without special rights may raise it again up to the
  // unchanged hard limit, but could not raise a lowered hard limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB is sixteen times the limit, so the write is bound to stop part of the way.
  Result<StoredVersion> stored = c.SetValue("config/orvane/limits", std::string(64 << 10, ' '));
  // Limit and signal action belong to the whole process, so both are put back before the first
  // ASSERT can leave the test. The limit goes first: no write then meets the small limit while the
  // default action is in force.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldAction, nullptr);
  ASSERT_FALSE(stored.ok());
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // file name after the folder is left open.
  EXPECT_EQ(stored.error().message().rfind("write " + dir.string() + "/", 0), 0u)
      << stored.error().message();
  EXPECT_NE(stored.error().message().find(": file too large"), std::string::npos)
      << stored.error().message();
  // is_empty counts hidden files as well, so a partial file left under a temporary name would also
  // fail the test.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(CacheTest, RemovesAStoredVersion) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  // This version is named by the real clock, so its name cannot clash with the fixed 2021 time of
  // the next one.
  Result<StoredVersion> kept = c.SetValue("config/orvane/limits", "{}");
  ASSERT_TRUE(kept.ok());
  c.SetClock([] { return std::time_t{1614834367}; });
  Result<StoredVersion> removed = c.SetValue("config/orvane/limits", "{}");
  ASSERT_TRUE(removed.ok());
  // The result tests true when something went wrong, so EXPECT_FALSE here means that the file was
  // removed.
  EXPECT_FALSE(c.RemoveVersion(removed.value()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "prod/orvane/limits"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kept.value().Time});
  EXPECT_TRUE(c.RemoveVersion(removed.value())) << "a missing file is reported";
}

TEST_F(CacheTest, ReadsVersionFilesStrictly) {
  Cache c(root().string(), &cluster_);
  fs::create_directories(root() / "prod/orvane/limits");
  // The unnamed stream is closed at the end of the statement, which leaves a file of zero bytes.
  std::ofstream(root() / "prod/orvane/limits/empty");
  // The command line is complete but nothing follows it. This is accepted as an empty value,
  // unlike a file without any bytes, and the carriage return is dropped along with the line feed.
  std::ofstream(root() / "prod/orvane/limits/novalue") << "kedo orvane x\r\n";
  std::ofstream(root() / "prod/orvane/limits/cut") << "kedo orvane x\n{\"a\": [1, 2";
  std::ofstream(root() / "prod/orvane/limits/text") << "kedo orvane x\nnot json";
  Result<Entry> empty = c.GetValue("orvane/limits/empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "version file " +
                                         (root() / "prod/orvane/limits/empty").string() +
                                         " is empty: it holds no command line");
  // A value cut off or otherwise no JSON: the file is named, and what is wrong with it.
  struct Damaged {
    const char* name;
    // The text after the file name says where parsing stopped. In "not json" the n can only begin
    // null, so the o after it is the first wrong character, where u was expected.
    const char* reason;
  } damaged[] = {
      {"cut", "unexpected end of JSON input"},
      {"text", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    Result<Entry> got = c.GetValue(std::string("orvane/limits/") + d.name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "version file " + (root() / "prod/orvane/limits" / d.name).string() +
                  " is damaged: its value is not valid JSON (" + d.reason + ")");
    EXPECT_EQ(got.error().kind(), ErrorKind::kCorrupt);
  }
  Result<Entry> novalue = c.GetValue("orvane/limits/novalue");
  ASSERT_TRUE(novalue.ok());
  EXPECT_EQ(novalue.value().Command, "kedo orvane x");
  EXPECT_EQ(novalue.value().Value, "");
  // Opening a FIFO for reading normally waits until a writer opens it too. GetValue has to notice
  // the file type without waiting, or this test would hang.
  ASSERT_EQ(mkfifo((root() / "prod/orvane/limits/fifo").c_str(), 0644), 0);
  Result<Entry> fifo = c.GetValue("orvane/limits/fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(),
            "open " + (root() / "prod/orvane/limits/fifo").string() + ": not a regular file");
  Result<Entry> missing = c.GetValue("orvane/limits/2020-01-01_00-00-00");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST_F(CacheTest, SplitsVersionFilesAfterTheFirstLine) {
  Cache c(root().string(), &cluster_);
  fs::create_directories(root() / "prod/tesk/limits");
  // Lines and values on both sides of the 8 KiB blocks the first line is read in, and a value
  // large enough to be read into a buffer of its own.
  std::string longLine(20000, 'c');
  // The 3 MiB of text stand between quotes so that the value is valid JSON; GetValue would
  // otherwise report the file as damaged.
  std::string bigValue = "\"" + std::string(3 << 20, 'v') + "\"\n";
  // Only the first line end splits the file: a carriage return before it is dropped, while "\r\n"
  // inside the value stays. A lone "\n" is an empty command and no error. With 8191 characters the
  // line feed is the last byte of the first 8192-byte block and the value starts the next; with
  // 8192 the line feed itself starts the second block.
  struct Case {
    std::string name, content, command, value;
  } cases[] = {
      {"plain", "kedo a b\n{\"x\": 1}", "kedo a b", "{\"x\": 1}"},
      {"crlf", "kedo a\r\n[1,\r\n2]\n", "kedo a", "[1,\r\n2]\n"},
      {"noLineEnd", "kedo a\r", "kedo a", ""},
      {"onlyLineEnd", "\n", "", ""},
      {"emptyValue", "kedo a\n", "kedo a", ""},
      {"longLine", longLine + "\n" + "[]", longLine, "[]"},
      {"lineEndAtBlockEdge", std::string(8191, 'e') + "\n{}", std::string(8191, 'e'), "{}"},
      {"lineEndAfterBlock", std::string(8192, 'e') + "\n{}", std::string(8192, 'e'), "{}"},
      {"bigValue", "kedo big\n" + bigValue, "kedo big", bigValue},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(root() / "prod/tesk/limits" / k.name, std::ios::binary) << k.content;
    Result<Entry> got = c.GetValue("tesk/limits/" + k.name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().Command, k.command);
    EXPECT_EQ(got.value().Value.size(), k.value.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of value. The size
    // check before it gives a readable hint.
    EXPECT_TRUE(got.value().Value == k.value);
  }
  EXPECT_EQ(CommandLine({}), "kedo");
  // Arguments are joined by single spaces without quoting, so the empty argument shows as two
  // spaces in a row.
  EXPECT_EQ(CommandLine({"tesk", "", "a b"}), "kedo tesk  a b");
}

TEST_F(CacheTest, PrunesOnlyOldVersionsAboveTenEntries) {
  std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::time_t age;    // of the ten existing versions
    std::time_t ahead;  // of the clock at the new write
    // Entries left of eleven, the ten old ones and the new one. The age limit lies between 6 and 8
    // days. Above ten entries, all versions past that age go and not just the surplus one: at 8
    // days 1 remains, at 6 days all 11 do.
    size_t remaining;
  } cases[] = {
      {"all old", 8 * 24 * 3600, 0, 1},
      {"all recent", 6 * 24 * 3600, 0, 11},
      // The clock is 8 days ahead of the new file's time stamp: it still stays.
      {"new file looks old", 8 * 24 * 3600, 8 * 24 * 3600, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The rows share one fixture, so the versions of the row before must go, or the count of ten
    // below would be wrong.
    fs::remove_all(root());
    Cache c = Cache::New(dirs_, &cluster_, command_);
    fs::path dir = root() / "prod/orvane/limits";
    for (int i = 0; i < 10; ++i) {
      // The versions lie a minute apart, so each gets its own name without having to move on to a
      // free second.
      std::time_t t = now - k.age - i * 60;
      c.SetClock([t] { return t; });
      ASSERT_TRUE(c.SetValue("config/orvane/limits", "v").ok());
    }
    // The injected clock chose the names, but the files were really written just now. This gives
    // them the row's age as modification time as well.
    for (const auto& e : fs::directory_iterator(dir)) {
      setMtime(e.path(), now - k.age);
    }
    // Ten old entries and no write: nothing is pruned.
    size_t before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(before, 10u);
    std::time_t clock = now + k.ahead;
    c.SetClock([clock] { return clock; });
    Result<StoredVersion> stored = c.SetValue("config/orvane/limits", "new");
    ASSERT_TRUE(stored.ok());
    // The new file is stamped with the real present. In the third row the cache's clock runs 8
    // days, or 691200 seconds, ahead of that, so the file looks as old as the ten others.
    setMtime(dir / stored.value().Time, now);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 11)
        << "storing a version prunes nothing";
    // Pruning is a separate step that is told which version was just stored. That version is
    // spared whatever its age, which is why the third row ends with 1 entry and not 0.
    c.Prune(stored.value());
    size_t after = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(after, k.remaining);
    EXPECT_TRUE(fs::exists(dir / stored.value().Time));
  }
}

TEST_F(CacheTest, ListsVersionsNewestFirst) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  std::time_t t0 = 1614834367;
  const char* upstreams[] = {"web", "api"};
  for (const char* u : upstreams) {
    // Round 0 gives 05-06-07 and round 1 gives 05-06-08, and the modification times are set to
    // match. The expected order is therefore the same whether names or file times are compared.
    for (int i = 0; i < 2; ++i) {
      std::time_t t = t0 + i;
      c.SetClock([t] { return t; });
      ASSERT_TRUE(c.SetValue(std::string("config/orvane/upstreams/") + u, std::to_string(i)).ok());
      setMtime(c.GetPathFromConsulKey(std::string("config/orvane/upstreams/") + u) + "/" +
                   (i ? "2021-03-04_05-06-08" : "2021-03-04_05-06-07"),
               t);
    }
  }
  std::vector<Error> skipped;
  Result<std::vector<Version>> web = c.GetVersions("config/orvane/upstreams/web", false, &skipped);
  ASSERT_TRUE(web.ok());
  ASSERT_EQ(web.value().size(), 2u);
  EXPECT_EQ(web.value()[0].Name, "orvane/upstreams/web");
  EXPECT_EQ(web.value()[0].Time, "2021-03-04_05-06-08");
  EXPECT_EQ(web.value()[0].Command, command_);
  EXPECT_EQ(web.value()[1].Time, "2021-03-04_05-06-07");

  // With true the key is taken as a folder of keys, and the versions of the keys below it come in
  // one list: two upstreams with two versions each give 4.
  Result<std::vector<Version>> all = c.GetVersions("config/orvane/upstreams", true, &skipped);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().size(), 4u);
  // Upstream by upstream, each newest first.
  EXPECT_EQ(all.value()[0].Name, all.value()[1].Name);
  // Which upstream comes first is left open. The checks ask only that the first two entries belong
  // together and that the newer one leads.
  EXPECT_EQ(all.value()[0].Time, "2021-03-04_05-06-08");

  // A key that has no folder on disk has an empty history; this is neither an error nor a skipped
  // file.
  Result<std::vector<Version>> none = c.GetVersions("config/tesk/limits", false, &skipped);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_TRUE(skipped.empty());

  // An empty version file is left out and named; the other versions are still listed.
  fs::path empty = root() / "prod/orvane/upstreams/web/2020-01-01_00-00-00";
  // The braces matter: with parentheses the statement would declare a new variable called empty
  // and create no file.
  std::ofstream{empty};
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    // The list is emptied so that the count of one below stands for this listing alone.
    skipped.clear();
    Result<std::vector<Version>> rest = c.GetVersions(
        folder ? "config/orvane/upstreams" : "config/orvane/upstreams/web", folder, &skipped);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(rest.value().size(), folder ? 4u : 2u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].message(),
              "version file " + empty.string() + " is empty: it holds no command line");
    EXPECT_EQ(skipped[0].kind(), ErrorKind::kCorrupt);
  }
}

// Listing reads the command line of a version, not the value after it.
TEST_F(CacheTest, ListingReadsOnlyTheCommandLine) {
  // /proc/self/io holds names and numbers in turn. The rchar number counts the bytes this process
  // has asked for in read calls, even when they come from the page cache, so it shows how much of
  // a file was read. The result is -1 where the file or the field does not exist.
  auto bytesRead = [] {
    std::ifstream io("/proc/self/io");
    for (std::string field; io >> field;) {
      long long n = 0;
      io >> n;
      if (field == "rchar:")
        return n;
    }
    return -1LL;
  };
  if (bytesRead() < 0)
    GTEST_SKIP() << "no read accounting in /proc/self/io";
  Cache c = Cache::New(dirs_, &cluster_, command_);
  // The quotes make the 8 MiB of text a valid JSON string, which the full read at the end of the
  // test needs.
  const std::string big = "\"" + std::string(8 << 20, 'v') + "\"";
  ASSERT_TRUE(c.SetValue("config/orvane/limits", big).ok());
  std::vector<Error> skipped;
  long long before = bytesRead();
  Result<std::vector<Version>> listed = c.GetVersions("config/orvane/limits", false, &skipped);
  long long read = bytesRead() - before;
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].Command, command_);
  // The bound of 1 MiB leaves room for reading in blocks and for the reads of the measurement
  // itself, yet lies far below the 8 MiB that a full read would add.
  EXPECT_LT(read, 1 << 20) << "the 8 MiB value was read to list the version";
  // Reading the version itself still gives the whole value.
  Result<Entry> whole = c.GetValue("orvane/limits/" + listed.value()[0].Time);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole.value().Value == big);
}

TEST_F(CacheTest, NamesFromPrefixGiveLeafDirectories) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  ASSERT_TRUE(c.SetValue("config/orvane/limits", "a").ok());
  ASSERT_TRUE(c.SetValue("config/orvane/upstreams/web", "b").ok());
  ASSERT_TRUE(c.SetValue("config/orvane/upstreams/api", "c").ok());
  // With true the search goes down to the folders that hold versions and names them relative to
  // the prefix, so "limits" has one segment and "upstreams/web" two.
  Result<std::vector<std::string>> leaves = c.GetNamesFromPrefix(true, {"orvane"});
  ASSERT_TRUE(leaves.ok());
  std::vector<std::string> got = leaves.value();
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"limits", "upstreams/api", "upstreams/web"}));

  // With false the entries directly below the prefix are named. Below a key's own folder these are
  // its versions, here the single one stored above.
  Result<std::vector<std::string>> times = c.GetNamesFromPrefix(false, {"orvane", "limits"});
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times.value().size(), 1u);

  // This lookup takes one key with its "config" prefix and names what lies directly below it,
  // without the path in front.
  Result<std::vector<std::string>> names = c.GetNamesFromConsulKey("config/orvane/upstreams");
  ASSERT_TRUE(names.ok());
  got = names.value();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"api", "web"}));

  Result<std::vector<std::string>> missing = c.GetNamesFromPrefix(true, {"tesk"});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());
}

// A writer killed between creating its temporary file and the rename leaves the file behind; the
// next version written to that directory clears it away, and listings never show it.
TEST_F(CacheTest, NextWriteRemovesTemporaryFilesOfKilledWriters) {
  Cache c = Cache::New(dirs_, &cluster_, command_);
  fs::path dir = root() / "prod/orvane/limits";
  fs::create_directories(dir);
  // A child that has ended and been waited for supplies a process id that no longer belongs to a
  // running process.
  const pid_t dead = fork();
  if (dead == 0)
    _exit(0);
  waitpid(dead, nullptr, 0);
  // A temporary name starts with a dot and holds the version's time, the writer's process id and a
  // suffix. The id decides the file's fate: the first belongs to the ended child, the second to
  // this running test.
  const std::string leftover = ".2021-03-04_05-06-07.tmp-" + std::to_string(dead) + "-Ab12Cd";
  const std::string live = ".2021-03-04_05-06-08.tmp-" + std::to_string(getpid()) + "-Ab12Cd";
  std::ofstream(dir / leftover) << std::string(4096, 'x');
  std::ofstream(dir / live) << "in flight";
  setMtime(dir / leftover, std::time(nullptr) - 10);

  std::vector<Error> skipped;
  Result<std::vector<Version>> before = c.GetVersions("config/orvane/limits", false, &skipped);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before.value().empty());

  c.SetClock([] { return std::time_t{1614834367}; });
  ASSERT_TRUE(c.SetValue("config/orvane/limits", "{}").ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The file of the running process has to stay, because its writer may still rename it into
  // place. It sorts first since a dot comes before the digits.
  EXPECT_EQ(names, (std::vector<std::string>{live, "2021-03-04_05-06-07"}));
}

TEST_F(CacheTest, FailedWriteLeavesNoVersion) {
  if (geteuid() == 0) {
    // Root ignores directory permissions; use a path below a regular file instead.
    Cache c(base_ + "/file-not-dir", &cluster_);
    // A regular file now stands where the cache root should be, so no folder can be made below it,
    // whatever rights the user has.
    std::ofstream(base_ + "/file-not-dir");
    EXPECT_FALSE(c.SetValue("config/orvane/limits", "v").ok());
    return;
  }
  Cache c = Cache::New(dirs_, &cluster_, command_);
  fs::create_directories(root() / "prod/orvane/limits");
  // Without the write right the folder can still be entered and listed, but no file can be created
  // in it.
  fs::permissions(root() / "prod/orvane/limits", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(c.SetValue("config/orvane/limits", "v").ok());
  // The rights are given back before the check, so that TearDown could also remove anything left
  // inside.
  fs::permissions(root() / "prod/orvane/limits", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(root() / "prod/orvane/limits"));
}

}  // namespace
}  // namespace kedo::cache
