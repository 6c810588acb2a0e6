// Command: one node of the command tree, with its options, rules, hooks and action.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "cli/completion.h"
#include "cli/flags.h"

namespace kedo::cli {

using RunFunc = std::function<void(Command& cmd, const Args& args)>;

// The `names` that `typed` may be a slip for: at most two letters added, removed or changed
// (case ignored), or the start of the name. Sorted, each once.
std::vector<std::string> Suggestions(const std::string& typed,
                                     const std::vector<std::string>& names);
// "\n\nDid you mean this?\n" and one line "\t<name>\n" for each suggestion, as a message adds
// them after its first line; empty when there are none.
std::string SuggestionBlock(const std::vector<std::string>& suggestions);

class Command {
 public:
  std::string Use;       // first word is the name, the rest is shown in the usage line
  std::string Short;     // one line for command lists
  std::string Long;      // description in the command's help; Short when empty
  std::string Example;   // shown under "Examples:"
  std::string DocNotes;  // Markdown for the command's reference page only, after the examples
  std::string Version;   // on the root: enables --version

  ArgsFunc Args;                       // empty: any arguments (unknown words fail at the root)
  std::vector<std::string> ValidArgs;  // used by ExactValidArgs
  CompletionFunc ValidArgsFunction;    // empty: the shell completes file names
  RunFunc Run;                         // empty: a group that shows its help
  RunFunc PersistentPreRun;            // only the nearest one on the path to the root runs
  bool DisableFlagsInUseLine = false;  // usage line without " [flags]"
  bool DisableAutoGenTag = false;      // docs page without the generator footer
  bool Hidden = false;                 // left out of help, docs and completion
  // Properties the program keeps on a command for its own use; the framework ignores them.
  std::map<std::string, std::string> Annotations;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Takes ownership of `child` and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);

  FlagSet& Flags() { return flags_; }                      // this command only
  FlagSet& PersistentFlags() { return persistentFlags_; }  // this command and all below it

  std::string Name() const;         // first word of Use
  std::string CommandPath() const;  // names from the root down, joined by blanks
  std::string UseLine() const;      // "<parent path> <Use> [flags]"
  Command* Parent() const { return parent_; }
  Command* Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  bool Runnable() const { return static_cast<bool>(Run); }
  bool HasSubCommands() const { return !commands_.empty(); }
  // Sub-commands shown in help (not hidden), and the framework's help command.
  bool HasAvailableSubCommands() const;
  // The sub-command named `name`, or nullptr.
  Command* FindChild(const std::string& name) const;
  // Names of the shown sub-commands that `typed` may be a slip for: at most two letters added,
  // removed or changed (case ignored), or the start of the name. Sorted by name.
  std::vector<std::string> SuggestionsFor(const std::string& typed) const;
  // The failure for a word below this group that names none of its sub-commands:
  // `unknown command "<word>" for "<path>"`, then the suggestions block when there are any.
  Error UnknownCommandError(const std::string& word) const;

  // Options this command accepts that it declares itself (local and own persistent), and those
  // it inherits from the persistent options of its ancestors (nearest declaration wins).
  std::vector<const Flag*> LocalFlags();
  std::vector<const Flag*> InheritedFlags();
  // The option named `name` (or with a one-character shorthand) accepted by this command.
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char c);

  // Streams default to the parent's, the root's to standard output and standard error.
  std::ostream& OutOrStdout();
  std::ostream& ErrOrStderr();
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }

  // Registers a function run after option parsing and before the argument rule of every command
  // that actually runs (not for --help, --version or groups). Functions run in registration order.
  void OnInitialize(std::function<void()> fn);

  std::string UsageString();  // the usage text, ending with a line end
  std::string HelpString();   // description, a blank line and the usage text
  void Help();                // writes HelpString() to OutOrStdout()

  // Runs the command line `args` (argv[1..]) against this command's tree. Help, the version line
  // and groups succeed. Framework failures (unknown command or option, bad option value, argument
  // rule) are written to ErrOrStderr() as "Error: <message>" plus usage and returned.
  Error Execute(const cli::Args& args);

  // The framework's own parts: --help on each command, --version on the root, and the help and
  // completion request commands. Execute and the generators call it; it is idempotent.
  void InitDefaults();

  // The command named by the words of `args` and the remaining words (options included). Unknown
  // words stop the walk.
  struct Found {
    Command* cmd;
    cli::Args rest;
  };
  Found Find(const cli::Args& args);

 private:
  friend Completions Complete(Command&, const cli::Args&, const std::string&, std::string*);

  struct Parsed {
    cli::Args positional;
    bool dashDash = false;      // "--" ended the options
    bool valueMissing = false;  // the last word is an option still waiting for its value
    Flag* pending = nullptr;    // that option
    Error err;
  };
  Parsed parseFlags(const cli::Args& args);
  cli::Args positionalWords(const cli::Args& args);  // words after removing options and values
  size_t firstWordIndex(const cli::Args& args);      // first command word, npos when none
  Error executeFound(Command& cmd, const cli::Args& rest);
  void runInitializers();
  // A command that only holds others: no action and no argument rule of its own.
  bool isGroup() const { return !Runnable() && !Args && HasSubCommands(); }
  void initHelpFlag();

  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::vector<std::function<void()>> initializers_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  bool disableFlagParsing_ = false;  // the completion request commands take words as they are
  bool defaultsDone_ = false;
  Command* helpCommand_ = nullptr;
};

}  // namespace kedo::cli
