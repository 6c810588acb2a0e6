// Shell completion: candidate lists, the directives that steer the shell, and the scripts.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/args.h"

namespace kedo::cli {

// Bit flags telling the completion script what to do with the candidates. The scripts read the
// numbers, so the values are fixed.
enum ShellCompDirective : int {
  kCompDefault = 0,        // complete file names when there is no candidate
  kCompError = 1,          // something failed: offer nothing
  kCompNoSpace = 2,        // no blank after the completed word
  kCompNoFileComp = 4,     // never fall back to file names
  kCompFilterFileExt = 8,  // candidates are file extensions to filter file names by
  kCompFilterDirs = 16,    // complete directory names only
  kCompKeepOrder = 32,     // show candidates in the given order instead of sorting them
};

// Candidates for the word being completed; an item may be "word\tdescription".
struct Completions {
  std::vector<std::string> items;
  int directive = kCompNoFileComp;
};

using CompletionFunc =
    std::function<Completions(Command& cmd, const Args& args, const std::string& toComplete)>;

// Names of the hidden commands the scripts call: `<root> __complete <args...> <word>` prints one
// candidate per line and then ":<directive>"; the NoDesc variant leaves out the descriptions.
inline constexpr const char* kCompleteCmdName = "__complete";
inline constexpr const char* kCompleteNoDescCmdName = "__completeNoDesc";

// Computes the candidates for `toComplete` after the words `args` (everything after the root
// name), as the completion request command does. Failures come back as kCompError with a short
// diagnostic in `*diag` when diag is not null.
Completions Complete(Command& root, const Args& args, const std::string& toComplete,
                     std::string* diag = nullptr);

// Completion scripts for the tree of `root`, named after root.Name(). At completion time they run
// the program's completion request command. Each fails only when `out` cannot be written.
Error GenBashCompletion(Command& root, std::ostream& out);
Error GenZshCompletion(Command& root, std::ostream& out);  // with descriptions
Error GenFishCompletion(Command& root, std::ostream& out, bool includeDesc);
Error GenPowerShellCompletion(Command& root, std::ostream& out);  // without descriptions

}  // namespace kedo::cli
