// End-to-end tests of start-up: the version line, help, framework errors, global options and a
// broken cluster file.
#include <regex>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

using Args = std::vector<std::string>;

// Expected stderr of a command that needs a cluster when none is configured. The tests compare it
// whole, together with an empty stdout and status 1.
const char* const kAddClusterFirst =
    "Please add cluster first.\nTry:\n   kedo config add-cluster [Name](e.g. offline) "
    "[address](e.g. localhost:8500)\n";

// Tail shared by several expected texts. It ends after one newline, so a caller whose text goes
// on, or closes with a blank line, adds that "\n" itself.
const char* const kGlobalFlags =
    "Global Flags:\n"
    "  -a, --all-diff   all diff\n"
    "  -p, --preview    preview change\n"
    "  -v, --verbose    verbose\n";

// The root lists the global options inside its own "Flags:" block, mixed with --help and
// --version, so this text cannot be built from kGlobalFlags.
const char* const kRootHelp =
    "Storage Command Line utility for cluster management\n"
    "\n"
    "Usage:\n"
    "  kedo [command]\n"
    "\n"
    "Available Commands:\n"
    "  clean        Clean Cache\n"
    "  completion   Generate completion script for bash, zsh, fish or powershell\n"
    "  config       Handle configuration\n"
    "  docs         gen docs\n"
    "  help         Help about any command\n"
    "  orvane       Handle orvane config\n"
    "  tesk         Handle tesk config\n"
    "  update       update self\n"
    "\n"
    "Flags:\n"
    "  -a, --all-diff   all diff\n"
    "  -h, --help       help for kedo\n"
    "  -p, --preview    preview change\n"
    "  -v, --verbose    verbose\n"
    "      --version    version for kedo\n"
    "\n"
    "Use \"kedo [command] --help\" for more information about a command.\n";

std::string teskHelp() {
  return std::string(
             "Handle tesk config\n"
             "\n"
             "Usage:\n"
             "  kedo tesk [command]\n"
             "\n"
             "Available Commands:\n"
             "  apply      Write a whole document from a file or another cluster\n"
             "  diff       Compare a stored document with a file or another cluster\n"
             "  edit       Edit a whole document in your editor\n"
             "  export     Write every document of the service into a folder\n"
             "  get        Print a stored document exactly as stored\n"
             "  import     Write the documents of a folder in one transaction\n"
             "  limit      Limit reqs on service\n"
             "  ls         Displays the service info\n"
             "  rollback   rollback config\n"
             "  upstream   Handle upstream config\n"
             "  watch      Print each change of a document as it happens\n"
             "\n"
             "Flags:\n"
             "  -h, --help   help for tesk\n"
             "\n") +
         kGlobalFlags +
         "\n"
         "Use \"kedo tesk [command] --help\" for more information about a command.\n";
}

class StartupTest : public KedoTest {};

// The case without a file has to come first: once writeConfig has run, a cluster file exists for
// the rest of the test.
TEST_F(StartupTest, VersionLineNeedsNoReadableClusterFile) {
  // The hexadecimal part may be empty, because of the `*`. The last field is one word without
  // blanks.
  const std::regex line(
      R"(kedo version 0\.0\.4 \([0-9a-f]*\), runtime:[a-z0-9]+/[a-z0-9_]+ [^ \n]+\n)");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no cluster file
  } cases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"not YAML", "clusters: [\n"},
      {"wrong shape", "- a\n- b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer and "" are different cases: the first writes nothing, the second creates an
    // empty file.
    if (c.file)
      writeConfig(c.file);
    testsupport::RunResult r = kedo({"--version"});
    // regex_match must cover the whole of stdout, so an extra line before or after the version
    // line fails the test.
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(StartupTest, RootHelpWithoutArguments) {
  EXPECT_RUN(kedo({}), kRootHelp, "", 0);
  EXPECT_RUN(kedo({"--help"}), kRootHelp, "", 0);
}

// An unknown command is reported twice: the bare message on stdout, and on stderr the same message
// after "Error: " with a hint on getting help. The status is 1.
TEST_F(StartupTest, UnknownRootCommand) {
  EXPECT_RUN(kedo({"foo"}), "unknown command \"foo\" for \"kedo\"\n",
             "Error: unknown command \"foo\" for \"kedo\"\nRun 'kedo --help' for usage.\n", 1);
  // A slip near a command's name is answered with that name.
  const std::string confg =
      "unknown command \"confg\" for \"kedo\"\n\nDid you mean this?\n\tconfig\n";
  // With a suggestion the message already ends in a newline, so the added one shows as a blank
  // line in both streams. The word after the misspelt one does not change the answer.
  EXPECT_RUN(kedo({"confg", "get-clusters"}), confg + "\n",
             "Error: " + confg + "\nRun 'kedo --help' for usage.\n", 1);
}

TEST_F(StartupTest, GroupAloneShowsItsHelp) {
  EXPECT_RUN(kedo({"tesk"}), teskHelp(), "", 0);
  // A global option ahead of the group word does not count as a command, so the group still prints
  // its help.
  EXPECT_RUN(kedo({"-v", "tesk"}), teskHelp(), "", 0);
}

// Below the root, a word that names no sub-command fails the way one at the root does: nothing
// is read or written, and a script sees status 1 instead of a help text that ends with 0.
TEST_F(StartupTest, UnknownWordBelowRootIsAUsageError) {
  testsupport::ConsulServer& consul = startCluster();
  // Read after startCluster, so the comparison at the end covers just what the runs below did to
  // the file.
  const std::string clusterFile = readFile(configFile());
  // The suggested words lie within two single-letter edits of the typed one: "sett" to "get" takes
  // a replacement and a removal, "ad" to "ls" two replacements. They are listed alphabetically,
  // not by nearness, so "get" precedes the closer "set". A message with suggestions ends in its
  // own newline; one without does not.
  struct Case {
    Args args;
    std::string message;
    std::string group;
  } cases[] = {
      {{"orvane", "upstream", "rm", "web", "192.0.2.10:5100"},
       "unknown command \"rm\" for \"kedo orvane upstream\"\n\nDid you mean this?\n\tls\n",
       "kedo orvane upstream"},
      {{"orvane", "block", "sett", "single", "ruv_a", "100"},
       "unknown command \"sett\" for \"kedo orvane block\"\n\nDid you mean this?\n\tget\n\tset\n",
       "kedo orvane block"},
      {{"config", "use-clster", "dev"},
       "unknown command \"use-clster\" for \"kedo config\"\n\nDid you mean this?\n\tuse-cluster\n",
       "kedo config"},
      {{"orvane", "--preview", "upstream", "--service-host", "h", "ad", "web", "192.0.2.1:80"},
       "unknown command \"ad\" for \"kedo orvane upstream\"\n\nDid you mean this?\n\tadd\n\tls\n",
       "kedo orvane upstream"},
      // `block` exists only under orvane.
      {{"tesk", "block", "ls"}, "unknown command \"block\" for \"kedo tesk\"", "kedo tesk"},
      {{"tesk", "foo"}, "unknown command \"foo\" for \"kedo tesk\"", "kedo tesk"},
  };
  // One case puts options between the command words. The parser has to take "h" as the value of
  // --service-host, or it would name "h" instead of "ad" as the unknown word.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_RUN(kedo(c.args), c.message + "\n",
               "Error: " + c.message + "\nRun '" + c.group + " --help' for usage.\n", 1);
  }
  // An empty request log shows that the bad word was refused before the cluster was contacted.
  EXPECT_TRUE(consul.Requests().empty());
  EXPECT_EQ(readFile(configFile()), clusterFile);
}

TEST_F(StartupTest, FrameworkRejectsArgumentsAndOptions) {
  struct Case {
    Args args;
    const char* message;
    const char* usage;  // the usage line printed after the "Error:" line
  } cases[] = {
      {{"config", "current-cluster", "extra"},
       "unknown command \"extra\" for \"kedo config current-cluster\"",
       "  kedo config current-cluster [flags]"},
      {{"config", "add-cluster", "a"},
       "accepts between 2 and 3 arg(s), received 1",
       "  kedo config add-cluster [NAME] [address] [prefix] [flags]"},
      {{"config", "add-cluster", "a", "b", "c", "d"},
       "accepts between 2 and 3 arg(s), received 4",
       "  kedo config add-cluster [NAME] [address] [prefix] [flags]"},
      {{"config", "use-cluster"},
       "accepts 1 arg(s), received 0",
       "  kedo config use-cluster [NAME] [flags]"},
      {{"completion"}, "accepts 1 arg(s), received 0", "  kedo completion [SHELL]"},
      {{"completion", "a", "b"}, "accepts 1 arg(s), received 2", "  kedo completion [SHELL]"},
      {{"tesk", "ls", "x"}, "accepts 0 arg(s), received 1", "  kedo tesk ls"},
      {{"orvane", "upstream", "pick", "u", "192.0.2.10:5100", "-w", "3"},
       "unknown shorthand flag: 'w' in -w",
       "  kedo orvane upstream pick [Upstream] [Address] [flags]"},
      {{"config", "get-clusters", "--nope"},
       "unknown flag: --nope",
       "  kedo config get-clusters [flags]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::RunResult r = kedo(c.args);
    EXPECT_EQ(r.out, std::string(c.message) + "\n");
    EXPECT_TRUE(
        r.err.starts_with(std::string("Error: ") + c.message + "\nUsage:\n" + c.usage + "\n"))
        << r.err;
    EXPECT_TRUE(r.err.size() >= 2 && r.err.substr(r.err.size() - 2) == "\n\n") << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

// Spells out the complete usage text for one command, where the test above looks at its beginning
// and its end. The "\n" after kGlobalFlags makes the closing blank line.
TEST_F(StartupTest, CompletionUsageTextAfterError) {
  EXPECT_RUN(kedo({"completion"}), "accepts 1 arg(s), received 0\n",
             std::string("Error: accepts 1 arg(s), received 0\n"
                         "Usage:\n"
                         "  kedo completion [SHELL]\n"
                         "\n"
                         "Flags:\n"
                         "  -h, --help   help for completion\n"
                         "\n") +
                 kGlobalFlags + "\n",
             1);
}

// Any other shell, or a shell name in another case, is a usage error naming the four shells: an
// empty script that ends 0 would let a set-up script believe completion is installed.
TEST_F(StartupTest, CompletionRefusesUnknownShells) {
  for (const std::string shell : {"foo", "tcsh", "Bash", "BASH", "ZSH", ""}) {
    SCOPED_TRACE(shell);
    const std::string message = "invalid argument \"" + shell +
                                "\" for \"kedo completion\"; valid arguments: \"bash\", "
                                "\"zsh\", \"fish\", \"powershell\"";
    EXPECT_RUN(kedo({"completion", shell}), message + "\n",
               "Error: " + message +
                   "\nUsage:\n"
                   "  kedo completion [SHELL]\n"
                   "\n"
                   "Flags:\n"
                   "  -h, --help   help for completion\n"
                   "\n" +
                   kGlobalFlags + "\n",
               1);
  }
}

TEST_F(StartupTest, LimitUriGetHelpShowsBucketExamples) {
  const std::string help = std::string(
                               "Displays url limit value by bucket\n"
                               "\n"
                               "Usage:\n"
                               "  kedo orvane limit uri get [Bucket] [Method]\n"
                               "\n"
                               "Examples:\n"
                               "$ kedo tesk limit bucket get default\n"
                               "$ kedo tesk limit bucket get default GET\n"
                               "$ kedo tesk limit bucket get pixbank -p\n"
                               "$ kedo tesk limit bucket get pixbank PUT -v\n"
                               "\n"
                               "Flags:\n"
                               "  -h, --help   help for get\n"
                               "\n") +
                           kGlobalFlags;
  // This command has no sub-commands, so its help ends with the global flags and lacks the "Use
  // ..." line that closes teskHelp().
  EXPECT_RUN(kedo({"orvane", "limit", "uri", "get", "--help"}), help, "", 0);
}

TEST_F(StartupTest, UpstreamAddTakesWeightShorthand) {
  // The options parse; the run then stops at the gate because no cluster is configured.
  for (const Args& args : {Args{"orvane", "upstream", "add", "u", "192.0.2.10:5100", "-w", "3"},
                           Args{"tesk", "upstream", "add", "u", "192.0.2.10:5100", "--weight=3",
                                "--max-fails", "2", "--fail-timeout=9"}}) {
    SCOPED_TRACE(args[0]);
    // Getting the cluster message instead of an "unknown shorthand flag" error proves that the
    // options were accepted. Both the detached form "-w 3" and the attached form "--weight=3" are
    // covered.
    EXPECT_RUN(kedo(args), "", kAddClusterFirst, 1);
  }
}

TEST_F(StartupTest, GlobalOptionsBeforeAndAfterCommandWords) {
  // Two clusters in a known order; get-clusters prints their names in that order whatever global
  // options surround it.
  writeConfig(
      "current-cluster: a\nclusters:\n- name: a\n  address: 127.0.0.1:1\n"
      "  config-prefix: config\n- name: b\n  address: 127.0.0.1:2\n"
      "  config-prefix: config\n");
  // Covers options before, between and after the command words, short options bundled in one word,
  // and booleans with an explicit value.
  for (const Args& args : {
           Args{"--preview", "config", "get-clusters"},
           Args{"config", "get-clusters", "--preview"},
           Args{"-pv", "config", "get-clusters"},
           Args{"config", "-a", "get-clusters"},
           Args{"config", "get-clusters", "-pva"},
           Args{"--preview=false", "config", "get-clusters"},
           Args{"config", "get-clusters", "--verbose=true", "--all-diff"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_RUN(kedo(args), "a\nb\n", "", 0);
  }
}

TEST_F(StartupTest, NoClusterFileRunsUngatedCommandsOnly) {
  testsupport::RunResult bash = kedo({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_NE(bash.out, "");
  EXPECT_EQ(bash.err, "");
  // The docs directory has not been created by the test, so the check for kedo.md also shows that
  // the command makes it.
  EXPECT_RUN(kedo({"docs", "--doc-path", dir_.Join("docs")}), "", "", 0);
  EXPECT_TRUE(std::ifstream(dir_.Join("docs/kedo.md")).good());
  // These commands need a cluster and stop with the same message. Among them is config
  // current-cluster, although its neighbour get-clusters is not in this list.
  for (const Args& args :
       {Args{"orvane", "ls"}, Args{"tesk", "upstream", "ls"}, Args{"config", "current-cluster"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_RUN(kedo(args), "", kAddClusterFirst, 1);
  }
  // Nothing of this writes a cluster file.
  EXPECT_FALSE(std::ifstream(configFile()).good());
}

TEST_F(StartupTest, BrokenClusterFileStopsRunnableCommands) {
  struct Case {
    const char* name;
    const char* file;
    const char* message;  // exact stderr when set; otherwise only the prefix is checked
  } cases[] = {
      {"empty", "", "Invalid config: EOF\n"},
      {"only a comment", "# nothing here\n", "Invalid config: EOF\n"},
      {"not YAML", "current-cluster: [\n", nullptr},
      {"a list", "- a\n- b\n", nullptr},
      {"clusters not a list", "clusters: 5\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.file);
    for (const Args& args :
         {Args{"docs", "--doc-path", dir_.Join("docs")}, Args{"completion", "bash"},
          Args{"config", "get-clusters"}, Args{"config", "import", "/nonexistent"},
          Args{"orvane", "ls"}, Args{"clean", "version"}, Args{"update"},
          // The framework's own help and completion-request commands read it too.
          Args{"help", "config"}, Args{"__complete", "config", "use-cluster", ""}}) {
      SCOPED_TRACE(args[0]);
      testsupport::RunResult r = kedo(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      if (c.message) {
        EXPECT_EQ(r.err, c.message);
      } else {
        EXPECT_TRUE(r.err.starts_with("Invalid config: ")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      }
    }
    // Help, groups and the version line never read the file.
    EXPECT_RUN(kedo({}), kRootHelp, "", 0);
    EXPECT_RUN(kedo({"tesk"}), teskHelp(), "", 0);
    for (const Args& args : {Args{"--version"}, Args{"config"}, Args{"config", "--help"},
                             Args{"orvane", "ls", "--help"}}) {
      SCOPED_TRACE(args[0]);
      testsupport::RunResult r = kedo(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(std::ifstream(dir_.Join("docs/kedo.md")).good());
}

TEST_F(StartupTest, ConfigurationPathThroughARegularFile) {
  // <KEDO_CONFIG>/kedo cannot be a directory: reading the cluster file fails at start-up and
  // the file in the way keeps its content.
  ASSERT_TRUE(dir_.WriteFile("blocker", "keep me\n"));
  // A regular file used as the configuration directory, so that looking up anything below it fails
  // with "not a directory".
  const std::string base = dir_.Join("blocker");
  for (const Args& args :
       {Args{"config", "add-cluster", "a", "127.0.0.1:1"}, Args{"config", "get-clusters"},
        Args{"config", "import", dir_.Join("blocker")}}) {
    // The first word is "config" in each case, so the second one identifies the run.
    SCOPED_TRACE(args[1]);
    EXPECT_RUN(kedo(args, {{"KEDO_CONFIG", base}}), "",
               "Invalid config: open " + base + "/kedo/config.yaml: not a directory\n", 1);
  }
  EXPECT_EQ(readFile(base), "keep me\n");
}

}  // namespace
}  // namespace kedo::e2e
