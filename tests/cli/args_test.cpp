// Argument rules and their messages.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace kedo::cli {
namespace {

TEST(ArgsRuleTest, CountsAndMessages) {
  Command root;
  root.Use = "kedo";
  // The tree owns the new command and AddCommand returns a plain pointer to it. Hanging it below
  // "kedo" is what makes the messages say "kedo add-cluster".
  Command* cmd = root.AddCommand(std::make_unique<Command>());
  cmd->Use = "add-cluster [NAME]";
  // NoArgs names only the first surplus word, while the counting rules give the number received.
  // Both ends of a range are allowed.
  struct Case {
    const char* name;
    ArgsFunc rule;
    Args args;
    const char* error;  // "" when accepted
  } cases[] = {
      {"no args, none", NoArgs(), {}, ""},
      {"no args, one",
       NoArgs(),
       {"extra", "more"},
       R"(unknown command "extra" for "kedo add-cluster")"},
      {"arbitrary", ArbitraryArgs(), {"a", "b", "c"}, ""},
      {"exact ok", ExactArgs(2), {"a", "b"}, ""},
      {"exact few", ExactArgs(2), {"a"}, "accepts 2 arg(s), received 1"},
      {"exact many", ExactArgs(0), {"a"}, "accepts 0 arg(s), received 1"},
      {"range low", RangeArgs(2, 3), {"a"}, "accepts between 2 and 3 arg(s), received 1"},
      {"range in", RangeArgs(2, 3), {"a", "b", "c"}, ""},
      {"range high",
       RangeArgs(2, 3),
       {"a", "b", "c", "d"},
       "accepts between 2 and 3 arg(s), received 4"},
      {"max ok", MaximumNArgs(2), {}, ""},
      {"max over", MaximumNArgs(2), {"a", "b", "c"}, "accepts at most 2 arg(s), received 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule(*cmd, c.args).message(), c.error);
    // Message and truth value are checked separately: an Error has to be true exactly when the row
    // expects a text.
    EXPECT_EQ(static_cast<bool>(c.rule(*cmd, c.args)), *c.error != '\0');
  }
}

TEST(ArgsRuleTest, ExactValidArgsChecksCountThenValues) {
  // Without a parent the command path is just "completion".
  Command cmd;
  cmd.Use = "completion [SHELL]";
  ArgsFunc rule = ExactValidArgs(1);
  // An empty list of valid values enforces only the count.
  EXPECT_FALSE(rule(cmd, {"anything"}));
  EXPECT_EQ(rule(cmd, {}).message(), "accepts 1 arg(s), received 0");
  // Set after the rule was made and still obeyed, because the rule reads the list from the command
  // at each call. The text after the tab is a description and not part of the value.
  cmd.ValidArgs = {"bash\tBourne again shell", "zsh"};
  EXPECT_FALSE(rule(cmd, {"bash"}));
  EXPECT_FALSE(rule(cmd, {"zsh"}));
  // The message names the word and every valid one, without descriptions.
  EXPECT_EQ(rule(cmd, {"Bash"}).message(),
            R"(invalid argument "Bash" for "completion"; valid arguments: "bash", "zsh")");
  // Both words are valid, so this shows that the count is checked first.
  EXPECT_EQ(rule(cmd, {"bash", "zsh"}).message(), "accepts 1 arg(s), received 2");
}

}  // namespace
}  // namespace kedo::cli
