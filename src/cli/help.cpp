// Help and usage texts of a command.
#include <algorithm>

#include "base/ascii.h"
#include "cli/command.h"

namespace kedo::cli {

namespace {

std::string trimRight(std::string_view s) {
  return std::string(TrimRight(s, "\n \t\r"));
}

}  // namespace

// Each section opens with its own line breaks and leaves its last line open, so a skipped section
// leaves no gap and the final line end closes the text.
std::string Command::UsageString() {
  std::string s = "Usage:";
  if (Runnable())
    s += "\n  " + UseLine();
  bool groups = HasAvailableSubCommands();
  if (groups)
    s += "\n  " + CommandPath() + " [command]";
  if (!Example.empty())
    s += "\n\nExamples:\n" + trimRight(Example);
  if (groups) {
    std::vector<const Command*> shown;
    size_t width = 0;
    for (const auto& c : commands_) {
      if (c->Hidden)
        continue;
      shown.push_back(c.get());
      width = std::max(width, c->Name().size());
    }
    std::sort(shown.begin(), shown.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : shown) {
      std::string name = c->Name();
      // `width` is at least the length of each shown name, so the unsigned subtraction cannot
      // wrap. With a longest name of 6, a 3-letter name gets 6 - 3 + 3 = 6 blanks.
      s += "\n  " + name + std::string(width - name.size() + 3, ' ') + c->Short;
    }
  }
  std::string local = FlagUsages(LocalFlags());
  // Empty also when the command has only hidden options, which then get no heading.
  if (!local.empty())
    s += "\n\nFlags:\n" + trimRight(local);
  std::string inherited = FlagUsages(InheritedFlags());
  if (!inherited.empty())
    s += "\n\nGlobal Flags:\n" + trimRight(inherited);
  if (groups) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  s += "\n";
  return s;
}

std::string Command::HelpString() {
  // Only an empty Long falls back to Short; one of mere blanks trims to nothing and leaves the
  // usage text alone.
  std::string desc = trimRight(Long.empty() ? Short : Long);
  if (desc.empty())
    return UsageString();
  return desc + "\n\n" + UsageString();
}

void Command::Help() {
  OutOrStdout() << HelpString();
}

}  // namespace kedo::cli
