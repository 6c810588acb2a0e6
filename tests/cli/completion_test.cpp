// The completion request command: candidates and directive for a command line.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/sprintf.h"
#include "cli/command.h"
#include "cli/demo_tree.h"

namespace kedo::cli {
namespace {

// Runs completion requests through Execute on a demo tree and compares what reaches the output
// stream: one candidate per line, then a colon and the directive as a number. The fixture owns the
// state, the tree and both streams. Options write into the state and many callbacks log there, so
// a test can also check what ran and with which arguments. The last test calls Complete directly
// and reads candidates, directive and diagnostic without the printed form.
class CompleteRequestTest : public testing::Test {
 protected:
  // The state is reset before the tree is built because registering an option writes its default
  // into the bound variable; in the other order the reset would wipe values such as docPath's
  // "./docs". The table test below calls this again for each row.
  void SetUp() override {
    st_ = demo::State{};
    root_ = demo::NewTree(st_);
    out_.str("");
    err_.str("");
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  // Walks down from the root one word at a time; an empty path gives the root. Each lookup result
  // is used unchecked, so the path must name existing commands. The tree keeps ownership, and the
  // pointer is good only until SetUp replaces root_.
  Command* at(const Args& path) {
    Command* c = root_.get();
    for (const std::string& word : path)
      c = c->FindChild(word);
    return c;
  }

  // Declared before root_ so that it is destroyed after it: the tree's options and callbacks refer
  // to this object.
  demo::State st_;
  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// The last word of a row is the one being completed, so a trailing "" asks for everything that
// fits at the next position. The directive is a sum of bits: "order" combines kCompNoFileComp and
// kCompKeepOrder and prints 36, that is 4 + 32, while "spaceless" adds kCompNoSpace and prints 6,
// that is 4 + 2.
TEST_F(CompleteRequestTest, PrintsCandidatesThenDirective) {
  struct Case {
    const char* name;
    Args args;  // after the root name, the request command first
    std::string out;
  } cases[] = {
      {"sub-commands with descriptions",
       {"__complete", "c"},
       "completion\tGenerate completion script\nconfig\tHandle configuration\n:4\n"},
      {"sub-commands without descriptions", {"__completeNoDesc", "con"}, "config\n:4\n"},
      {"help listed at the root", {"__completeNoDesc", "h"}, "help\n:4\n"},
      {"hidden commands left out", {"__completeNoDesc", "s"}, "spaceless\n:4\n"},
      {"nested group", {"__completeNoDesc", "tesk", ""}, "upstream\n:4\n"},
      {"function gets typed args",
       {"__complete", "config", "use-cluster", ""},
       "offline\nprod\n:4\n"},
      {"function with args already typed",
       {"__complete", "config", "use-cluster", "prod", ""},
       ":4\n"},
      {"descriptions kept",
       {"__complete", "tesk", "upstream", "add", ""},
       "orvane\tthe storage service\n:4\n"},
      {"descriptions stripped",
       {"__completeNoDesc", "tesk", "upstream", "add", ""},
       "orvane\n:4\n"},
      {"options before words",
       {"__completeNoDesc", "-p", "config", "--verbose", "use-cluster", "p"},
       "offline\nprod\n:4\n"},
      {"no function means files", {"__complete", "config", "import", ""}, ":0\n"},
      {"option value separate", {"__complete", "docs", "--doc-path", ""}, ":0\n"},
      {"option value attached", {"__complete", "docs", "--doc-path=./d"}, ":0\n"},
      // A number has no file name for a value.
      {"short option value", {"__complete", "tesk", "upstream", "add", "-w", ""}, ":4\n"},
      {"attached number value", {"__complete", "tesk", "upstream", "add", "--weight=1"}, ":4\n"},
      {"long option names",
       {"__complete", "tesk", "upstream", "add", "--w"},
       "--weight\tserver weight\n:4\n"},
      {"inherited option names",
       {"__completeNoDesc", "tesk", "upstream", "add", "--s"},
       "--service-host\n:4\n"},
      {"given options left out",
       {"__completeNoDesc", "-p", "config", "use-cluster", "--p"},
       ":4\n"},
      {"short and long names",
       {"__completeNoDesc", "docs", "-"},
       "--all-diff\n-a\n--doc-path\n--help\n-h\n--preview\n-p\n--verbose\n-v\n:4\n"},
      {"after double dash no option names",
       {"__completeNoDesc", "order", "--", "-"},
       "zeta\nalpha\nmid\n:36\n"},
      {"directive bits pass through", {"__completeNoDesc", "spaceless", ""}, "key\n:6\n"},
      {"help completes command names", {"__completeNoDesc", "help", "tesk", ""}, "upstream\n:4\n"},
      {"unknown word at root", {"__complete", "foo", ""}, ":1\n"},
      {"unknown word below root", {"__complete", "tesk", "foo", ""}, ":1\n"},
      {"unknown option", {"__complete", "docs", "--nope", ""}, ":1\n"},
      {"empty request",
       {"__complete"},
       "completion\tGenerate completion script\nconfig\tHandle configuration\n"
       "danger\tCandidates that look like shell code\ndirs\tDirectories only\ndocs\tgen docs\n"
       "exts\tFiles by extension\nhelp\tHelp about any command\n"
       "order\tCandidates in a fixed order\nspaceless\tA candidate without a trailing blank\n"
       "tesk\tHandle tesk config\n:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, because option values and their "changed" marks stay in a tree once
    // parsed, and some rows expect options already given to be left out.
    SetUp();
    // Execute is expected to succeed even for an unknown command or option; the failure travels to
    // the shell as directive 1 instead.
    ASSERT_FALSE(root_->Execute(c.args)) << err_.str();
    EXPECT_EQ(out_.str(), c.out);
    // The reason for a failed request goes to the error stream, since the output stream holds only
    // what the calling script parses.
    if (c.out == ":1\n") {
      EXPECT_NE(err_.str(), "");
    }
  }
}

TEST_F(CompleteRequestTest, FunctionSeesPositionalArgsAndWord) {
  // "--service-host h" and "-w 2" are taken out as options with their values. That leaves "u" as
  // the positional argument and "x" as the word to complete, hence "[u] x" in the log.
  ASSERT_FALSE(root_->Execute(
      {"__complete", "tesk", "upstream", "--service-host", "h", "add", "-w", "2", "u", "x"}));
  // tesk has a hook of its own, yet the root's is expected: the request itself is what runs, not
  // the command being completed.
  EXPECT_EQ(st_.log, (std::vector<std::string>{"init", "hook:demo",
                                               "complete:demo tesk upstream add [u] x"}));
  // Options typed earlier on the line are stored before the completion function runs, so it can
  // use them.
  EXPECT_EQ(st_.serviceHost, "h");
}

// Option values complete from the option's own function or its list of choices, in every form
// an option takes its value; never from file names when the option says so.
TEST_F(CompleteRequestTest, OptionValues) {
  std::string output = "table";
  root_->PersistentFlags().StringVarP(&output, "output", "o", "table", "output format");
  // Set on a persistent option of the root, so the rows can use it at the root, in a group and in
  // a leaf. Choices are matched against the typed text: "j" leaves only "json".
  root_->PersistentFlags().Lookup("output")->Choices = {"table", "json"};
  std::vector<std::string> seen;
  // Ignores the typed text and returns both addresses; "192" is a prefix of both, so both remain.
  // The list is captured by reference to collect the calls for the check at the end.
  at({"tesk", "upstream"})->PersistentFlags().Lookup("service-host")->Completion =
      [&seen](Command& cmd, const Args& args, const std::string& toComplete) {
        seen.push_back(Sprintf("%s %v %s", cmd.CommandPath(), args, toComplete));
        return Completions{{"192.0.2.1", "192.0.2.2"}, kCompNoFileComp};
      };
  // In the one-word form the option name and "=" are cut off before completing and put back on
  // every candidate. For "--service-host=192" the function gets "192", and the output lines begin
  // with "--service-host=".
  struct Case {
    const char* name;
    Args args;
    std::string out;
  } cases[] = {
      {"choices after the long name",
       {"__complete", "config", "--output", ""},
       "table\njson\n:4\n"},
      {"choices after the short name", {"__complete", "-o", ""}, "table\njson\n:4\n"},
      {"choices filtered", {"__complete", "docs", "-o", "j"}, "json\n:4\n"},
      {"choices in one word", {"__complete", "docs", "--output=t"}, "--output=table\n:4\n"},
      {"function after the name",
       {"__complete", "tesk", "upstream", "add", "u", "--service-host", ""},
       "192.0.2.1\n192.0.2.2\n:4\n"},
      {"function in one word",
       {"__complete", "tesk", "upstream", "pick", "--service-host=192"},
       "--service-host=192.0.2.1\n--service-host=192.0.2.2\n:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the output is cleared here. Calling SetUp would build a new tree without the option and
    // the function added above.
    out_.str("");
    ASSERT_FALSE(root_->Execute(c.args)) << err_.str();
    EXPECT_EQ(out_.str(), c.out);
  }
  // The function sees the command, the positional arguments and the value typed so far.
  EXPECT_EQ(seen, (std::vector<std::string>{"demo tesk upstream add [u] ",
                                            "demo tesk upstream pick [] 192"}));
}

// A newline ends a candidate in the printed form, so a second description line would be read as
// another candidate. "one\tfirst\nsecond line" is therefore cut to "one\tfirst".
TEST_F(CompleteRequestTest, MultiLineCandidateKeepsFirstLine) {
  Command* cmd = root_->FindChild("order");
  cmd->ValidArgsFunction = [](Command&, const Args&, const std::string&) {
    return Completions{{"one\tfirst\nsecond line", "two"}, kCompNoFileComp};
  };
  ASSERT_FALSE(root_->Execute({"__complete", "order", ""}));
  EXPECT_EQ(out_.str(), "one\tfirst\ntwo\n:4\n");
}

TEST(CompleteTest, DirectCallMatchesRequest) {
  demo::State st;
  std::unique_ptr<Command> root = demo::NewTree(st);
  std::string diag;
  // The words before the cursor and the word being typed are separate arguments here. With "a"
  // already given, the function returns the entry for the second position, "localhost:8500".
  Completions r = Complete(*root, {"config", "add-cluster", "a"}, "", &diag);
  EXPECT_EQ(r.items, std::vector<std::string>{"localhost:8500"});
  EXPECT_EQ(r.directive, kCompNoFileComp);
  // "nope" is a finished word, not the one being completed, so it must name a command and is
  // reported as unknown.
  r = Complete(*root, {"nope"}, "", &diag);
  EXPECT_EQ(r.directive, kCompError);
  EXPECT_EQ(diag, R"(unknown command "nope" for "demo")");
}

}  // namespace
}  // namespace kedo::cli
