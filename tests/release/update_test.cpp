// Tests of the update pipeline in-process: where each kind of failure stops it, that nothing of
// a run stays behind, and what a successful run does, against a release server on loopback.
#include "release/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "support/env.h"
#include "support/release_server.h"

namespace kedo::release {
namespace {

namespace fs = std::filesystem;
using testsupport::TarEntry;

// The name has to fit the os and arch set in SetUp. It also carries the release version: the
// pipeline takes 0.0.5 from the text between the program name and the platform.
const std::string kArchive = "kedo_0.0.5_linux_amd64.tar.gz";
// Differs from the new script, so comparing content tells which of the two is installed.
const std::string kOldKedo = "#!/bin/sh\necho old kedo 0.0.4\n";
// Answers --version as a release of kedo does.
const std::string kNewKedo =
    "#!/bin/sh\n[ \"$1\" = --version ] && echo 'kedo version 0.0.5' && exit 0\necho new kedo\n";

// A file that cannot be read gives an empty string, so a comparison with the old script also
// catches an installed executable that has vanished.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one line of the list: the hex digest, two spaces, the file name. Tests pass another
// content than the one served to get a mismatch, or another name to get an unknown platform or a
// bad version.
std::string listLine(const std::string& archive, const std::string& name = kArchive) {
  return testsupport::Sha256Hex(archive) + "  " + name + "\n";
}

// Members are public: the case tables set them up through lambdas.
class UpdatePipelineTest : public ::testing::Test {
 public:
  // Runs before each test and again for every row of the failure table, so it rebuilds what a row
  // may change: all options and the installed script. It does not reset the served files, the
  // download directory or the backup.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    installed_ = dir_.Join("bin/kedo");
    ASSERT_TRUE(dir_.WriteFile("bin/kedo", kOldKedo));
    ::chmod(installed_.c_str(), 0755);
    options_ = UpdateOptions{};
    options_.baseUrl = server_.baseUrl();
    options_.dir = dir_.Join("dist");
    options_.current = ParseSemVer("0.0.4").value();
    options_.os = "linux";
    options_.arch = "amd64";
    options_.installed = installed_;
    // An empty owner means that no package holds the file, so the update may go on.
    options_.packageOwner = [](const std::string&) { return std::string(); };
    // Short, because the lock test has to wait this long before the update gives up.
    options_.lockWait = std::chrono::milliseconds(200);
  }

  // Serves `archive` as the release of the list.
  void publish(const std::string& archive) {
    // The list and the archive are set from the same bytes, so their digests agree whatever the
    // archive holds.
    server_.SetFile("checksums.txt", listLine(archive));
    server_.SetFile(kArchive, archive);
  }
  static std::string goodArchive() {
    return testsupport::MakeTarGz({TarEntry::File("kedo", kNewKedo, 0755)});
  }

  // Files of the request paths asked for, in order.
  std::vector<std::string> requested() const {
    // Covers every request since the server started, not just the last run. A path without a slash
    // is kept whole, since npos + 1 wraps to 0.
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }

  testsupport::ReleaseServer server_{"127.0.0.1"};
  testsupport::TempDir dir_;
  std::string installed_;
  UpdateOptions options_;
};

// Every failure stops at its own stage, leaves the installed executable as it was and no file
// of the run behind.
TEST_F(UpdatePipelineTest, EachFailureStopsAtItsStage) {
  struct Case {
    const char* name;
    std::function<void(UpdatePipelineTest&)> setUp;
    UpdateStage stage;
    std::string error;  // the error's message; "" when it has none
    std::vector<std::string> requests;
  };
  const std::string good = goodArchive();
  const std::vector<std::string> listOnly = {"checksums.txt"};
  const std::vector<std::string> both = {"checksums.txt", kArchive};
  Case cases[] = {
      {"download directory below a file",
       [](UpdatePipelineTest& t) {
         ASSERT_TRUE(t.dir_.WriteFile("file", "x"));
         t.options_.dir = t.dir_.Join("file/dist");
       },
       UpdateStage::kLock,
       "",
       {}},
      {"list not found", [](UpdatePipelineTest& t) { t.server_.FailWith("checksums.txt", 404); },
       UpdateStage::kListFetch, "Not Found url " + server_.fileUrl("checksums.txt"), listOnly},
      {"no entry for the platform",
       [&](UpdatePipelineTest& t) {
         t.server_.SetFile("checksums.txt", listLine(good, "kedo_0.0.5_linux_arm64.tar.gz"));
       },
       UpdateStage::kList, "not support platform linux_amd64", listOnly},
      {"list with a broken Last-Modified",
       [&](UpdatePipelineTest& t) { t.server_.SetFile("checksums.txt", listLine(good), "soon"); },
       UpdateStage::kList, "parsing time \"soon\": not an HTTP date", listOnly},
      {"release version no semantic version",
       [&](UpdatePipelineTest& t) {
         t.server_.SetFile("checksums.txt", listLine(good, "kedo_05_linux_amd64.tar.gz"));
       },
       UpdateStage::kVersion, "invalid semantic version \"05\"", listOnly},
      {"installed executable packaged",
       [](UpdatePipelineTest& t) {
         t.options_.packageOwner = [&t](const std::string& path) {
           return path == t.installed_ ? std::string("kedo") : std::string();
         };
       },
       UpdateStage::kPackaged, "", listOnly},
      {"running executable packaged",
       [](UpdatePipelineTest& t) {
         t.options_.packageOwner = [&t](const std::string& path) {
           return path == t.options_.running ? std::string("kedo-tools") : std::string();
         };
       },
       UpdateStage::kPackaged, "", listOnly},
      {"archive refused by the server",
       [](UpdatePipelineTest& t) { t.server_.FailWith(kArchive, 500); }, UpdateStage::kDownload,
       "Download from " + server_.fileUrl(kArchive) +
           " failed, unexpected status 500 Internal Server Error",
       both},
      {"archive over the limit", [](UpdatePipelineTest& t) { t.options_.maxBytes = 16; },
       UpdateStage::kDownload,
       "Download from " + server_.fileUrl(kArchive) + " failed, larger than the limit of 16 bytes",
       both},
      {"digest differs from the list",
       [&](UpdatePipelineTest& t) { t.server_.SetFile("checksums.txt", listLine(good + "x")); },
       UpdateStage::kMismatch, "checksum mismatch", both},
      {"archive no tar", [](UpdatePipelineTest& t) { t.publish("plain text, no archive"); },
       UpdateStage::kUnpack, "", both},
      {"archive without kedo",
       [](UpdatePipelineTest& t) {
         t.publish(testsupport::MakeTarGz({TarEntry::File("README.md", "notes\n")}));
       },
       UpdateStage::kVerify, "", both},
      {"new kedo not executable",
       [](UpdatePipelineTest& t) {
         t.publish(testsupport::MakeTarGz({TarEntry::File("kedo", kNewKedo, 0644)}));
       },
       UpdateStage::kVerify, "its kedo is not executable (mode 0644)", both},
      {"no installed kedo on the search path",
       [](UpdatePipelineTest& t) {
         t.options_.installed.clear();
         t.options_.searchPath = t.dir_.Join("nowhere");
       },
       UpdateStage::kLocate, "executable file \"kedo\" not found in $PATH", both},
      {"installed under scoop",
       [](UpdatePipelineTest& t) { t.options_.scoop = t.dir_.Join("bin"); }, UpdateStage::kScoop,
       "", both},
      {"new kedo answers as something else",
       [](UpdatePipelineTest& t) {
         t.publish(testsupport::MakeTarGz(
             {TarEntry::File("kedo", "#!/bin/sh\necho other tool 1.0\n", 0755)}));
       },
       UpdateStage::kRuns, "", both},
      {"backup name taken by a directory",
       [](UpdatePipelineTest& t) { fs::create_directories(t.installed_ + ".tmp/keep"); },
       UpdateStage::kBackup, "rename " + installed_ + " " + installed_ + ".tmp: is a directory",
       both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good release, a fresh download directory and a plain setup.
    SetUp();
    fs::remove_all(dir_.Join("dist"));
    fs::remove_all(installed_ + ".tmp");
    size_t seen = server_.Requests().size();
    publish(good);
    c.setUp(*this);

    UpdateResult r = Update(options_);
    EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(c.stage));
    EXPECT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    std::vector<std::string> asked = requested();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(seen));
    EXPECT_EQ(asked, c.requests);
    EXPECT_EQ(readAll(installed_), kOldKedo);
    // No staged copy stays beside the installed executable.
    for (const std::string& name : testsupport::DirNames(dir_.Join("bin")))
      EXPECT_TRUE(name == "kedo" || name == "kedo.tmp") << name;
    if (c.stage != UpdateStage::kLock) {
      EXPECT_EQ(testsupport::DirNames(options_.dir), std::vector<std::string>{".update.lock"});
    }
  }
}

// What a failure says beyond its error: the names and digests involved.
TEST_F(UpdatePipelineTest, FailuresCarryWhatTheMessagesName) {
  std::string good = goodArchive();
  // The list has the digest of other bytes than those served. The expected hash below is the
  // list's, the actual one that of the downloaded file.
  server_.SetFile("checksums.txt", listLine(good + "x"));
  server_.SetFile(kArchive, good);
  UpdateResult r = Update(options_);
  ASSERT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kMismatch));
  EXPECT_EQ(r.archive, kArchive);
  EXPECT_EQ(r.expectedHash, testsupport::Sha256Hex(good + "x"));
  EXPECT_EQ(r.actualHash, testsupport::Sha256Hex(good));

  // The list is 96 bytes long: 64 digest digits, two spaces, 29 characters of name and a newline.
  // It still passes with a limit of 16, so the limit holds for the archive only.
  options_.maxBytes = 16;
  r = Update(options_);
  EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kDownload));
  EXPECT_TRUE(r.tooLarge);

  // The list still has the wrong digest, but the package check comes before the download, so this
  // run never gets to compare it.
  options_.maxBytes = int64_t{1} << 20;
  options_.packageOwner = [](const std::string&) { return std::string("kedo"); };
  r = Update(options_);
  EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kPackaged));
  EXPECT_EQ(r.package, "kedo");
  EXPECT_EQ(r.installed, installed_);

  // A server that cannot be reached is told apart from one that answers with a failure.
  options_.baseUrl = "http://127.0.0.1:1";
  r = Update(options_);
  EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kListFetch));
  EXPECT_TRUE(r.listUnreachable);
  options_.baseUrl = server_.baseUrl();
  // The package owner set above is still there and plays no part, as the list fails first.
  server_.FailWith("checksums.txt", 404);
  r = Update(options_);
  EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kListFetch));
  EXPECT_FALSE(r.listUnreachable);
}

// A second update waits for the lock of a running one, then gives up; a check may read along
// with another check.
TEST_F(UpdatePipelineTest, LockOfTheDownloadDirectory) {
  publish(goodArchive());
  // Opening the lock file creates the file but not its parent directory, which no run has made
  // yet.
  fs::create_directories(options_.dir);
  std::string lockPath = options_.dir + "/.update.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // A shared lock keeps out the exclusive one an update needs but admits the shared one of a
  // check. It works within one process because the update opens the file anew.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);

  UpdateResult r = Update(options_);
  EXPECT_EQ(static_cast<int>(r.stage), static_cast<int>(UpdateStage::kBusy));
  // The lock comes before any traffic, so a busy run asks the server for nothing.
  EXPECT_TRUE(requested().empty());
  options_.checkOnly = true;
  r = Update(options_);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(UpdateOutcome::kChecked));
  ::close(fd);
  EXPECT_EQ(readAll(installed_), kOldKedo);
}

TEST_F(UpdatePipelineTest, CheckAndUpToDateFetchOnlyTheList) {
  // A check ends as kChecked whether or not the release is newer. In the last row 0.1.0-rc.1 is a
  // pre-release but still ranks above 0.0.5, so no downgrade takes place.
  struct Case {
    const char* name;
    bool checkOnly;
    std::string current;
    UpdateOutcome outcome;
  } cases[] = {
      {"check with a newer release", true, "0.0.4", UpdateOutcome::kChecked},
      {"check when current", true, "0.0.5", UpdateOutcome::kChecked},
      {"same version", false, "0.0.5", UpdateOutcome::kUpToDate},
      {"running version newer", false, "0.1.0-rc.1", UpdateOutcome::kUpToDate},
  };
  publish(goodArchive());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen = server_.Requests().size();
    options_.checkOnly = c.checkOnly;
    options_.current = ParseSemVer(c.current).value();
    // Packaged, which an update that downloads nothing never asks about.
    options_.packageOwner = [](const std::string&) { return std::string("kedo"); };
    UpdateResult r = Update(options_);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome));
    EXPECT_EQ(r.latest.String(), "0.0.5");
    // Exactly one more request, the list, although the archive is on offer.
    EXPECT_EQ(server_.Requests().size(), seen + 1);
    EXPECT_EQ(readAll(installed_), kOldKedo);
    EXPECT_EQ(testsupport::DirNames(options_.dir), std::vector<std::string>{".update.lock"});
  }
}

// A successful update reports each download and each step of the swap to the observer, puts
// the new executable in place with the old one as the backup, and keeps only the archive.
TEST_F(UpdatePipelineTest, UpdateSwapsAndReportsEachStage) {
  std::string good = goodArchive();
  publish(good);
  std::vector<std::string> events;
  std::ostringstream drawn;
  UpdateObserver observer;
  observer.newBar = [&] {
    events.push_back("bar");
    return std::make_unique<progress::ProgressBar>(drawn, false, false);
  };
  observer.downloaded = [&](const std::string& file, std::chrono::nanoseconds) {
    events.push_back("downloaded " + fs::path(file).filename().string());
  };
  observer.step = [&](std::string_view step) { events.push_back(std::string(step)); };

  UpdateResult r = Update(options_, observer);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(UpdateOutcome::kUpdated));
  EXPECT_EQ(r.latest.String(), "0.0.5");
  EXPECT_EQ(r.installed, installed_);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0], "read");
  EXPECT_EQ(events[1], "bar");
  EXPECT_EQ(events[2].rfind("downloaded checksums.txt_", 0), 0u) << events[2];
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
            (std::vector<std::string>{"bar", "downloaded " + kArchive, "staged", "checked",
                                      "backup", "swapped"}));
  // The bars were fed: each ends with its complete line.
  EXPECT_NE(drawn.str().find("download " + server_.fileUrl(kArchive)), std::string::npos);
  EXPECT_EQ(readAll(installed_), kNewKedo);
  EXPECT_EQ(readAll(installed_ + ".tmp"), kOldKedo);
  EXPECT_EQ(testsupport::DirNames(options_.dir),
            (std::vector<std::string>{".update.lock", kArchive}));
  EXPECT_EQ(readAll(options_.dir + "/" + kArchive), good);
}

}  // namespace
}  // namespace kedo::release
