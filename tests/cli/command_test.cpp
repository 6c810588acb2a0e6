// Command lookup, option parsing, the order of a run, help texts and framework errors.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/sprintf.h"
#include "cli/demo_tree.h"

namespace kedo::cli {
namespace {

// Runs the demo command tree with both output streams captured in strings. Options, hooks and
// actions leave their traces in st_, which the tests then compare.
class CommandTest : public testing::Test {
 protected:
  // Tests with a table also call this themselves, to get a fresh tree and empty buffers for each
  // row. It does not reset st_, so they assign a new State first; otherwise the log of the row
  // before would remain.
  void SetUp() override {
    root_ = demo::NewTree(st_);
    out_.str("");
    err_.str("");
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  Error run(const Args& args) { return root_->Execute(args); }

  // The command at `path` below the root.
  Command* at(const Args& path) {
    // An empty path gives the root. The result of FindChild is used unchecked, so each word has to
    // name an existing command.
    Command* c = root_.get();
    for (const std::string& word : path)
      c = c->FindChild(word);
    return c;
  }

  // Declared before root_ and therefore destroyed after it, since the tree writes to this object.
  demo::State st_;
  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(CommandTest, ParsesOptionFormsAndFindsCommands) {
  // Option values after the run, as "weight maxFails preview verbose allDiff host".
  auto values = [this] {
    // One line for all option variables, so each row also shows that the options it does not name
    // kept their defaults, such as 1 for the weight and 6 for the maximum of fails.
    return Sprintf("%d %d %t %t %t %q", st_.weight, st_.maxFails, st_.preview, st_.verbose,
                   st_.allDiff, st_.serviceHost);
  };
  // An action logs its command path and, in brackets, the arguments left over once the options are
  // taken out.
  const std::string add = "run:demo tesk upstream add [u a]";
  const std::string use = "run:demo config use-cluster [x]";
  // A boolean option takes a value only after "=", so in "-pv config" the next word is still a
  // command. In "-pw 7" the p is a boolean and the w, last in the bundle, takes the next word.
  struct Case {
    const char* name;
    // An option that needs a value takes the next word whatever it looks like: "-4" is a weight,
    // and in "--service-host add add" the first "add" is the host and the second the command.
    Args args;
    std::string ran;
    // When an option is given twice the last one counts: "-a --all-diff=false" ends as false.
    std::string values;
  } cases[] = {
      {"short separate",
       {"tesk", "upstream", "add", "u", "a", "-w", "3"},
       add,
       R"(3 6 false false false "")"},
      {"short attached",
       {"tesk", "upstream", "add", "-w3", "u", "a"},
       add,
       R"(3 6 false false false "")"},
      {"short equals",
       {"tesk", "upstream", "add", "-w=3", "u", "a"},
       add,
       R"(3 6 false false false "")"},
      {"long separate",
       {"tesk", "upstream", "add", "--weight", "-4", "u", "a"},
       add,
       R"(-4 6 false false false "")"},
      {"long equals",
       {"tesk", "upstream", "add", "u", "--weight=10", "a"},
       add,
       R"(10 6 false false false "")"},
      {"bundled booleans first",
       {"-pv", "config", "use-cluster", "x"},
       use,
       R"(1 6 true true false "")"},
      {"global after words",
       {"config", "use-cluster", "x", "--preview", "-a"},
       use,
       R"(1 6 true false true "")"},
      {"global between words",
       {"config", "--verbose", "use-cluster", "x"},
       use,
       R"(1 6 false true false "")"},
      {"bool explicit false",
       {"-a", "--all-diff=false", "-p=false", "config", "use-cluster", "x"},
       use,
       R"(1 6 false false false "")"},
      {"bool explicit true",
       {"--preview=true", "config", "use-cluster", "x"},
       use,
       R"(1 6 true false false "")"},
      {"bundle ending in value",
       {"tesk", "upstream", "add", "-pw", "7", "u", "a"},
       add,
       R"(7 6 true false false "")"},
      {"persistent value before word",
       {"tesk", "upstream", "--service-host", "add", "add", "u", "a"},
       add,
       R"(1 6 false false false "add")"},
      {"persistent of group on leaf",
       {"tesk", "upstream", "pick", "u", "a", "--service-host=h1"},
       "run:demo tesk upstream pick [u a]",
       R"(1 6 false false false "h1")"},
      {"double dash ends options",
       {"tesk", "upstream", "add", "--", "-w", "a"},
       "run:demo tesk upstream add [-w a]",
       R"(1 6 false false false "")"},
      {"lone dash is an argument",
       {"config", "use-cluster", "-"},
       "run:demo config use-cluster [-]",
       R"(1 6 false false false "")"},
      {"empty string value",
       {"tesk", "upstream", "add", "--service-host=", "u", "a", "--max-fails", "0"},
       add,
       R"(1 0 false false false "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = demo::State{};
    SetUp();
    // Execute returns an Error, which is false on success.
    ASSERT_FALSE(run(c.args)) << err_.str();
    EXPECT_EQ(err_.str(), "");
    ASSERT_FALSE(st_.log.empty());
    // Only the last entry is compared, because the initializer and a hook have logged theirs
    // before the action.
    EXPECT_EQ(st_.log.back(), c.ran);
    EXPECT_EQ(values(), c.values);
  }
}

TEST_F(CommandTest, FrameworkErrorsPrintMessageAndUsage) {
  // A bad value is reported with both spellings, "-w, --weight", whichever was typed. A missing
  // value is reported in the form used: "--weight" or 'w' in -w.
  struct Case {
    const char* name;
    Args args;
    // The command is looked up even when an unknown option comes first, so "--nope config
    // use-cluster x" shows the usage of use-cluster and not that of the root.
    Args command;  // whose usage follows the message
    std::string message;
  } cases[] = {
      {"option of another command",
       {"tesk", "upstream", "pick", "u", "a", "-w", "3"},
       {"tesk", "upstream", "pick"},
       "unknown shorthand flag: 'w' in -w"},
      {"unknown long option",
       {"tesk", "upstream", "add", "u", "a", "--nope"},
       {"tesk", "upstream", "add"},
       "unknown flag: --nope"},
      {"unknown option before words",
       {"--nope", "config", "use-cluster", "x"},
       {"config", "use-cluster"},
       "unknown flag: --nope"},
      {"bad integer",
       {"tesk", "upstream", "add", "u", "a", "--weight", "x"},
       {"tesk", "upstream", "add"},
       R"(invalid argument "x" for "-w, --weight" flag: not an integer)"},
      {"integer overflow",
       {"tesk", "upstream", "add", "-w99999999999999999999", "u", "a"},
       {"tesk", "upstream", "add"},
       R"(invalid argument "99999999999999999999" for "-w, --weight" flag: value out of range)"},
      {"bad boolean",
       {"--preview=maybe", "config", "use-cluster", "x"},
       {"config", "use-cluster"},
       R"(invalid argument "maybe" for "-p, --preview" flag: not a boolean)"},
      {"missing value",
       {"tesk", "upstream", "add", "u", "a", "--weight"},
       {"tesk", "upstream", "add"},
       "flag needs an argument: --weight"},
      {"missing short value",
       {"tesk", "upstream", "add", "u", "a", "-w"},
       {"tesk", "upstream", "add"},
       "flag needs an argument: 'w' in -w"},
      {"version below root", {"config", "--version"}, {"config"}, "unknown flag: --version"},
      {"too few",
       {"config", "use-cluster"},
       {"config", "use-cluster"},
       "accepts 1 arg(s), received 0"},
      {"range",
       {"config", "add-cluster", "a"},
       {"config", "add-cluster"},
       "accepts between 2 and 3 arg(s), received 1"},
      {"no args rule",
       {"config", "current-cluster", "extra"},
       {"config", "current-cluster"},
       R"(unknown command "extra" for "demo config current-cluster")"},
      {"valid args count", {"completion"}, {"completion"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = demo::State{};
    SetUp();
    Error err = run(c.args);
    EXPECT_EQ(err.message(), c.message);
    // The usage is taken from the same tree after the run, so this test checks which command's
    // usage is printed, while HelpLayout checks the wording.
    EXPECT_EQ(err_.str(), "Error: " + c.message + "\n" + at(c.command)->UsageString() + "\n");
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(CommandTest, UnknownWordAtRootIsAnErrorWithRunHint) {
  // The first word that is not an option decides: after "foo" the valid "config" is no longer
  // considered. After "--" no word is taken as a command, so "config" is unknown and yet
  // suggested.
  struct Case {
    Args args;
    std::string word;
    std::string suggestions;  // the block after the first line, or empty
  } cases[] = {
      {{"foo"}, "foo", ""},
      {{"--preview", "foo", "config"}, "foo", ""},
      {{"--", "config"}, "config", "\n\nDid you mean this?\n\tconfig\n"},
      {{"confg"}, "confg", "\n\nDid you mean this?\n\tconfig\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    st_ = demo::State{};
    SetUp();
    Error err = run(c.args);
    const std::string message = "unknown command \"" + c.word + "\" for \"demo\"" + c.suggestions;
    EXPECT_EQ(err.message(), message);
    // A suggestion block ends with a line feed of its own, so an empty line comes between it and
    // the hint.
    EXPECT_EQ(err_.str(), "Error: " + message + "\nRun 'demo --help' for usage.\n");
    EXPECT_EQ(out_.str(), "");
    // An unknown word fails before the initializer has run. A broken argument rule fails after it.
    EXPECT_TRUE(st_.log.empty());
  }
}

// Below the root, a word that names no sub-command of a group fails like one at the root, with
// the group's path in the message and in the hint; nothing runs.
TEST_F(CommandTest, UnknownWordBelowRootIsAnError) {
  // In the second row "h" is the value of --service-host, so "pik" is the unknown word. The words
  // after it, such as "web" in the first row, are not looked at.
  struct Case {
    Args args;
    std::string message;
    std::string group;
  } cases[] = {
      {{"tesk", "upstream", "ad", "web", "192.0.2.1:80"},
       "unknown command \"ad\" for \"demo tesk upstream\"\n\nDid you mean this?\n\tadd\n",
       "demo tesk upstream"},
      {{"tesk", "upstream", "--service-host", "h", "pik"},
       "unknown command \"pik\" for \"demo tesk upstream\"\n\nDid you mean this?\n\tpick\n",
       "demo tesk upstream"},
      {{"config", "use-clster", "dev"},
       "unknown command \"use-clster\" for \"demo config\"\n\nDid you mean this?\n"
       "\tuse-cluster\n",
       "demo config"},
      {{"tesk", "block", "ls"}, "unknown command \"block\" for \"demo tesk\"", "demo tesk"},
      {{"-p", "tesk", "-v", "nope"}, "unknown command \"nope\" for \"demo tesk\"", "demo tesk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    st_ = demo::State{};
    SetUp();
    Error err = run(c.args);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err_.str(), "Error: " + c.message + "\nRun '" + c.group + " --help' for usage.\n");
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(st_.log.empty());
  }
}

TEST_F(CommandTest, SuggestionsByEditDistanceOrPrefix) {
  // A name gets in by a small edit distance or by its beginning: "comp" is six letters short of
  // "completion" and is found only by the prefix.
  struct Case {
    Args group;
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "config", {"config"}},
      {{}, "CONFIG", {"config"}},                // case is ignored
      {{}, "comp", {"completion"}},              // the start of a name
      {{}, "dosc", {"docs"}},                    // two letters changed
      {{}, "dcs", {"dirs", "docs"}},             // two changed, one added; sorted
      {{}, "secrets", {}},                       // hidden commands are never offered
      {{}, "", {}},                              // nothing typed, nothing to compare
      {{}, "zzzzzz", {}},                        // too far from every name
      {{"config"}, "use", {"use-cluster"}},      // prefix below the root
      {{"tesk", "upstream"}, "dd", {"add"}},     // one letter missing
      {{"tesk", "upstream"}, "pack", {"pick"}},  // one letter changed
  };
  // Nothing is executed in this test, so the built-in commands and options are added by a direct
  // call.
  root_->InitDefaults();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(at(c.group)->SuggestionsFor(c.typed), c.want);
  }
}

TEST_F(CommandTest, GroupsShowHelpWithoutInitializer) {
  // Help comes before the argument rule: use-cluster needs one argument and add needs two, yet
  // both succeed with fewer when help is asked for.
  struct Case {
    const char* name;
    Args args;
    Args shown;
  } cases[] = {
      {"root alone", {}, {}},
      {"root with global option", {"-p"}, {}},
      {"group", {"config"}, {"config"}},
      {"nested group", {"tesk", "upstream"}, {"tesk", "upstream"}},
      {"help option", {"config", "use-cluster", "--help"}, {"config", "use-cluster"}},
      {"help option with arguments",
       {"tesk", "upstream", "add", "u", "-h"},
       {"tesk", "upstream", "add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = demo::State{};
    SetUp();
    ASSERT_FALSE(run(c.args)) << err_.str();
    EXPECT_EQ(out_.str(), at(c.shown)->HelpString());
    EXPECT_EQ(err_.str(), "");
    // The streamed text is evaluated only on failure, when the log has at least one entry to
    // index.
    EXPECT_TRUE(st_.log.empty()) << st_.log[0];
  }
}

TEST_F(CommandTest, VersionOnRootOnly) {
  ASSERT_FALSE(run({"--version"}));
  EXPECT_EQ(out_.str(), "demo version 1.2.3\n");
  EXPECT_TRUE(st_.log.empty());  // no initializer for the version line

  // A root command without a version text has no --version option at all, so it is reported like
  // any unknown one.
  Command bare;
  bare.Use = "bare";
  bare.Run = [](Command&, const Args&) {};
  std::ostringstream out, err;
  // Takes the error text, which would otherwise go to the standard streams of the test program.
  bare.SetOut(&out);
  bare.SetErr(&err);
  EXPECT_EQ(bare.Execute({"--version"}).message(), "unknown flag: --version");
}

TEST_F(CommandTest, InitializerThenRuleThenNearestHookThenAction) {
  // At most one hook runs, the first one found going up from the command: below "tesk" its hook
  // replaces the root's. A completion request is a command of the root, so it uses the root's hook
  // even though the line being completed lies below "tesk". Its log entry ends in a blank because
  // the word to complete is empty.
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> log;
  } cases[] = {
      {"root hook",
       {"config", "use-cluster", "x"},
       {"init", "hook:demo", "run:demo config use-cluster [x]"}},
      {"group hook shadows root",
       {"tesk", "upstream", "add", "u", "a"},
       {"init", "hook:tesk", "run:demo tesk upstream add [u a]"}},
      {"own hook",
       {"config", "current-cluster"},
       {"init", "hook:current-cluster", "run:demo config current-cluster []"}},
      {"rule fails after initializer", {"tesk", "upstream", "add", "u"}, {"init"}},
      {"help command", {"help", "config"}, {"init", "hook:demo"}},
      {"completion request uses root hook",
       {"__complete", "tesk", "upstream", "add", ""},
       {"init", "hook:demo", "complete:demo tesk upstream add [] "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st_ = demo::State{};
    SetUp();
    (void)run(c.args);
    // The result of the run is ignored, since one row fails on purpose; what counts is how far it
    // got.
    EXPECT_EQ(st_.log, c.log);
  }
}

TEST_F(CommandTest, HelpCommandShowsTargetHelp) {
  ASSERT_FALSE(run({"help", "tesk", "upstream"}));
  EXPECT_EQ(out_.str(), at({"tesk", "upstream"})->HelpString());

  st_ = demo::State{};
  SetUp();
  // An unknown topic is not an error: the run succeeds and the text goes to the normal output.
  ASSERT_FALSE(run({"help", "nothing"}));
  EXPECT_EQ(out_.str(), "Unknown help topic [nothing]\n" + root_->UsageString());

  // Below the root too: the usage of the group that has no such command.
  st_ = demo::State{};
  SetUp();
  ASSERT_FALSE(run({"help", "tesk", "nothing"}));
  // The words are followed as far as they match, here to "tesk", but the message repeats all of
  // them.
  EXPECT_EQ(out_.str(), "Unknown help topic [tesk nothing]\n" + at({"tesk"})->UsageString());
}

TEST_F(CommandTest, HelpLayout) {
  // Adds the help command and the help and version options that the expected texts contain, since
  // no run does it here.
  root_->InitDefaults();
  // Each block of options is sorted by long name and aligned on its own, so the descriptions start
  // further right under "Global Flags", where "--service-host string" is the longest entry.
  // Options without a short form are indented to line up with the others.
  EXPECT_EQ(at({"tesk", "upstream", "add"})->HelpString(),
            "Add address to upstream\n"
            "\n"
            "Usage:\n"
            "  demo tesk upstream add [Upstream] [Address] [flags]\n"
            "\n"
            "Examples:\n"
            "$ demo tesk upstream add orvane 192.0.2.10:5100\n"
            "$ demo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for add\n"
            "      --max-fails int   server max fails (default 6)\n"
            "  -w, --weight int      server weight (default 1)\n"
            "\n"
            "Global Flags:\n"
            "  -a, --all-diff              all diff\n"
            "  -p, --preview               preview change\n"
            "      --service-host string   specific service host\n"
            "  -v, --verbose               verbose\n");
  // The root shows its options as its own, so it has no "Global Flags" block. Hidden commands are
  // left out.
  EXPECT_EQ(root_->HelpString(),
            "Demo tool for the command framework\n"
            "\n"
            "Usage:\n"
            "  demo [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion   Generate completion script\n"
            "  config       Handle configuration\n"
            "  danger       Candidates that look like shell code\n"
            "  dirs         Directories only\n"
            "  docs         gen docs\n"
            "  exts         Files by extension\n"
            "  help         Help about any command\n"
            "  order        Candidates in a fixed order\n"
            "  spaceless    A candidate without a trailing blank\n"
            "  tesk         Handle tesk config\n"
            "\n"
            "Flags:\n"
            "  -a, --all-diff   all diff\n"
            "  -h, --help       help for demo\n"
            "  -p, --preview    preview change\n"
            "  -v, --verbose    verbose\n"
            "      --version    version for demo\n"
            "\n"
            "Use \"demo [command] --help\" for more information about a command.\n");
  // No options placeholder when switched off.
  EXPECT_EQ(at({"completion"})->UseLine(), "demo completion [SHELL]");
  EXPECT_EQ(at({"docs"})->UseLine(), "demo docs [flags]");
}

TEST_F(CommandTest, NamesAndPaths) {
  Command* add = at({"config", "add-cluster"});
  EXPECT_EQ(add->Name(), "add-cluster");
  EXPECT_EQ(add->CommandPath(), "demo config add-cluster");
  EXPECT_EQ(add->Parent(), at({"config"}));
  EXPECT_EQ(add->Root(), root_.get());
  // Streams come from the root unless a command has its own.
  std::ostringstream own;
  // Output and error streams are looked up separately: add gets its own output here but still
  // inherits the root's error stream, and its parent is not affected.
  add->SetOut(&own);
  EXPECT_EQ(&add->OutOrStdout(), &own);
  EXPECT_EQ(&at({"config"})->OutOrStdout(), &out_);
  EXPECT_EQ(&add->ErrOrStderr(), &err_);
}

TEST_F(CommandTest, HiddenCommandsRunButAreNotListed) {
  ASSERT_FALSE(run({"secret", "x"}));
  EXPECT_EQ(st_.log.back(), "run:demo secret [x]");
  // The name must not appear anywhere in the help text, in the command list or elsewhere.
  EXPECT_EQ(root_->HelpString().find("secret"), std::string::npos);
  EXPECT_EQ(root_->HelpString().find("__complete"), std::string::npos);
}

}  // namespace
}  // namespace kedo::cli
