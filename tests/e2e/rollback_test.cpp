// End-to-end tests of the rollback commands and of the document write path they share.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;

// Both names are zero-padded from year to second, so plain string order is time order. Sorted
// lists such as {kT1, kT2} rely on kT1 coming first.
const char* const kT1 = "2026-01-02_03-04-05";
const char* const kT2 = "2026-01-03_03-04-05";

// Writes a version file of tesk/<name> named `time` under the cache `root`, with an mtime that
// orders it.
void writeVersion(const std::string& root, const std::string& name, const std::string& time,
                  const std::string& command, const std::string& value, std::time_t mtime) {
  // A name may hold a slash: "upstreams/web" with kT1 ends up at
  // <root>/test/tesk/upstreams/web/2026-01-02_03-04-05. The parent directories are therefore
  // created first, since opening a stream does not make them.
  std::string path = root + "/test/tesk/" + name + "/" + time;
  fs::create_directories(fs::path(path).parent_path());
  // A version file is the command line, one line end, then the value byte for byte with nothing
  // added after it. The stream is a temporary, closed at the end of this statement; were it still
  // open below, its late write would replace the mtime set there.
  std::ofstream(path, std::ios::binary) << command << "\n" << value;
  // The first entry is the access time, the second the modification time, both in whole seconds.
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Fixture for a cluster without tesk nodes, so a rolled-back upstream is written but has nowhere
// to be pushed. Tests plant version files straight into the cache, which fixes their time, command
// line and mtime, and then look at what kedo printed, what Consul holds and which version files
// exist.
class RollbackTest : public KedoTest {
 protected:
  void SetUp() override { startCluster(); }

  // Goes around kedo, so neither Consul nor the gate takes part. Planting the same name and time
  // again replaces the file.
  void addVersion(const std::string& name, const std::string& time, const std::string& command,
                  const std::string& value, std::time_t mtime) {
    writeVersion(cacheRoot(), name, time, command, value, mtime);
  }

  // The version times of one document in ascending order, or an empty list when the document has
  // no directory yet. Tests use it to prove that a write added a version or that a refused command
  // added none.
  std::vector<std::string> versions(const std::string& name) const {
    std::vector<std::string> out;
    std::string dir = cacheRoot() + "/test/tesk/" + name;
    // A directory_iterator on a missing path throws, and a document without versions is a normal
    // state here.
    if (!fs::exists(dir))
      return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Subdirectories are passed over: "upstreams" holds one directory per upstream, and those
      // are not versions.
      if (e.is_regular_file())
        out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// An empty history is a result, not an error: the message goes to standard output and the status
// is 0.
TEST_F(RollbackTest, LsWithoutVersions) {
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}), "Not Found Rollback Versions\n", "", 0);
}

TEST_F(RollbackTest, LsListsDocumentsNewestFirst) {
  // This version is planted before the newer one of the same document, while the table expects kT2
  // above kT1; the order of creation must not show through.
  addVersion("limits", kT1, "kedo tesk limit bucket set-multiplier default GET 2", "{}", 1000);
  addVersion("limits", kT2, "kedo tesk limit bucket set-multiplier default GET 0.5", "{}", 2000);
  addVersion("upstreams/web", kT1, "kedo tesk upstream add web 192.0.2.10:5100 --weight=10", "{}",
             1000);
  // Documents come in name order and, within one, the newest version first. Long commands break
  // between words: "kedo tesk limit bucket" has 22 characters and the next word would make 37, so
  // it moves to a second line whose NAME and TIME cells stay blank.
  const std::string table =
      "      NAME      |        TIME         |            COMMAND              \n"
      "----------------+---------------------+---------------------------------\n"
      "  limits        | 2026-01-03_03-04-05 | kedo tesk limit bucket          \n"
      "                |                     | set-multiplier default GET 0.5  \n"
      "----------------+---------------------+---------------------------------\n"
      "  limits        | 2026-01-02_03-04-05 | kedo tesk limit bucket          \n"
      "                |                     | set-multiplier default GET 2    \n"
      "----------------+---------------------+---------------------------------\n"
      "  upstreams/web | 2026-01-02_03-04-05 | kedo tesk upstream add web      \n"
      "                |                     | 192.0.2.10:5100 --weight=10     \n"
      "----------------+---------------------+---------------------------------\n";
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}), table, "", 0);

  // Narrowing to one upstream must drop the rows of limits. The search for "limits" is conclusive
  // because the planted commands say "limit"; the plural stands in the NAME column alone.
  testsupport::RunResult web = kedo({"tesk", "rollback", "ls", "upstreams", "web"});
  EXPECT_EQ(web.status, 0);
  EXPECT_NE(web.out.find("upstreams/web"), std::string::npos);
  EXPECT_EQ(web.out.find("limits"), std::string::npos);
}

// Version names and command lines come from files in the cache; control characters in them are
// shown escaped, so that they cannot drive the terminal.
TEST_F(RollbackTest, LsAndDiffEscapeControlCharactersFromTheCache) {
  // The same value as the planted version, so the diff below has no changed lines and prints just
  // the escaped command line.
  consul_->Put("config/tesk/limits", "{}");
  // The command carries a sequence that sets the terminal's title and one that clears the screen.
  addVersion("limits", kT1, "kedo \x1b]0;owned\x07\x1b[2J", "{}", 1000);
  // Here the escape byte is in the directory name, since a file system accepts it there; the NAME
  // column has to escape as well as the COMMAND column.
  addVersion("upstreams/w\x1b[31m", kT1, "kedo x", "{}", 1000);
  // Column widths count the escaped text: "upstreams/w", the four characters \x1b and "[31m" make
  // 19, and with two spaces before and one after the rule is 22 dashes long.
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}),
             "         NAME         |        TIME         |           COMMAND             \n"
             "----------------------+---------------------+-------------------------------\n"
             "  limits              | 2026-01-02_03-04-05 | kedo \\x1b]0;owned\\x07\\x1b[2J  \n"
             "----------------------+---------------------+-------------------------------\n"
             "  upstreams/w\\x1b[31m | 2026-01-02_03-04-05 | kedo x                        \n"
             "----------------------+---------------------+-------------------------------\n",
             "", 0);
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1}), "kedo \\x1b]0;owned\\x07\\x1b[2J\n",
             "", 0);
}

// An unknown word is refused, and so is a second word after "limits": a name may follow
// "upstreams" but not a document that stands alone.
TEST_F(RollbackTest, LsRefusesOtherWords) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"blocks"}, std::vector<std::string>{"limits", "web"}}) {
    // The loop takes each list by value because the command words are put in front of it here.
    args.insert(args.begin(), {"tesk", "rollback", "ls"});
    EXPECT_RUN(kedo(args), "", "Invalid args\n", 1);
  }
}

// The words that the Use line of `rollback ls` offers are the ones it takes, and the help of
// `rollback` says what a version holds and which time of `diff` comes first.
TEST_F(RollbackTest, HelpNamesTheWordsAndWhatAVersionHolds) {
  testsupport::RunResult ls = kedo({"tesk", "rollback", "ls", "--help"});
  ASSERT_EQ(ls.status, 0);
  const std::string use =
      "\n  kedo tesk rollback ls [limits|clusters|upstreams] [upstream] [flags]\n";
  EXPECT_NE(ls.out.find("Usage:" + use), std::string::npos) << ls.out;
  // With no versions planted, an accepted word gives the empty-history message; a word that ls
  // does not know would give "Invalid args" and status 1.
  for (const char* word : {"limits", "clusters", "upstreams"}) {
    SCOPED_TRACE(word);
    EXPECT_RUN(kedo({"tesk", "rollback", "ls", word}), "Not Found Rollback Versions\n", "", 0);
  }
  testsupport::RunResult group = kedo({"tesk", "rollback", "--help"});
  ASSERT_EQ(group.status, 0);
  // The sentences include the line breaks of the help text, so wrapping that text differently
  // means changing them here too.
  for (const char* sentence :
       {"A version therefore holds the value from\nbefore the command in its row of `rollback ls`, "
        "not the value that command wrote.",
        "`rollback diff Name New-Time [Old-Time]` takes the version to go back to first: it shows\n"
        "the change from Old-Time's version, or from the value in Consul now, to New-Time's."}) {
    EXPECT_NE(group.out.find(sentence), std::string::npos) << group.out;
  }
  testsupport::RunResult diff = kedo({"tesk", "rollback", "diff", "--help"});
  EXPECT_NE(diff.out.find("The first time names the version to go back to."), std::string::npos)
      << diff.out;
}

// Document names and version times are paths below the service's documents and versions; "."
// and ".." segments (and a "/" in a time) would reach another service's document or version.
TEST_F(RollbackTest, NamesAndTimesThatLeaveTheServiceAreRefused) {
  consul_->Put("config/tesk/limits", "{\"a\": 2}");
  consul_->Put("config/orvane/limits", "{\"o\": 2}");
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  // This is where the refused paths would lead: <cache>/test/tesk/../orvane/limits/kT1 and
  // <cache>/test/tesk/limits/../../orvane/limits/kT1 are both this file. Because a readable
  // version is there, a command that followed such a path would succeed, not fail for want of a
  // file.
  const std::string orvane = cacheRoot() + "/test/orvane/limits/" + kT1;
  fs::create_directories(fs::path(orvane).parent_path());
  std::ofstream(orvane, std::ios::binary) << "kedo orvane\n{\"o\": 1}";

  const std::string t1 = kT1;
  // Spellings that stay inside the service, "./limits" and "upstreams//web", are refused as well,
  // so one document cannot go by several names. For a time the slash is reported before any ".."
  // segment; a bare ".." has no slash and is reported as a segment.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set", "../orvane/limits", t1},
       "Invalid document name \"../orvane/limits\": it has a \"..\" segment\n"},
      {{"diff", "../orvane/limits", t1},
       "Invalid document name \"../orvane/limits\": it has a \"..\" segment\n"},
      {{"set", "./limits", t1}, "Invalid document name \"./limits\": it has a \".\" segment\n"},
      {{"set", "upstreams//web", t1},
       "Invalid document name \"upstreams//web\": it has an empty segment\n"},
      {{"set", "limits", "../../orvane/limits/" + t1},
       "Invalid version time \"../../orvane/limits/" + t1 + "\": it has a \"/\"\n"},
      {{"diff", "limits", t1, ".."}, "Invalid version time \"..\": it has a \"..\" segment\n"},
      {{"ls", "upstreams", "../limits"},
       "Invalid upstream name \"../limits\": it has a \"..\" segment\n"},
      {{"ls", "upstreams", "../../orvane/limits"},
       "Invalid upstream name \"../../orvane/limits\": it has a \"..\" segment\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"tesk", "rollback"});
    SCOPED_TRACE(args[2] + " " + args[3]);
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  // A `set` that got through would change one of these documents and add a version file, so both
  // are checked, along with the upstreams directory that no refused command may create.
  EXPECT_EQ(*consul_->Get("config/tesk/limits"), "{\"a\": 2}");
  EXPECT_EQ(*consul_->Get("config/orvane/limits"), "{\"o\": 2}");
  EXPECT_EQ(versions("limits"), std::vector<std::string>{kT1});
  EXPECT_FALSE(fs::exists(cacheRoot() + "/test/tesk/upstreams"));

  // Completion offers nothing from outside the service's versions.
  for (std::vector<std::string> args : {std::vector<std::string>{"diff", "../orvane/"},
                                        std::vector<std::string>{"set", "../orvane/limits", ""},
                                        std::vector<std::string>{"diff", "limits/../../orvane/"}}) {
    // With three words put in front, args[3] is the subcommand and args[4] the name being
    // completed.
    args.insert(args.begin(), {"__complete", "tesk", "rollback"});
    SCOPED_TRACE(args[3] + " " + args[4]);
    testsupport::RunResult r = kedo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Just the closing ":4" line with no candidate before it. Completion stays quiet about a
    // refused name and ends with status 0.
    EXPECT_EQ(r.out, ":4\n");
  }
}

TEST_F(RollbackTest, DiffAgainstConsulAndAnotherVersion) {
  // Equal to the kT1 version as JSON but laid out differently. The first diff below finds no
  // change, which shows that layout is not compared.
  consul_->Put("config/tesk/limits", "{\n  \"a\": 1\n}\n");
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  // The "%20" would come out garbled if a diff line were ever used as a format string.
  addVersion("limits", kT2, "kedo second", "{\"a\": 2, \"url\": \"x%20y\"}", 2000);

  // Equal to Consul: only the recorded command line.
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1}), "kedo first\n", "", 0);
  // What set would change, from Consul to the version; the percent sign is printed as it is.
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT2}),
             "kedo second\n"
             " {\n"
             "\x1b[30;41m-  \"a\": 1\x1b[0m\n"
             "\x1b[30;42m+  \"a\": 2\x1b[0m\n"
             "\x1b[30;42m+  \"url\": \"x%20y\"\x1b[0m\n"
             " }\n",
             "", 0);
  // Between two versions, with the whole document: commas follow the old document.
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1, kT2, "-a"}),
             "kedo first\n"
             " {\n"
             "\x1b[30;41m-  \"a\": 2,\x1b[0m\n"
             "\x1b[30;42m+  \"a\": 1,\x1b[0m\n"
             "\x1b[30;41m-  \"url\": \"x%20y\"\x1b[0m\n"
             " }\n",
             "", 0);
}

// The history is local files: when Consul cannot be asked, or its global record is missing or
// disabled, `ls` and a `diff` of two versions warn and still read them. What needs Consul (a
// diff against the current document, `set`) still stops, and so does any other gate failure.
TEST_F(RollbackTest, LocalHistoryWhenTheGateCannotPass) {
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  addVersion("limits", kT2, "kedo second", "{\"a\": 2}", 2000);
  const std::vector<std::string> ls = {"tesk", "rollback", "ls"};
  const std::vector<std::string> lsJson = {"tesk", "rollback", "ls", "-o", "json"};
  const std::vector<std::string> diff = {"tesk", "rollback", "diff", "limits", kT1, kT2};
  // What they print while the gate passes.
  testsupport::RunResult table = kedo(ls), json = kedo(lsJson), compared = kedo(diff);
  // These three outputs are what the later runs are compared with, so the test stops here if one
  // of them is unusable.
  ASSERT_EQ(table.status, 0);
  ASSERT_EQ(json.status, 0);
  ASSERT_EQ(compared.status, 0);
  // A diff that prints no more than the command line would mean the two versions were taken as
  // equal, and the comparisons below would then prove little.
  ASSERT_NE(compared.out, "kedo first\n");
  const std::string unreachable = uniqueLoopback() + ":1";

  struct Case {
    const char* name;
    // Spoils one thing after the cluster has been started, so that the gate cannot pass for the
    // reason the case names.
    std::function<void()> arrange;
    std::string reason;  // the warning's reason, or its start when `prefixOnly`
    bool prefixOnly;
    std::string gate;  // what the commands that need the gate print; "": a time-out, run only once
  } cases[] = {
      {"refused connection",
       [&] {
         // The cluster is still called test, because the cache directory bears that name and the
         // planted versions must be found again; just the address changes. The real Consul keeps
         // running and can still be inspected through consul_.
         writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + unreachable +
                     "\n  config-prefix: config\n");
       },
       "no answer: Get \"http://" + unreachable + "/v1/kv/config/kedo\": ", true,
       "Unable get global config: Get \"http://" + unreachable + "/v1/kv/config/kedo\": "},
      // Each run waits for the whole time limit: only `ls` is run.
      {"time-out", [&] { consul_->HangPath("/v1/kv/config/kedo", kPastShortLimit); },
       "no answer: Get \"http://", true, ""},
      {"missing record", [&] { consul_->Delete("config/kedo"); }, "no global config at config/kedo",
       false, "Not found global config\n"},
      {"disabled record", [&] { consul_->Put("config/kedo", R"({"enable": false})"); },
       "global config config/kedo is disabled", false,
       "Global config Disabled. The member \"enable\" of config/kedo must be true.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a working cluster to spoil: the one before may have left a config with a
    // dead address, a hanging path or no global record. The planted versions are in the cache and
    // stay.
    startCluster();
    // A value that neither version holds, so a `set` that slipped past the gate would be noticed
    // in the check at the end of the loop.
    consul_->Put("config/tesk/limits", "{\"a\": 3}");
    c.arrange();
    struct Run {
      std::vector<std::string> args;
      std::string out, doing;
    } runs[] = {{ls, table.out, "listing the local versions"},
                {lsJson, json.out, "listing the local versions"},
                {diff, compared.out, "comparing the local versions"}};
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args.back());
      // `run` is a reference into the array, so comparing addresses tells whether this is the
      // first entry, the plain `ls`.
      if (c.gate.empty() && &run != &runs[0])
        continue;
      testsupport::RunResult r = kedo(run.args, kShortRequestLimit);
      // Standard output and status must be the same as when the gate passed; the warning on
      // standard error is the whole difference.
      EXPECT_EQ(r.out, run.out);
      EXPECT_EQ(r.status, 0);
      const std::string start = "Warning: Consul was not checked (" + c.reason;
      const std::string end = "); " + run.doing + "\n";
      // The connection error between the two parts is worded by the system or the HTTP library, so
      // start and end are checked separately and the middle is left open.
      if (c.prefixOnly) {
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        // The size is compared first because the subtraction is unsigned: an output shorter than
        // the ending would give a huge position.
        EXPECT_TRUE(r.err.size() > end.size() &&
                    r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
            << r.err;
        // The first line end is also the last character, so the warning is a single line even with
        // the error text inside it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      } else {
        EXPECT_EQ(r.err, start + end);
      }
    }
    // The time-out case sets no gate text, as each further command would wait for the whole limit
    // again.
    if (c.gate.empty())
      continue;
    // The current document and a write need Consul and the gate.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tesk", "rollback", "diff", "limits", kT1},
          std::vector<std::string>{"tesk", "rollback", "set", "limits", kT1}}) {
      SCOPED_TRACE(args[2]);
      testsupport::RunResult r = kedo(args);
      EXPECT_EQ(r.out, "");
      // Compared as a prefix, since a refused connection adds the system's own wording after it.
      EXPECT_EQ(r.err.rfind(c.gate, 0), 0u) << r.err;
      EXPECT_EQ(r.status, 1);
    }
    // An absent document becomes "", which fails the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(consul_->Get("config/tesk/limits").value_or(""), "{\"a\": 3}");
    // A `set` stopped by the gate must not leave a version behind either.
    EXPECT_EQ(versions("limits"), (std::vector<std::string>{kT1, kT2}));
  }
}

// Every other failure of the gate still stops the reading commands.
TEST_F(RollbackTest, OtherGateFailuresStopTheHistoryToo) {
  addVersion("limits", kT1, "kedo first", "{}", 1000);
  addVersion("limits", kT2, "kedo second", "{}", 2000);
  // Not valid JSON, as the member name has no quotes. The record exists but cannot be read, which
  // is neither "missing" nor "disabled", so no fallback to the local history applies.
  consul_->Put("config/kedo", "{enable: true}");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tesk", "rollback", "ls"},
        std::vector<std::string>{"tesk", "rollback", "diff", "limits", kT1, kT2}}) {
    SCOPED_TRACE(args[2]);
    consul_->Put("config/kedo", "{enable: true}");
    testsupport::RunResult broken = kedo(args);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err.rfind("Invalid global config: ", 0), 0u) << broken.err;
    EXPECT_EQ(broken.status, 1);
  }
  // Here Consul does answer, with an error. That counts as a gate failure and not as "no answer",
  // so even `ls` stops. The line end of the body is trimmed before the text goes into the
  // parentheses.
  consul_->FailPath("/v1/kv/config/kedo", 500, "internal failure\n");
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}), "",
             "Unable get global config: Unexpected response code: 500 (internal failure)\n", 1);
}

TEST_F(RollbackTest, DiffFailures) {
  // The version exists but Consul holds no limits document, so the first diff fails on the missing
  // side and names the key.
  addVersion("limits", kT1, "kedo first", "{}", 1000);
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1}), "",
             "Not found key config/tesk/limits\n", 1);
  // Both times are read from files here, so Consul's missing document does not matter; the error
  // names the path that could not be opened.
  testsupport::RunResult old =
      kedo({"tesk", "rollback", "diff", "limits", kT1, "2020-01-01_00-00-00"});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, "Unable get limits version 2020-01-01_00-00-00: open " + cacheRoot() +
                         "/test/tesk/limits/2020-01-01_00-00-00: no such file or directory\n");
  // The fault is on this one key. The global record still answers, so the gate passes and the
  // error comes from reading the document.
  consul_->FailPath("/v1/kv/config/tesk/limits", 500, "down");
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1}), "",
             "Unable get key config/tesk/limits: Unexpected response code: 500 (down)\n", 1);
}

TEST_F(RollbackTest, SetWritesTheVersionBackAndKeepsTheReplacedValue) {
  // Written without spaces on purpose: the check of the stored version below shows that the
  // replaced value is kept byte for byte.
  consul_->Put("config/tesk/limits", "{\"a\":2}");
  addVersion("limits", kT1, "kedo first", "{\"b\": [1, 2], \"a\": 1}", 1000);
  EXPECT_RUN(kedo({"tesk", "rollback", "set", "limits", kT1}), "Rollback finished\n", "", 0);
  // What is written is the version laid out anew, not its bytes: members sorted by name, two
  // spaces of indent, the short array left on one line and a line end added.
  EXPECT_EQ(*consul_->Get("config/tesk/limits"), "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n");
  std::vector<std::string> names = versions("limits");
  ASSERT_EQ(names.size(), 2u);
  // The new version is named after the moment of the run, which the test does not know, so it is
  // found as the one that is not kT1.
  std::string newest = names[0] == kT1 ? names[1] : names[0];
  EXPECT_EQ(readFile(cacheRoot() + "/test/tesk/limits/" + newest),
            std::string("kedo tesk rollback set limits ") + kT1 + "\n{\"a\":2}");
}

// Writes of one key within one second, from one process after another or from several at once,
// each keep the value they replaced: the original document can always be restored.
TEST_F(RollbackTest, EveryWriteKeepsItsVersionWithinOneSecond) {
  const std::string original = "{\"original\": true}";
  consul_->Put("config/tesk/limits", original);
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  constexpr int kSequential = 3;
  // One run after another, fast enough to share a second. The first replaces the original
  // document, the other two replace the laid-out one, so a write that changes nothing still stores
  // a version.
  for (int i = 0; i < kSequential; ++i)
    ASSERT_EQ(kedo({"tesk", "rollback", "set", "limits", kT1}).status, 0);
  constexpr int kConcurrent = 4;
  std::vector<std::thread> runs;
  // Sized before the threads start, so each writes to its own element and no lock is needed.
  std::vector<testsupport::RunResult> results(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i) {
    // `i` is captured by value: the loop changes it while earlier threads may still be starting.
    runs.emplace_back([&, i] {
      // The extra flag becomes part of the recorded command line and so tells these versions apart
      // from the sequential ones.
      results[i] = kedo({"tesk", "rollback", "set", "limits", kT1, "--all-diff"});
    });
  }
  for (std::thread& t : runs)
    t.join();
  for (const testsupport::RunResult& r : results)
    EXPECT_RUN(r, "Rollback finished\n", "", 0);

  std::vector<std::string> names = versions("limits");
  // One planted, three sequential and four concurrent versions make 8. Two runs that chose the
  // same file name would lower the count.
  ASSERT_EQ(names.size(), 1u + kSequential + kConcurrent);
  std::map<std::string, int> stored;  // file content -> how many versions hold it
  for (const std::string& name : names) {
    if (name != kT1)
      ++stored[readFile(cacheRoot() + "/test/tesk/limits/" + name)];
  }
  const std::string set = std::string("kedo tesk rollback set limits ") + kT1;
  const std::string laidOut = "{\n  \"a\": 1\n}\n";
  // Grouped by content: the original once, the laid-out document 3 - 1 = 2 times from the
  // sequential runs and 4 times from the concurrent ones. The order of the threads does not
  // matter, because the document they replace is already the one they write.
  EXPECT_EQ(stored, (std::map<std::string, int>{
                        {set + "\n" + original, 1},
                        {set + "\n" + laidOut, kSequential - 1},
                        {set + " --all-diff\n" + laidOut, kConcurrent},
                    }));
}

// Consul holds no web document when `set` runs, so there is no old value to keep, yet a version is
// still stored to record the command. Having no nodes is just a note on standard error, with
// status 0.
TEST_F(RollbackTest, SetOfADeletedDocumentStoresAnEmptyVersion) {
  addVersion("upstreams/web", kT1, "kedo first", "{\"servers\": []}", 1000);
  // tesk has no nodes here: the document is written all the same.
  EXPECT_RUN(kedo({"tesk", "rollback", "set", "upstreams/web", kT1}), "Rollback finished\n",
             "Not found nodes for upstream web: nothing pushed\n", 0);
  EXPECT_EQ(*consul_->Get("config/tesk/upstreams/web"), "{\n  \"servers\": []\n}\n");
  std::vector<std::string> names = versions("upstreams/web");
  ASSERT_EQ(names.size(), 2u);
  std::string newest = names[0] == kT1 ? names[1] : names[0];
  // The file ends right after the command line. Such a version can be listed, but `set` refuses it
  // as holding no document.
  EXPECT_EQ(readFile(cacheRoot() + "/test/tesk/upstreams/web/" + newest),
            std::string("kedo tesk rollback set upstreams/web ") + kT1 + "\n");
}

TEST_F(RollbackTest, PreviewWritesNothing) {
  consul_->Put("config/tesk/limits", "{\"a\": 2}");
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  // In these cases a KEDO_PREVIEW of "0" still turns the preview on, while "False" and the empty
  // value leave it off. The flag wins over the variable: --preview=false writes although
  // KEDO_PREVIEW is 1. KEDO_VERBOSE=yes shows the diff as -v does.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool written;
  } cases[] = {
      {"--preview -v", {"--preview", "-v"}, {}, false},
      {"-pv bundle", {"-pv"}, {}, false},
      {"KEDO_PREVIEW=0", {"-v"}, {{"KEDO_PREVIEW", "0"}}, false},
      {"KEDO_PREVIEW=False", {"-v"}, {{"KEDO_PREVIEW", "False"}}, true},
      {"KEDO_PREVIEW empty", {"-v"}, {{"KEDO_PREVIEW", ""}}, true},
      {"--preview=false overrides", {"--preview=false", "-v"}, {{"KEDO_PREVIEW", "1"}}, true},
      {"KEDO_VERBOSE", {"-p"}, {{"KEDO_VERBOSE", "yes"}}, false},
  };
  const std::string diff = " {\n\x1b[30;41m-  \"a\": 2\x1b[0m\n\x1b[30;42m+  \"a\": 1\x1b[0m\n }\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consul_->Put("config/tesk/limits", "{\"a\": 2}");
    // A case that wrote has left a version under a name the test does not know, so the whole
    // directory is emptied and kT1 planted again; the count at the end of the loop depends on it.
    fs::remove_all(cacheRoot() + "/test/tesk/limits");
    addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
    std::vector<std::string> args = {"tesk", "rollback", "set", "limits", kT1};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard output is the same either way; a preview says on stderr that nothing was written.
    EXPECT_RUN(kedo(args, c.env), diff + "Rollback finished\n",
               c.written ? "" : "Preview: nothing was written.\n", 0);
    EXPECT_EQ(*consul_->Get("config/tesk/limits"), c.written ? "{\n  \"a\": 1\n}\n" : "{\"a\": 2}");
    // Two when written: the planted version and the one keeping the replaced value. A preview
    // leaves the planted one alone.
    EXPECT_EQ(versions("limits").size(), c.written ? 2u : 1u);
  }
}

TEST_F(RollbackTest, SetFailures) {
  // Consul has no limits document at this point either, but the message is about the version file.
  EXPECT_RUN(kedo({"tesk", "rollback", "set", "limits", kT1}), "",
             "Unable get limits version " + std::string(kT1) + ": open " + cacheRoot() +
                 "/test/tesk/limits/" + kT1 + ": no such file or directory\n",
             1);
  // A version that holds no document, or a damaged one, is named; Consul is not blamed.
  consul_->Put("config/tesk/limits", "{\"a\": 2}");
  const std::string file = cacheRoot() + "/test/tesk/limits/" + kT1;
  const std::string prefix = "Unable get limits version " + std::string(kT1) + ": version file ";
  // Made by hand because the files below are not written through writeVersion, which puts a line
  // end after the command and so could not produce the wholly empty file.
  fs::create_directories(fs::path(file).parent_path());
  struct Case {
    const char* name;
    std::string content;
    std::string err;
  } cases[] = {
      {"empty value", "kedo first\n", prefix + file + " holds no document to write back\n"},
      {"cut off", "kedo first\n{\"a\": [1,",
       prefix + file + " is damaged: its value is not valid JSON (unexpected end of JSON input)\n"},
      {"empty file", "", prefix + file + " is empty: it holds no command line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file of the one before, so a single version exists throughout.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_RUN(kedo({"tesk", "rollback", "set", "limits", kT1}), "", c.err, 1);
    // A version that cannot be written back must be rejected before Consul is changed and before
    // the current value is stored as a new version.
    EXPECT_EQ(*consul_->Get("config/tesk/limits"), "{\"a\": 2}");
    EXPECT_EQ(versions("limits"), std::vector<std::string>{kT1});
  }
}

// A damaged version file is named wherever it is met: ls lists the other versions and names it,
// diff fails on it.
TEST_F(RollbackTest, DamagedVersionFilesAreNamed) {
  consul_->Put("config/tesk/limits", "{\"a\": 1}");
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  // The command line is whole and just the value is cut off. `ls` lists this version like any
  // other because it needs no more than the first line; `diff` has to parse the value and fails.
  addVersion("limits", kT2, "kedo second", "{\"a\": [1,", 2000);
  addVersion("upstreams/web", kT1, "kedo third", "{}", 1000);
  const std::string empty = cacheRoot() + "/test/tesk/upstreams/web/2026-01-04_03-04-05";
  // Opening and at once closing the stream creates an empty file. The braces matter: with
  // parentheses the statement would declare a variable called `empty`.
  std::ofstream{empty};
  const std::string cut = cacheRoot() + "/test/tesk/limits/" + kT2;

  // An unreadable version does not spoil the listing: the others are shown, the skipped file is
  // named on standard error and the status stays 0.
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}),
             "      NAME      |        TIME         |   COMMAND    \n"
             "----------------+---------------------+--------------\n"
             "  limits        | 2026-01-03_03-04-05 | kedo second  \n"
             "----------------+---------------------+--------------\n"
             "  limits        | 2026-01-02_03-04-05 | kedo first   \n"
             "----------------+---------------------+--------------\n"
             "  upstreams/web | 2026-01-02_03-04-05 | kedo third   \n"
             "----------------+---------------------+--------------\n",
             "Skipped a version that cannot be read: version file " + empty +
                 " is empty: it holds no command line\n",
             0);

  const std::string damaged = "Unable get limits version " + std::string(kT2) + ": version file " +
                              cut +
                              " is damaged: its value is not valid JSON (unexpected end of JSON "
                              "input)\n";
  // The damaged version is met in three places: compared with Consul, as the old side, and as the
  // version to go back to. Standard output stays empty each time, so no command line is printed
  // before both values have been read.
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT2}), "", damaged, 1);
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT1, kT2}), "", damaged, 1);
  EXPECT_RUN(kedo({"tesk", "rollback", "diff", "limits", kT2, kT1}), "", damaged, 1);
}

TEST_F(RollbackTest, CompletesNamesAndTimes) {
  addVersion("limits", kT1, "kedo first", "{}", 1000);
  addVersion("upstreams/web", kT1, "kedo first", "{}", 1000);
  addVersion("upstreams/api", kT2, "kedo first", "{}", 1000);
  // Runs a completion and returns its output lines sorted, the closing ":4" included. In that
  // order ":" comes after digits and before letters, which is why ":4" stands first among names
  // but after a version time.
  auto items = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "__complete");
    testsupport::RunResult r = kedo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(items({"tesk", "rollback", "diff", ""}),
            (std::vector<std::string>{":4", "limits", "upstreams/api", "upstreams/web"}));
  // The typed "w" does not narrow the answer: api is offered next to web. The part up to the slash
  // does count, as limits is gone.
  EXPECT_EQ(items({"tesk", "rollback", "set", "upstreams/w"}),
            (std::vector<std::string>{":4", "upstreams/api", "upstreams/web"}));
  EXPECT_EQ(items({"tesk", "rollback", "set", "upstreams/web", ""}),
            (std::vector<std::string>{kT1, ":4"}));
  // These are the fixed words that ls takes, so clusters is offered although it has no versions.
  EXPECT_EQ(items({"tesk", "rollback", "ls", ""}),
            (std::vector<std::string>{":4", "clusters", "limits", "upstreams"}));
  // After the word "upstreams" the names come without the "upstreams/" prefix that `diff` and
  // `set` need.
  EXPECT_EQ(items({"tesk", "rollback", "ls", "upstreams", ""}),
            (std::vector<std::string>{":4", "api", "web"}));
}

// A rolled-back upstream reaches the nodes as `upstream push` would send it.
class RollbackPushTest : public TeskNodesTest {
 protected:
  static constexpr const char* kKey = "config/tesk/upstreams/web";
  // What Consul and the nodes hold: the list to be rolled back.
  static constexpr const char* kBroken =
      R"({"servers": [{"fail_timeout": 30, "host": "192.0.2.99", "max_fails": 6, "port": 1, )"
      R"("weight": 1}], "try": 3})";
  // The list alone, in compact form: "try" is a member of the stored document and is not sent to
  // nodes.
  static constexpr const char* kBrokenList =
      R"([{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";
  // The version rolled back to, servers out of host order.
  static constexpr const char* kGood =
      R"({"servers": [{"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, )"
      R"("weight": 5}, {"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, )"
      R"("weight": 1}], "try": 3})";
  // Its servers as pushed: in host order.
  static constexpr const char* kGoodList =
      R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1},)"
      R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])";

  // Consul and the nodes begin with the same list, so a node holding anything else afterwards got
  // it from the rollback. `version` is the document planted at kT1; cases that need one without
  // usable servers pass their own.
  void start(int nodes, const std::string& version = kGood) {
    startTesk(nodes, "web", kBrokenList, kBroken);
    writeVersion(cacheRoot(), "upstreams/web", kT1, "kedo tesk upstream add web 192.0.2.99:1",
                 version, 1000);
  }

  void expectRestored() const {
    EXPECT_EQ(consul_->Get(kKey)->find("192.0.2.99"), std::string::npos) << *consul_->Get(kKey);
    EXPECT_NE(consul_->Get(kKey)->find("192.0.2.20"), std::string::npos) << *consul_->Get(kKey);
  }
};

TEST_F(RollbackPushTest, PushesTheRestoredServersToEveryNode) {
  start(2);
  testsupport::RunResult r = kedo({"tesk", "rollback", "set", "upstreams/web", kT1});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The status table follows the closing line; rows come in the order the nodes finished.
  const std::string ab = statusTable({{hosts_[0], true}, {hosts_[1], true}});
  const std::string ba = statusTable({{hosts_[1], true}, {hosts_[0], true}});
  // The nodes are updated side by side, so either row order is right; comparing with one fixed
  // order would fail now and then.
  EXPECT_TRUE(r.out == "Rollback finished\n" + ab || r.out == "Rollback finished\n" + ba)
      << testsupport::Visible(r.out);
  expectRestored();
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kGoodList));
}

TEST_F(RollbackPushTest, AFailedNodeEndsWithStatusThree) {
  start(2);
  // The push reads a node before it writes to it, so failing the GET is enough to keep the new
  // list from this node.
  nodes_[0]->FailWith(500, "boom", "GET");
  testsupport::RunResult r = kedo({"tesk", "rollback", "set", "upstreams/web", kT1});
  EXPECT_EQ(r.status, 3);
  // Rows come in the order the nodes finished.
  const std::string ab = statusTable({{hosts_[0], false}, {hosts_[1], true}});
  const std::string ba = statusTable({{hosts_[1], true}, {hosts_[0], false}});
  EXPECT_TRUE(r.out == "Rollback finished\n" + ab || r.out == "Rollback finished\n" + ba)
      << testsupport::Visible(r.out);
  EXPECT_EQ(r.err, "Node " + hosts_[0] + " FAILED: GET \"http://" + hosts_[0] +
                       ":1992/upstream/web\": 500 Internal Server Error\n"
                       "Not every node took the new list; send it again with: kedo tesk upstream "
                       "push web\n");
  // A failed node does not undo the rollback: Consul keeps the restored document and the healthy
  // node has taken it. Status 3 and the hint to push again tell the user that one node is behind.
  expectRestored();
  EXPECT_EQ(*nodes_[1]->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kGoodList));
}

TEST_F(RollbackPushTest, PreviewListsTheNodesAndSendsNothing) {
  start(2);
  const size_t w = hosts_[0].size();
  // "HOST" takes four of the column's characters and the rest is split around it, the odd one
  // going to the right: a host of 11 characters leaves 7, so 3 before and 4 after. The rule is w +
  // 4 dashes for the two spaces on each side.
  const std::string pad(w - 4, ' ');
  EXPECT_RUN(kedo({"tesk", "rollback", "set", "upstreams/web", kT1, "-p"}),
             "Rollback finished\n\nWould Update Servers:\t\n  " + pad.substr(0, pad.size() / 2) +
                 "HOST" + pad.substr(pad.size() / 2) + "  \n" + std::string(w + 4, '-') + "\n  " +
                 hosts_[0] + "  \n  " + hosts_[1] + "  \n",
             "Preview: nothing was written or pushed.\n", 0);
  EXPECT_EQ(*consul_->Get(kKey), kBroken);
  // Not even a GET is sent: the list of nodes comes from the cluster's record, without asking the
  // nodes.
  EXPECT_EQ(nodeRequests(), 0u);
}

// A node is present and would answer, so zero requests show that the kind of document decides
// whether a push follows, not the lack of nodes.
TEST_F(RollbackPushTest, OnlyUpstreamDocumentsArePushed) {
  start(1);
  consul_->Put("config/tesk/limits", "{\"a\": 2}");
  writeVersion(cacheRoot(), "limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  EXPECT_RUN(kedo({"tesk", "rollback", "set", "limits", kT1}), "Rollback finished\n", "", 0);
  EXPECT_EQ(*consul_->Get("config/tesk/limits"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(nodeRequests(), 0u);
}

// A version whose document holds no server list to send is written, and the nodes are left as
// they are: the run says so and ends with status 3.
TEST_F(RollbackPushTest, AVersionWithoutServersIsWrittenButNotPushed) {
  // All three versions are valid JSON, so `set` accepts and writes them. The last one fails later,
  // when its servers are decoded for the push, because its port is a string. Contrast a version
  // with cut-off JSON, which is refused before anything is written.
  struct Case {
    const char* name;
    std::string version;
    std::string err;
  } cases[] = {
      {"no servers", R"({"try": 3})", "No servers in upstream web: nothing pushed\n"},
      {"empty servers", R"({"servers": []})", "No servers in upstream web: nothing pushed\n"},
      {"undecodable", R"({"servers": [{"port": "80"}]})",
       "Unable get upstream web: json: cannot unmarshal string into field port of type int64: "
       "nothing pushed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once per test, not per case, so Consul, the nodes and their addresses
    // are dropped by hand before start() makes new ones. The cache is emptied too, since the `set`
    // of the previous case left a version in it.
    consul_.reset();
    nodes_.clear();
    hosts_.clear();
    fs::remove_all(cacheRoot());
    start(1, c.version);
    EXPECT_RUN(kedo({"tesk", "rollback", "set", "upstreams/web", kT1}), "Rollback finished\n",
               c.err, 3);
    // Shows that the write took place although nothing was pushed; status 3 alone would not tell
    // the two apart.
    EXPECT_NE(*consul_->Get(kKey), kBroken);
    EXPECT_EQ(nodeRequests(), 0u);
  }
}

}  // namespace
}  // namespace kedo::e2e

namespace kedo::e2e {
namespace {

TEST_F(RollbackTest, SetTalksToConsulOverOneConnection) {
  consul_->Put("config/tesk/limits", "{\"a\":2}");
  addVersion("limits", kT1, "kedo first", "{\"a\": 1}", 1000);
  // The preview goes first because it writes nothing: the second run still finds the old document
  // to replace, and the check after the loop can pass only through that run.
  for (const char* preview : {"--preview", ""}) {
    SCOPED_TRACE(preview);
    std::vector<std::string> args = {"tesk", "rollback", "set", "limits", kT1};
    // The empty string stands for "no flag". Passed on as it is, it would be one more argument to
    // `set`.
    if (*preview != '\0')
      args.emplace_back(preview);
    // The counter runs on over the life of the server, so each run is measured as a difference.
    size_t before = consul_->AcceptedConnections();
    consul_->ClearRequests();
    EXPECT_EQ(kedo(args).status, 0);
    // At least two requests are needed for the next check to mean anything: a single request would
    // use a single connection even if none were ever reused.
    EXPECT_GE(consul_->Requests().size(), 2u);
    EXPECT_EQ(consul_->AcceptedConnections() - before, 1u);
  }
  EXPECT_EQ(*consul_->Get("config/tesk/limits"), "{\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace kedo::e2e
