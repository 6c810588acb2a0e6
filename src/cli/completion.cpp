// The completion request: which candidates fit the word being typed after a command line.
#include "cli/completion.h"

#include <algorithm>

#include "base/sprintf.h"
#include "cli/command.h"

namespace kedo::cli {

namespace {

// Option names that fit `toComplete`, long forms (and short forms once only "-" is typed or the
// short form itself), with the help text as description. Options already given are left out.
std::vector<std::string> flagNames(Command& cmd, const std::string& toComplete) {
  std::vector<const Flag*> flags = cmd.LocalFlags();
  std::vector<const Flag*> inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::string> out;
  for (const Flag* f : flags) {
    if (f->Hidden || f->Changed)
      continue;
    std::string longName = "--" + f->Name;
    if (longName.starts_with(toComplete))
      out.push_back(longName + "\t" + f->Usage);
    if (!f->Shorthand.empty()) {
      std::string shortName = "-" + f->Shorthand;
      if (shortName.starts_with(toComplete))
        out.push_back(shortName + "\t" + f->Usage);
    }
  }
  return out;
}

// Candidates for the value of option `f` that starts with `value`; each candidate begins with
// `prefix` (the "--name=" typed in the same word).
Completions flagValues(Command& cmd, const Flag& f, const Args& positional,
                       const std::string& value, const std::string& prefix) {
  Completions r{{}, kCompNoFileComp};
  if (f.Completion) {
    r = f.Completion(cmd, positional, value);
  } else if (!f.Choices.empty()) {
    for (const std::string& c : f.Choices) {
      if (c.starts_with(value))
        r.items.push_back(c);
    }
  } else if (f.type == Flag::Type::kString) {
    r.directive = kCompDefault;
  }
  if (!prefix.empty()) {
    for (std::string& item : r.items)
      item.insert(0, prefix);
  }
  return r;
}

}  // namespace

Completions Complete(Command& root, const Args& args, const std::string& toComplete,
                     std::string* diag) {
  auto fail = [diag](std::string message) {
    if (diag != nullptr)
      *diag = std::move(message);
    return Completions{{}, kCompError};
  };
  root.InitDefaults();
  Command::Found found = root.Find(args);
  Command& cmd = *found.cmd;
  if (cmd.isGroup()) {
    Args words = cmd.positionalWords(found.rest);
    if (!words.empty()) {
      return fail(Sprintf("unknown command %q for %q", words[0], cmd.CommandPath()));
    }
  }
  Command::Parsed parsed;
  if (cmd.disableFlagParsing_) {
    parsed.positional = found.rest;
  } else {
    parsed = cmd.parseFlags(found.rest);
  }
  // The last word is an option waiting for its value: that value is being typed.
  if (parsed.valueMissing && parsed.pending != nullptr)
    return flagValues(cmd, *parsed.pending, parsed.positional, toComplete, "");
  if (parsed.err)
    return fail(parsed.err.message());

  if (!parsed.dashDash && !cmd.disableFlagParsing_ && toComplete.starts_with("-")) {
    size_t eq = toComplete.find('=');
    if (eq == std::string::npos)
      return {flagNames(cmd, toComplete), kCompNoFileComp};
    // "--name=value" in one word.
    const Flag* f =
        toComplete.starts_with("--") ? cmd.LookupFlag(toComplete.substr(2, eq - 2)) : nullptr;
    if (f == nullptr || f->IsBool())
      return {{}, kCompDefault};
    return flagValues(cmd, *f, parsed.positional, toComplete.substr(eq + 1),
                      toComplete.substr(0, eq + 1));
  }

  Completions r{{}, kCompDefault};
  if (parsed.positional.empty()) {
    std::vector<const Command*> subs;
    for (const auto& c : cmd.Commands()) {
      if (!c->Hidden)
        subs.push_back(c.get());
    }
    std::sort(subs.begin(), subs.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    if (!subs.empty())
      r.directive = kCompNoFileComp;
    for (const Command* c : subs) {
      if (c->Name().starts_with(toComplete))
        r.items.push_back(c->Name() + "\t" + c->Short);
    }
    if (!cmd.ValidArgs.empty()) {
      r.directive = kCompNoFileComp;
      for (const std::string& v : cmd.ValidArgs) {
        if (v.starts_with(toComplete))
          r.items.push_back(v);
      }
    }
  }
  // A command with a list of valid words takes nothing else, file names included.
  if (!cmd.ValidArgs.empty())
    r.directive = kCompNoFileComp;
  if (cmd.ValidArgsFunction) {
    Completions more = cmd.ValidArgsFunction(cmd, parsed.positional, toComplete);
    r.items.insert(r.items.end(), std::make_move_iterator(more.items.begin()),
                   std::make_move_iterator(more.items.end()));
    r.directive = more.directive;
  }
  return r;
}

}  // namespace kedo::cli
