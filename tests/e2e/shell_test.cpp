// End-to-end tests of completion (requests and a real Bash), the docs and the clean commands.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testsupport::RunResult;

// Checks the parts of kedo that serve the shell and the local disk: completion, generated
// documentation and removal of cached files. Completion is tested at two levels, first as direct
// `__complete` requests and then through the generated script inside a real Bash, where filtering
// by the typed word also shows. The documentation tests compare the set of written pages with an
// expected set and then look into single pages. The clean tests plant files below the cache base,
// run kedo and check which of them remain.
const char* const kTwoClusters =
    "current-cluster: a\nclusters:\n- name: a\n  address: 127.0.0.1:1\n  config-prefix: config\n"
    "- name: b\n  address: 127.0.0.1:2\n  config-prefix: config\n";

// Collects the names directly inside `dir`, without descending. Because the iterator gets an error
// code, a directory that cannot be opened gives an empty set instead of an exception, so a
// comparison with expected names fails normally.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.insert(e.path().filename().string());
  return out;
}

class ShellTest : public KedoTest {};

TEST_F(ShellTest, CompletionRequests) {
  writeConfig(kTwoClusters);
  struct Case {
    Args words;  // after "__complete"; the last one is the word being typed
    const char* out;
  } cases[] = {
      {{"config", "use-cluster", ""}, "a\nb\n:4\n"},
      {{"config", "use-cluster", "b"}, "a\nb\n:4\n"},  // the shell filters by the typed word
      {{"config", "use-cluster", "a", ""}, ":4\n"},
      {{"config", "remove-cluster", ""}, "a\nb\n:4\n"},
      {{"config", "remove-cluster", "a", ""}, ":4\n"},
      {{"config", "add-cluster", ""}, "offline\n:4\n"},
      {{"config", "add-cluster", "a", ""}, "localhost:8500\n:4\n"},
      {{"config", "add-cluster", "a", "b", ""}, "config_prefix\n:4\n"},
      {{"config", "add-cluster", "a", "b", "c", ""}, ":4\n"},
      // The files of a cluster complete as file names, its names as nothing.
      {{"config", "add-cluster", "a", "b", "--token-file", ""}, ":0\n"},
      {{"config", "add-cluster", "a", "b", "--ca-file", ""}, ":0\n"},
      {{"config", "add-cluster", "a", "b", "--namespace", ""}, ":4\n"},
      {{"config", "add-cluster", "a", "b", "--partition", ""}, ":4\n"},
      {{"config", "add-cluster", "a", "b", "--datacenter=d"}, ":4\n"},
      {{"config", "add-cluster", "--tok"},
       "--token-file\tfile that holds the cluster's ACL token (mode 0600)\n:4\n"},
      {{"config", "get-clusters", ""}, ":4\n"},
      {{"config", "current-cluster", ""}, ":4\n"},
      {{"clean", ""}, "version\ndist\n:4\n"},
      {{"clean", "dist", ""}, ":4\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n:4\n"},
      {{"completion", "bash", ""}, ":4\n"},
      {{"docs", ""}, ":4\n"},
      {{"tesk", "export", ""}, ":16\n"},  // directories only
      {{"orvane", "import", "x"}, ":16\n"},
      {{"tesk", "export", "out", ""}, ":4\n"},
      {{"tesk", "import", "out", ""}, ":4\n"},
  };
  for (const Case& c : cases) {
    Args args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = kedo(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ShellTest, CompletionRequestsSkipTheGate) {
  // The cluster names come from the file; the disabled record is never read.
  startCluster(R"({"enable": false})");
  RunResult r = kedo({"__complete", "config", "use-cluster", ""});
  EXPECT_EQ(r.out, "test\n:4\n");
  EXPECT_EQ(r.status, 0);
  // An empty log proves that completing cluster names does not contact Consul at all, so it works
  // whatever the record says.
  EXPECT_TRUE(consul_->Requests().empty());
}

// Option values complete from live values, never from file names: the nodes of the service for
// --service-host (from the global record, as the command finds them, else the catalogue) and
// the two formats for -o.
TEST_F(ShellTest, OptionValuesCompleteFromLiveValues) {
  startCluster(R"({"enable": false, "services": {"tesk": ["192.0.2.21", "192.0.2.20"],
                   "tesk-edge": ["192.0.2.20", "192.0.2.30"], "orvane": ["192.0.2.1"]}})");
  struct Case {
    Args words;  // after "__complete"; the last one is the word being typed
    const char* out;
  } cases[] = {
      {{"tesk", "upstream", "push", "web", "--service-host", ""},
       "192.0.2.20\n192.0.2.21\n192.0.2.30\n:4\n"},
      {{"tesk", "upstream", "add", "--service-host=192.0.2.2"},
       "--service-host=192.0.2.20\n--service-host=192.0.2.21\n--service-host=192.0.2.30\n:4\n"},
      {{"orvane", "upstream", "--service-host", ""}, "192.0.2.1\n:4\n"},
      {{"tesk", "ls", "-o", ""}, "table\njson\n:4\n"},
      {{"config", "get-clusters", "--output", "j"}, "json\n:4\n"},
      {{"--output=t"}, "--output=table\n:4\n"},
      {{"tesk", "upstream", "add", "web", "192.0.2.1:80", "-w", ""}, ":4\n"},
      {{"docs", "--doc-path", ""}, ":16\n"},  // directories only
  };
  for (const Case& c : cases) {
    Args args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = kedo(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }

  // Without instances in the record the nodes come from the catalogue.
  startCluster();
  // The nodes are registered in descending address order and under two service names, so the
  // expected result needs both the sorting and the joining.
  consul_->RegisterService({"n2", "10.0.0.2", "tesk", "", "", 9000, {}});
  consul_->RegisterService({"n1", "10.0.0.1", "tesk-edge", "", "", 9000, {}});
  EXPECT_RUN(kedo({"__complete", "tesk", "upstream", "get", "--service-host", ""}),
             "10.0.0.1\n10.0.0.2\n:4\n", "", 0);
  // A failed read offers nothing and says why.
  consul_->FailPath("/v1/kv/config/kedo", 500, "down");
  // The catalogue still holds both nodes, but a record that cannot be read does not lead to it:
  // the request fails, and even the closing number line is absent.
  RunResult failed = kedo({"__complete", "tesk", "upstream", "get", "--service-host", ""});
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Unable get global config: "), std::string::npos) << failed.err;
  EXPECT_EQ(failed.status, 1);
}

// Loads `kedo completion bash` into a real Bash and completes `line` (the cursor at its end).
class ShellBashTest : public KedoTest {
 protected:
  // Writes the script to the test directory, where complete() loads it. This happens before a test
  // body writes its configuration, so producing the script must work without one.
  void SetUp() override {
    RunResult script = kedo({"completion", "bash"});
    ASSERT_EQ(script.status, 0) << script.err;
    ASSERT_TRUE(dir_.WriteFile("kedo.bash", script.out));
  }

  // Runs the registered completion function by hand. For `kedo config use-cluster ` the line
  // splits into three words plus an empty one, so COMP_CWORD is 3 and the function receives kedo,
  // the empty word and use-cluster. Exit codes 3, 4 and 5 tell a script that does not load from a
  // missing function and a directory that cannot be entered.
  RunResult complete(const std::string& line) const {
    // KEDO_BIN must be set to the path of the program. Its directory goes first in PATH, so a
    // script calling kedo by name gets the program under test and not an installed one.
    const std::string binDir = fs::path(std::getenv("KEDO_BIN")).parent_path().string();
    // COMP_WORDS split like Bash does for this simple input: at blanks, a trailing blank opening
    // an empty word.
    const std::string driver =
        "source \"$1\" || exit 3\n"
        "cd \"$3\" || exit 5\n"
        "fn=$(complete -p kedo | sed -E 's/.*-F ([^ ]+).*/\\1/')\n"
        "[ -n \"$fn\" ] || exit 4\n"
        "COMP_LINE=$2\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "read -r -a COMP_WORDS <<<\"$COMP_LINE\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "\"$fn\" kedo \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // After -c and the driver, the word bash becomes $0; the script, the line and the working
    // directory follow as $1, $2 and $3. Passing the line as an argument spares it from quoting
    // inside the driver.
    return testsupport::RunProgram(
        "/bin/bash", {"-c", driver, "bash", dir_.Join("kedo.bash"), line, dir_.path()},
        env({{"PATH", binDir + ":/usr/bin:/bin"}}));
  }
};

TEST_F(ShellBashTest, CompletesCommandsAndClusterNames) {
  writeConfig(kTwoClusters);
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"kedo con", "config\n"},
      {"kedo config use-cluster ", "a\nb\n"},
      {"kedo config use-cluster b", "b\n"},
      {"kedo config remove-cluster ", "a\nb\n"},
      {"kedo clean v", "version\n"},
      {"kedo completion ", "bash\nzsh\nfish\npowershell\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = complete(c.line);
    // Unlike a direct `__complete` request, the typed word b leaves b alone, because filtering
    // happens on the Bash side.
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // The second argument completes to nothing, not to the file names of the working directory.
  RunResult none = complete("kedo config use-cluster a ");
  // An empty COMPREPLY still makes printf write one line end, so this output means no candidates.
  EXPECT_EQ(none.out, "\n");
  EXPECT_EQ(none.status, 0);
}

TEST_F(ShellBashTest, CompletesOptionValuesNeverFileNames) {
  startCluster(R"({"enable": true, "services": {"tesk": ["192.0.2.21", "192.0.2.20"]}})");
  // The driver runs in dir_, and this name starts with the typed 192.0.2.2. If completion fell
  // back to file names, it would show up among the candidates.
  ASSERT_TRUE(dir_.WriteFile("192.0.2.2-notes.txt", "a file whose name fits the typed word"));
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"kedo tesk upstream push web --service-host ", "192.0.2.20\n192.0.2.21\n"},
      {"kedo tesk upstream push web --service-host 192.0.2.2", "192.0.2.20\n192.0.2.21\n"},
      {"kedo tesk ls -o ", "table\njson\n"},
      {"kedo tesk ls -o j", "json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = complete(c.line);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
  }
}

// The folder of export and import completes to directory names only: one exception to the
// rule that kedo never completes file names.
TEST_F(ShellBashTest, FolderOfExportAndImportCompletesToDirectories) {
  writeConfig(kTwoClusters);
  ASSERT_TRUE(dir_.WriteFile("exports/tesk/limits.json", "{}"));
  ASSERT_TRUE(dir_.WriteFile("exported.txt", "a file whose name fits the typed word"));
  for (const char* line : {"kedo tesk export ex", "kedo orvane import ex"}) {
    SCOPED_TRACE(line);
    RunResult r = complete(line);
    EXPECT_EQ(r.out, "exports\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ShellTest, CompletionScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    RunResult r = kedo({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Every script asks kedo for the candidates at completion time.
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
  }
  // zsh's compinit recognises a completion file by the #compdef tag on its first line, so nothing
  // may precede it.
  EXPECT_EQ(kedo({"completion", "zsh"}).out.rfind("#compdef kedo\n", 0), 0u);
}

TEST_F(ShellTest, CompletionHelpExplainsLoading) {
  RunResult r = kedo({"completion", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("To load completions:\n", 0), 0u) << r.out;
  // The headings are matched together with the line ends around them, so each must fill a line of
  // its own; the commands may stand anywhere in the text.
  for (const char* part :
       {"\nBash:\n", "\nZsh:\n", "\nFish:\n", "\nPowershell:\n", "$ source <(kedo completion bash)",
        "autoload -U compinit", "compinit -i", "~/.config/fish/completions/kedo.fish",
        "PS> kedo completion powershell | Out-String | Invoke-Expression"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

TEST_F(ShellTest, DocsWritesOnePagePerCommand) {
  const std::string out = dir_.Join("out/ref");
  EXPECT_RUN(kedo({"docs", "--doc-path", out}), "", "", 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::set<std::string> want = {"kedo.md",
                                "kedo_clean.md",
                                "kedo_completion.md",
                                "kedo_config.md",
                                "kedo_config_add-cluster.md",
                                "kedo_config_current-cluster.md",
                                "kedo_config_get-clusters.md",
                                "kedo_config_import.md",
                                "kedo_config_remove-cluster.md",
                                "kedo_config_use-cluster.md",
                                "kedo_docs.md",
                                "kedo_update.md",
                                "kedo_orvane_block.md",
                                "kedo_orvane_block_get.md",
                                "kedo_orvane_block_ls.md",
                                "kedo_orvane_block_set.md"};
  for (const std::string s : {"orvane", "tesk"}) {
    for (const char* page : {"",
                             "_limit",
                             "_limit_bucket",
                             "_limit_bucket_get",
                             "_limit_bucket_set-multiplier",
                             "_limit_uri",
                             "_limit_uri_get",
                             "_limit_uri_set-multiplier",
                             "_ls",
                             "_rollback",
                             "_rollback_diff",
                             "_rollback_ls",
                             "_rollback_set",
                             "_upstream",
                             "_upstream_add",
                             "_get",
                             "_edit",
                             "_apply",
                             "_diff",
                             "_export",
                             "_import",
                             "_upstream_get",
                             "_upstream_ls",
                             "_upstream_pick",
                             "_upstream_push",
                             "_upstream_status",
                             "_watch"}) {
      want.insert("kedo_" + s + page + ".md");
    }
  }
  EXPECT_EQ(filesIn(out), want);

  const std::string footer = "###### Auto generated by kedo on ";
  for (const std::string& page : want) {
    SCOPED_TRACE(page);
    std::string text = readFile(out + "/" + page);
    EXPECT_EQ(text.find("help for help"), std::string::npos);
    if (page == "kedo.md") {
      EXPECT_EQ(text.find("Auto generated"), std::string::npos);
    } else {
      size_t at = text.find(footer);
      ASSERT_NE(at, std::string::npos);
      // The footer is the page's last line.
      EXPECT_EQ(text.find('\n', at), text.size() - 1);
    }
  }
  const std::string add = readFile(out + "/kedo_config_add-cluster.md");
  EXPECT_EQ(add.rfind("## kedo config add-cluster\n", 0), 0u) << add;
  EXPECT_NE(add.find("kedo config add-cluster [NAME] [address] [prefix] [flags]"),
            std::string::npos);
  EXPECT_NE(add.find("(kedo_config.md)"), std::string::npos);
  const std::string get = readFile(out + "/kedo_orvane_limit_uri_get.md");
  EXPECT_NE(get.find("$ kedo tesk limit bucket get pixbank PUT -v"), std::string::npos);

  // A second run overwrites what is there.
  std::ofstream(out + "/kedo_docs.md") << "stale";
  std::ofstream(out + "/kedo.md") << "stale";
  const std::string docsPage = readFile(out + "/kedo_config.md");
  EXPECT_RUN(kedo({"docs", "--doc-path", out}), "", "", 0);
  EXPECT_EQ(readFile(out + "/kedo_config.md"), docsPage);
  EXPECT_EQ(readFile(out + "/kedo_docs.md").rfind("## kedo docs\n", 0), 0u);
  EXPECT_EQ(readFile(out + "/kedo.md").rfind("## kedo\n", 0), 0u);
}

TEST_F(ShellTest, DocsManWritesOneManualPagePerMarkdownPage) {
  const std::string md = dir_.Join("md");
  const std::string man = dir_.Join("man/1");
  EXPECT_RUN(kedo({"docs", "--doc-path", md}), "", "", 0);
  // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023. Two hours further east
  // it is already the 15th, so the date expected below holds for UTC.
  EXPECT_RUN(kedo({"docs", "--man", "--doc-path", man}, {{"SOURCE_DATE_EPOCH", "1700000000"}}), "",
             "", 0);
  std::set<std::string> want;
  // Derives each manual name from a Markdown one: kedo_config_add-cluster.md becomes
  // kedo-config-add-cluster.md, loses its last three characters and ends as
  // kedo-config-add-cluster.1. The loop copies the name because elements of a set cannot be
  // changed.
  for (std::string page : filesIn(md)) {
    std::replace(page.begin(), page.end(), '_', '-');
    want.insert(page.substr(0, page.size() - 3) + ".1");
  }
  EXPECT_EQ(filesIn(man), want);
  // Two empty directories would also compare equal above; this asks for a page that must exist.
  EXPECT_TRUE(want.count("kedo-orvane-upstream-add.1"));

  // The date comes from SOURCE_DATE_EPOCH, the source names the running version.
  RunResult version = kedo({"--version"});
  // Keeps just the word after the prefix `kedo version `, cutting at the next blank, so the
  // expected header follows the running program and needs no edit at a release.
  std::string v = version.out.substr(std::string("kedo version ").size());
  v = v.substr(0, v.find(' '));
  const std::string top = readFile(man + "/kedo.1");
  EXPECT_EQ(top.rfind(".TH \"KEDO\" 1 \"2023\\-11\\-14\" \"kedo " + v + "\" \"kedo Manual\"\n", 0),
            0u)
      << top;
  const std::string add = readFile(man + "/kedo-config-add-cluster.1");
  // The leading line end puts each .SH request at the start of a line, where roff requires it. The
  // sections are searched independently, so their order is not checked.
  for (const char* section :
       {"\n.SH NAME\nkedo-config-add-cluster \\- ", "\n.SH SYNOPSIS\n", "\n.SH DESCRIPTION\n",
        "\n.SH OPTIONS\n", "\n.SH EXAMPLES\n", "\n.SH \"SEE ALSO\"\n\\fBkedo\\-config\\fR(1)\n"}) {
    EXPECT_NE(add.find(section), std::string::npos) << section << "\n" << add;
  }
}

// The text of the section `title` of a page: from its .SH line to the next one.
std::string manSection(const std::string& page, const std::string& title) {
  const std::string head = "\n.SH " + title + "\n";
  const size_t from = page.find(head);
  if (from == std::string::npos)
    return "";
  const size_t to = page.find("\n.SH ", from + head.size());
  return page.substr(from + head.size(), to == std::string::npos ? to : to - from - head.size());
}

// The variables of the README's environment table, in the order it lists them.
std::vector<std::string> readmeVariables() {
  const std::string readme = readFile(KEDO_README);
  const size_t from = readme.find("\n## Environment\n");
  const size_t to = readme.find("\n## ", from + 1);
  std::vector<std::string> out;
  std::istringstream table(readme.substr(from, to - from));
  for (std::string row; std::getline(table, row);) {
    if (!row.starts_with("| `"))
      continue;
    const std::string cell = row.substr(2, row.find(" |", 2) - 2);
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      out.push_back(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  return out;
}

// kedo(1) lists every exit status, the environment (the README's table and the platform's
// variables, nothing only the tests set), the files and the options --cluster and -o; the pages
// of the commands that can end 3 say when.
TEST_F(ShellTest, ManualPagesNameStatusesEnvironmentAndFiles) {
  const std::string man = dir_.Join("man");
  EXPECT_RUN(kedo({"docs", "--man", "--doc-path", man}), "", "", 0);
  const std::string top = readFile(man + "/kedo.1");

  const std::string options = manSection(top, "OPTIONS");
  EXPECT_NE(options.find(".TP\n\\fB\\-\\-cluster\\fR \\fIstring\\fR\ncluster for this command "
                         "instead of the current one\n"),
            std::string::npos)
      << options;
  EXPECT_NE(options.find(".TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIstring\\fR\noutput format: "
                         "table or json (default \"table\")\n"),
            std::string::npos)
      << options;

  const std::string status = manSection(top, "\"EXIT STATUS\"");
  size_t at = 0;
  for (const char* code : {"0", "1", "2", "3"}) {
    at = status.find(std::string(".TP\n") + code + "\n", at);
    EXPECT_NE(at, std::string::npos) << code << "\n" << status;
  }
  EXPECT_NE(status.find("\\fB<service> diff\\fR found differences"), std::string::npos) << status;
  EXPECT_NE(status.find("\\fBupstream status\\fR found a node"), std::string::npos) << status;

  const std::string environment = manSection(top, "ENVIRONMENT");
  std::vector<std::string> variables = readmeVariables();
  EXPECT_GE(variables.size(), 30u);
  for (const char* platform :
       {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PATH", "SOURCE_DATE_EPOCH"})
    variables.push_back(platform);
  for (std::string name : variables) {
    SCOPED_TRACE(name);
    std::string shown;
    for (char c : name)
      shown += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(environment.find("\\fB" + shown + "\\fR"), std::string::npos) << environment;
  }
  for (const char* testOnly : {"KEDO_TEST", "KEDO_BIN", "KEDO_DMP", "KEDO_COMMIT"})
    EXPECT_EQ(environment.find(testOnly), std::string::npos) << testOnly;

  const std::string files = manSection(top, "FILES");
  for (const char* path :
       {"\\fB<config dir>/kedo/config.yaml\\fR\n", "\\fB<config dir>/kedo/config.yaml.lock\\fR\n",
        "\\fB<cache dir>/kedo/cache/<cluster>/<service>/<document>[/<upstream>]/"
        "<local time>\\fR\n",
        "\\fB<cache dir>/kedo/dist/.update.lock\\fR\n"})
    EXPECT_NE(files.find(path), std::string::npos) << path << "\n" << files;

  // Status 3 on the pages of the commands that push after a write, and on no other page.
  const std::set<std::string> withThree = {"kedo-orvane-upstream-add.1",
                                           "kedo-orvane-upstream-pick.1",
                                           "kedo-orvane-upstream-push.1",
                                           "kedo-orvane-upstream-status.1",
                                           "kedo-orvane-edit.1",
                                           "kedo-orvane-apply.1",
                                           "kedo-orvane-import.1",
                                           "kedo-orvane-rollback-set.1",
                                           "kedo-tesk-upstream-add.1",
                                           "kedo-tesk-upstream-pick.1",
                                           "kedo-tesk-upstream-push.1",
                                           "kedo-tesk-upstream-status.1",
                                           "kedo-tesk-edit.1",
                                           "kedo-tesk-apply.1",
                                           "kedo-tesk-import.1",
                                           "kedo-tesk-rollback-set.1",
                                           "kedo.1"};
  for (const std::string& name : filesIn(man)) {
    SCOPED_TRACE(name);
    const std::string page = readFile(man + "/" + name);
    const std::string pageStatus = manSection(page, "\"EXIT STATUS\"");
    EXPECT_NE(pageStatus.find(".TP\n0\n"), std::string::npos) << pageStatus;
    EXPECT_NE(pageStatus.find(".TP\n1\n"), std::string::npos) << pageStatus;
    EXPECT_EQ(pageStatus.find(".TP\n3\n") != std::string::npos, withThree.count(name) == 1)
        << pageStatus;
    // Status 2 on kedo(1), the pages of the diff of a whole document and of upstream status.
    const bool withTwo = name == "kedo.1" || name == "kedo-orvane-diff.1" ||
                         name == "kedo-tesk-diff.1" || name.ends_with("-upstream-status.1");
    EXPECT_EQ(pageStatus.find(".TP\n2\n") != std::string::npos, withTwo) << pageStatus;
    if (name != "kedo.1") {
      EXPECT_EQ(page.find("\n.SH ENVIRONMENT\n"), std::string::npos);
      EXPECT_EQ(page.find("\\-\\-cluster\\fR \\fIstring"), std::string::npos);
    }
  }
  EXPECT_NE(manSection(readFile(man + "/kedo-tesk-upstream-push.1"), "\"EXIT STATUS\"")
                .find("The push FAILED on some nodes; with \\fB\\-\\-out\\-of\\-sync\\fR also a "
                      "node whose list could not be read and compared. Standard error names each "
                      "failed node with its reason and the command that sends the list again, "
                      "\\fBkedo tesk upstream push <upstream>\\fR."),
            std::string::npos);
}

TEST_F(ShellTest, DocsPathThatCannotBeADirectory) {
  // A regular file stands where a parent directory would be needed, so blocker/ref cannot be
  // created. The last check makes sure that the file was not replaced to make room.
  ASSERT_TRUE(dir_.WriteFile("blocker", "keep"));
  RunResult r = kedo({"docs", "--doc-path", dir_.Join("blocker/ref")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Generate docs failed: ", 0), 0u) << r.err;
  EXPECT_EQ(readFile(dir_.Join("blocker")), "keep");
}

// Plants version files and download files in the cache so that the effect of a clean run can be
// read from the disk. Saved versions live under cacheRoot() and downloads under distDir(), two
// neighbouring directories, which lets a test check that clearing one spares the other.
class ShellCleanTest : public KedoTest {
 protected:
  // The preview test multiplies the size of this text, 54 bytes, so the content may change without
  // touching the expected totals there.
  static constexpr std::string_view kVersionText =
      "kedo tesk limit bucket set-multiplier default GET 2\n{}";

  // For "test" and "upstreams/web" the file is
  // cache/kedo/cache/test/tesk/upstreams/web/2026-01-02_03-04-05. The time stamp is fixed, so a
  // second call with the same arguments adds no further version. A failed ASSERT_TRUE leaves this
  // helper but not the test that called it.
  void addVersion(const std::string& cluster, const std::string& name) {
    ASSERT_TRUE(
        dir_.WriteFile("cache/kedo/cache/" + cluster + "/tesk/" + name + "/2026-01-02_03-04-05",
                       std::string(kVersionText)));
  }
  std::string distDir() const { return cacheBase() + "/kedo/dist"; }
};

TEST_F(ShellCleanTest, VersionRemovesEveryCluster) {
  startCluster();
  addVersion("test", "limits");
  addVersion("test", "upstreams/web");
  addVersion("other", "limits");
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/checksums.txt", "x"));
  RunResult before = kedo({"tesk", "rollback", "ls"});
  ASSERT_EQ(before.status, 0);
  ASSERT_NE(before.out.find("limits"), std::string::npos);

  // Standard error says what went: three versions of two clusters.
  EXPECT_RUN(kedo({"clean", "version"}), "",
             "Removed " + cacheRoot() + ": 3 files, " + std::to_string(3 * kVersionText.size()) +
                 " bytes\n",
             0);
  EXPECT_FALSE(fs::exists(cacheRoot()));
  EXPECT_TRUE(fs::exists(distDir() + "/checksums.txt"));
  EXPECT_RUN(kedo({"tesk", "rollback", "ls"}), "Not Found Rollback Versions\n", "", 0);
  // Again, with nothing left to remove.
  EXPECT_RUN(kedo({"clean", "version"}), "", "Removed " + cacheRoot() + ": 0 files, 0 bytes\n", 0);
}

TEST_F(ShellCleanTest, Dist) {
  addVersion("test", "limits");
  // A fresh cache base: no download directory before the run.
  const std::string none = "Removed " + distDir() + ": 0 files, 0 bytes\n";
  EXPECT_RUN(kedo({"clean", "dist"}), "", none, 0);
  EXPECT_FALSE(fs::exists(distDir()));

  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/kedo_0.0.5/kedo", "binary"));
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/checksums.txt", "x"));
  ASSERT_EQ(::symlink("kedo_0.0.5/kedo", (distDir() + "/latest").c_str()), 0);
  // Two files and a link of 15 bytes: 6 + 1 + 15.
  EXPECT_RUN(kedo({"clean", "dist"}), "", "Removed " + distDir() + ": 3 files, 22 bytes\n", 0);
  EXPECT_FALSE(fs::exists(distDir()));
  EXPECT_TRUE(fs::exists(cacheRoot() + "/test/tesk/limits/2026-01-02_03-04-05"));
}

// Every run makes the download directory with its parents, except `clean dist`, which leaves
// the same as making it and removing it again: the parents, without the directory.
TEST_F(ShellCleanTest, StartMakesTheDownloadDirectory) {
  for (const Args& args : {Args{"--version"}, Args{"completion", "bash"}, Args{"clean", "version"},
                           Args{"clean", "dist", "--help"}, Args{"clean", "dist", "-p"}}) {
    SCOPED_TRACE(args.back());
    fs::remove_all(cacheBase());
    EXPECT_EQ(kedo(args).status, 0);
    EXPECT_TRUE(fs::is_directory(distDir()));
  }
  // A failed run and a preview from the environment remove nothing, so the directory is made.
  fs::remove_all(cacheBase());
  EXPECT_EQ(kedo({"clean", "Dist"}).status, 1);
  EXPECT_TRUE(fs::is_directory(distDir()));
  fs::remove_all(cacheBase());
  EXPECT_EQ(kedo({"clean", "dist"}, {{"KEDO_PREVIEW", "true"}}).status, 0);
  EXPECT_TRUE(fs::is_directory(distDir()));
  for (const Args& args : {Args{"clean", "dist"}, Args{"clean", "--verbose", "dist"}}) {
    SCOPED_TRACE(args[1]);
    fs::remove_all(cacheBase());
    EXPECT_RUN(kedo(args), "", "Removed " + distDir() + ": 0 files, 0 bytes\n", 0);
    EXPECT_TRUE(fs::is_directory(cacheBase() + "/kedo"));
    EXPECT_FALSE(fs::exists(distDir()));
  }
}

// Any other word is a usage error that names it and the valid ones; words are case-sensitive.
TEST_F(ShellCleanTest, OtherWordsAreUsageErrors) {
  addVersion("test", "limits");
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/checksums.txt", "x"));
  // The empty string is a given argument, not a missing one, and is rejected like the other words.
  for (const std::string what : {"cache", "Version", "all", ""}) {
    SCOPED_TRACE(what);
    RunResult r = kedo({"clean", what});
    const std::string message = "invalid argument \"" + what +
                                "\" for \"kedo clean\"; valid arguments: \"version\", \"dist\"";
    // The message is expected twice: plain on standard output, and on standard error after `Error:
    // ` with the usage text below it.
    EXPECT_EQ(r.out, message + "\n");
    EXPECT_EQ(
        r.err.rfind("Error: " + message + "\nUsage:\n  kedo clean [version|dist] [flags]\n", 0), 0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
    // A rejected word must leave both directories as they were, even when it resembles a valid
    // one, as Version does.
    EXPECT_TRUE(fs::exists(cacheRoot() + "/test/tesk/limits/2026-01-02_03-04-05"));
    EXPECT_TRUE(fs::exists(distDir() + "/checksums.txt"));
  }
}

// Under --preview nothing is removed: the directory that would go is listed with its files and
// bytes, the preview option coming from the command line or the environment.
TEST_F(ShellCleanTest, PreviewListsAndRemovesNothing) {
  addVersion("test", "limits");
  addVersion("test", "upstreams/web");
  addVersion("other", "limits");
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/kedo_0.0.5/kedo", "binary"));
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/dist/checksums.txt", "x"));
  const std::string versions = "Would remove " + cacheRoot() + ": 3 files, " +
                               std::to_string(3 * kVersionText.size()) + " bytes\n";
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{"clean", "version", "--preview"}, {}, versions},
      {{"-p", "clean", "version"}, {}, versions},
      {{"clean", "version"}, {{"KEDO_PREVIEW", "1"}}, versions},
      {{"clean", "dist", "-p"}, {}, "Would remove " + distDir() + ": 2 files, 7 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_RUN(kedo(c.args, c.env), c.out, "Preview: nothing was written.\n", 0);
    EXPECT_TRUE(fs::exists(cacheRoot() + "/test/tesk/limits/2026-01-02_03-04-05"));
    EXPECT_TRUE(fs::exists(cacheRoot() + "/test/tesk/upstreams/web/2026-01-02_03-04-05"));
    EXPECT_TRUE(fs::exists(cacheRoot() + "/other/tesk/limits/2026-01-02_03-04-05"));
    EXPECT_TRUE(fs::exists(distDir() + "/kedo_0.0.5/kedo"));
  }
  // --preview=false removes as usual; the next run finds the empty root that start-up makes.
  EXPECT_RUN(kedo({"clean", "version", "--preview=false"}, {{"KEDO_PREVIEW", "1"}}), "",
             "Removed " + cacheRoot() + ": 3 files, " + std::to_string(3 * kVersionText.size()) +
                 " bytes\n",
             0);
  EXPECT_FALSE(fs::exists(cacheRoot()));
  EXPECT_RUN(kedo({"clean", "version", "-p"}),
             "Would remove " + cacheRoot() + ": 0 files, 0 bytes\n",
             "Preview: nothing was written.\n", 0);
}

}  // namespace
}  // namespace kedo::e2e
