// Command tree, option parsing and the order of a run.
#include "cli/command.h"

#include <algorithm>
#include <iostream>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace kedo::cli {

namespace {

// Runs a command line against a tree of commands. Execute starts at the root, adds the built-in
// commands and lets Find walk down by command words; executeFound then parses the remaining words
// and runs the initializers, the argument rule, the nearest pre-run hook and the action. Since the
// walk comes before parsing, firstWordIndex must recognise option values with the same lookups as
// parseFlags, or a value could be taken for a command. Lookups try a command's local options, then
// persistent ones from itself up to the root.
constexpr size_t npos = std::string::npos;

// Letters to add, remove or change to turn `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: after round i, row[j] is the distance between the
  // first i letters of `a` and the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value for j - 1, which the inner loop overwrites before it is
    // needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The three candidates are a removal, an addition and a change (free when the letters
      // match). For "gt" and "get" the row goes from 0 1 2 3 to 1 0 1 2 and then to 2 1 1 1, so
      // the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Inclusive, and not scaled by length: typing "x" still suggests a command "ls", at one change
// plus one addition.
constexpr size_t kSuggestionDistance = 2;

}  // namespace

// The returned pointer stays valid when more children are added, because the vector moves the
// owning pointers and not the commands. The child keeps a plain pointer back to this command.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return commands_.back().get();
}

std::string Command::Name() const {
  size_t start = Use.find_first_not_of(' ');
  if (start == npos)
    return "";
  size_t end = Use.find(' ', start);
  return Use.substr(start, end == npos ? npos : end - start);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr)
    return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  // Use already begins with the command's own name, so it is joined to the parent's path;
  // CommandPath() here would repeat the name.
  std::string line = parent_ == nullptr ? Use : parent_->CommandPath() + " " + Use;
  // Every command has at least its help option, so the placeholder always applies.
  if (!DisableFlagsInUseLine && line.find("[flags]") == npos)
    line += " [flags]";
  return line;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr)
    c = c->parent_;
  return c;
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : commands_) {
    if (!c->Hidden)
      return true;
  }
  return false;
}

// The match is exact, case included, and among children of the same name the one added first wins.
Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name)
      return c.get();
  }
  return nullptr;
}

std::vector<std::string> Suggestions(const std::string& typed,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (typed.empty())
    return out;
  const std::string word = AsciiLower(typed);
  for (const std::string& candidate : names) {
    const std::string name = AsciiLower(candidate);
    if (name.empty())
      continue;
    if (editDistance(word, name) <= kSuggestionDistance || name.starts_with(word))
      out.push_back(candidate);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string SuggestionBlock(const std::vector<std::string>& suggestions) {
  if (suggestions.empty())
    return "";
  std::string block = "\n\nDid you mean this?\n";
  for (const std::string& s : suggestions)
    block += "\t" + s + "\n";
  return block;
}

std::vector<std::string> Command::SuggestionsFor(const std::string& typed) const {
  std::vector<std::string> names;
  for (const auto& c : commands_) {
    if (!c->Hidden)
      names.push_back(c->Name());
  }
  return Suggestions(typed, names);
}

Error Command::UnknownCommandError(const std::string& word) const {
  return Error(Sprintf("unknown command %q for %q", word, CommandPath()) +
               SuggestionBlock(SuggestionsFor(word)));
}

std::ostream& Command::OutOrStdout() {
  // The search begins at this command, so its own stream wins over an ancestor's. Streams are not
  // owned and must outlive their use here.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr)
      return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr)
      return *c->err_;
  }
  return std::cerr;
}

void Command::OnInitialize(std::function<void()> fn) {
  initializers_.push_back(std::move(fn));
}

// Reads the root's list whichever command runs, so a function must be registered on the root to be
// called.
void Command::runInitializers() {
  for (const auto& fn : Root()->initializers_)
    fn();
}

// --- options ---------------------------------------------------------------------------------

void Command::initHelpFlag() {
  // The lookups let an option the program declared itself take precedence, and keep repeated calls
  // from declaring it twice.
  if (parent_ == nullptr && !Version.empty() && flags_.Lookup("version") == nullptr &&
      persistentFlags_.Lookup("version") == nullptr) {
    flags_.BoolVarP(&versionFlag_, "version", "", false, "version for " + Name());
  }
  if (flags_.Lookup("help") != nullptr || persistentFlags_.Lookup("help") != nullptr)
    return;
  // "-h" is given to help unless this command or a persistent option on the path to the root
  // already uses it. A local shorthand is looked up first, so taking it regardless would hide an
  // inherited "-h".
  bool shortFree = true;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if ((c == this && flags_.ShorthandLookup('h') != nullptr) ||
        c->persistentFlags_.ShorthandLookup('h') != nullptr) {
      shortFree = false;
    }
  }
  flags_.BoolVarP(&helpFlag_, "help", shortFree ? "h" : "", false, "help for " + Name());
}

Flag* Command::LookupFlag(std::string_view name) {
  // InitDefaults declares the help option for the root alone; other commands get theirs here, on
  // first lookup.
  initHelpFlag();
  if (Flag* f = flags_.Lookup(name))
    return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.Lookup(name))
      return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) {
  initHelpFlag();
  if (Flag* f = flags_.ShorthandLookup(ch))
    return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.ShorthandLookup(ch))
      return f;
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() {
  initHelpFlag();
  std::vector<const Flag*> out;
  for (const auto& f : flags_.All())
    out.push_back(f.get());
  for (const auto& f : persistentFlags_.All()) {
    // A local option of the same name hides the persistent one in LookupFlag, so the hidden one is
    // not listed.
    if (flags_.Lookup(f->Name) == nullptr)
      out.push_back(f.get());
  }
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() {
  initHelpFlag();
  std::vector<const Flag*> out;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistentFlags_.All()) {
      // Only the option this command would actually parse is listed.
      if (LookupFlag(f->Name) == f.get())
        out.push_back(f.get());
    }
  }
  return out;
}

// Options and positional words may be mixed. Values are set as they are met, so after an error the
// options before it keep their new values.
Command::Parsed Command::parseFlags(const cli::Args& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty word are positional, as is anything after "--", even when it looks
    // like an option.
    if (p.dashDash || s.size() < 2 || s[0] != '-') {
      p.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      p.dashDash = true;
      continue;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      size_t eq = body.find('=');
      // For "--wait=3" the name is "wait" and the value "3". Without "=", eq is npos and the whole
      // body is the name.
      std::string name(body.substr(0, eq));
      Flag* f = LookupFlag(name);
      if (f == nullptr || name.empty()) {
        p.err = Error("unknown flag: --" + name);
        return p;
      }
      // A bool takes a value only in this form: in "--verbose false" the second word stays
      // positional. "--wait=" passes an empty value.
      if (eq != npos) {
        p.err = f->Set(body.substr(eq + 1));
      } else if (f->IsBool()) {
        p.err = f->Set("true");
      } else if (i + 1 < args.size()) {
        // The next word is taken as the value even when it starts with "-".
        p.err = f->Set(args[++i]);
      } else {
        p.valueMissing = true;
        p.pending = f;
        p.err = Error("flag needs an argument: --" + name);
      }
      if (p.err)
        return p;
      continue;
    }
    // One or more shorthands: "-pv", "-w3", "-w=3", "-w 3".
    for (size_t j = 1; j < s.size(); ++j) {
      Flag* f = LookupShorthand(s[j]);
      if (f == nullptr) {
        p.err = Error(Sprintf("unknown shorthand flag: '%s' in %s", std::string(1, s[j]), s));
        return p;
      }
      // Tested before IsBool so that "-v=false" can reach a bool option.
      if (j + 1 < s.size() && s[j + 1] == '=') {
        p.err = f->Set(std::string_view(s).substr(j + 2));
      } else if (f->IsBool()) {
        p.err = f->Set("true");
        if (p.err)
          return p;
        // A bool uses up one letter, so the next letter is another option. With a bool p and a
        // value option w, "-pw3" sets p to "true" and w to "3".
        continue;
      } else if (j + 1 < s.size()) {
        p.err = f->Set(std::string_view(s).substr(j + 1));
      } else if (i + 1 < args.size()) {
        p.err = f->Set(args[++i]);
      } else {
        p.valueMissing = true;
        p.pending = f;
        p.err = Error(Sprintf("flag needs an argument: '%s' in %s", std::string(1, s[j]), s));
      }
      if (p.err)
        return p;
      break;
    }
  }
  return p;
}

// Gives the positional words without setting an option or reporting an error, so it can be used
// before parseFlags or in place of it.
cli::Args Command::positionalWords(const cli::Args& args) {
  cli::Args words;
  cli::Args rest = args;
  size_t start = 0;
  for (;;) {
    cli::Args tail(rest.begin() + static_cast<std::ptrdiff_t>(start), rest.end());
    size_t i = firstWordIndex(tail);
    if (i == npos) {
      // Everything after "--" is positional.
      for (size_t k = 0; k < tail.size(); ++k) {
        if (tail[k] == "--") {
          words.insert(words.end(), tail.begin() + static_cast<std::ptrdiff_t>(k) + 1, tail.end());
          break;
        }
      }
      return words;
    }
    words.push_back(tail[i]);
    // `i` counts from the start of the tail, hence the addition. For "-w 3 a b", with w taking a
    // value, the first round finds "a" at 2 and moves start to 3; the next finds "b" at 0.
    start += i + 1;
  }
}

size_t Command::firstWordIndex(const cli::Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--")
      return npos;  // no command words after the end of the options
    if (s.size() < 2 || s[0] != '-')
      return i;
    if (s[1] == '-') {
      // An unknown option is taken to need no value.
      if (s.find('=') == npos) {
        // Without "=" the value is the next word, skipped by an extra step. If that word is absent
        // the index passes the end and the loop stops.
        Flag* f = LookupFlag(s.substr(2));
        if (f != nullptr && !f->IsBool())
          ++i;
      }
      continue;
    }
    for (size_t j = 1; j < s.size(); ++j) {
      Flag* f = LookupShorthand(s[j]);
      if (f == nullptr)
        break;
      if (f->IsBool())
        continue;
      // In "-pw 3" the value option w is the last letter, so "3" is skipped; in "-w3" the value is
      // in the same word.
      if (j + 1 == s.size())
        ++i;  // the value is the next word
      break;
    }
  }
  return npos;
}

// Each step judges options by the command reached so far. A sub-command's own value option placed
// before its name is still unknown then, and its value would be taken for a command word.
Command::Found Command::Find(const cli::Args& args) {
  Command* cur = this;
  cli::Args rest = args;
  for (;;) {
    // The first word that is neither an option nor an option's value names the next command.
    size_t i = cur->firstWordIndex(rest);
    if (i == npos)
      break;
    Command* child = cur->FindChild(rest[i]);
    if (child == nullptr)
      break;
    // Only the command word is removed; options before it stay for the final command to parse. "-w
    // 3 get k" leaves "-w 3 k" for get.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    cur = child;
  }
  return {cur, std::move(rest)};
}

// --- running ---------------------------------------------------------------------------------

void Command::InitDefaults() {
  Command* root = Root();
  if (root != this) {
    root->InitDefaults();
    return;
  }
  initHelpFlag();
  if (HasSubCommands() && FindChild("help") == nullptr) {
    auto help = std::make_unique<Command>();
    help->Use = "help [command]";
    help->Short = "Help about any command";
    help->Long = "Help provides help for any command in the application.\nType " + Name() +
                 " help [path to command] for full details.";
    help->Run = [](Command& self, const cli::Args& args) {
      Command* top = self.Root();
      Found found = top->Find(args);
      if (!found.cmd->Runnable() && !found.cmd->positionalWords(found.rest).empty()) {
        self.OutOrStdout() << Sprintf("Unknown help topic %v\n", args) << found.cmd->UsageString();
        return;
      }
      found.cmd->Help();
    };
    help->ValidArgsFunction = [](Command& self, const cli::Args& args,
                                 const std::string& toComplete) {
      Completions r;
      Found found = self.Root()->Find(args);
      if (!found.cmd->positionalWords(found.rest).empty())
        return r;
      for (const auto& c : found.cmd->Commands()) {
        if (!c->Hidden && c->Name().starts_with(toComplete)) {
          r.items.push_back(c->Name() + "\t" + c->Short);
        }
      }
      return r;
    };
    helpCommand_ = AddCommand(std::move(help));
  }
  for (bool withDesc : {true, false}) {
    const char* name = withDesc ? kCompleteCmdName : kCompleteNoDescCmdName;
    if (FindChild(name) != nullptr)
      continue;
    auto c = std::make_unique<Command>();
    c->Use = std::string(name) + " [command-line]";
    c->Short = "Request shell completion choices for the given command line";
    c->Hidden = true;
    c->disableFlagParsing_ = true;
    c->Run = [withDesc](Command& self, const cli::Args& args) {
      cli::Args words = args;
      std::string toComplete;
      if (!words.empty()) {
        toComplete = std::move(words.back());
        words.pop_back();
      }
      std::string diag;
      Completions r = Complete(*self.Root(), words, toComplete, &diag);
      std::string text;
      for (const std::string& item : r.items) {
        // One candidate per line: a description never spans lines.
        std::string_view line = std::string_view(item).substr(0, item.find('\n'));
        if (!withDesc)
          line = line.substr(0, line.find('\t'));
        text.append(line);
        text += '\n';
      }
      text += ":" + std::to_string(r.directive) + "\n";
      self.OutOrStdout() << text;
      self.OutOrStdout().flush();
      if (!diag.empty())
        self.ErrOrStderr() << diag << "\n";
    };
    AddCommand(std::move(c));
  }
}

Error Command::executeFound(Command& cmd, const cli::Args& rest) {
  cli::Args positional;
  if (cmd.disableFlagParsing_) {
    positional = rest;
  } else {
    Parsed p = cmd.parseFlags(rest);
    // A parse error comes before help, so "--help" together with an unknown option fails.
    if (p.err)
      return p.err;
    positional = std::move(p.positional);
  }
  // Tested before the argument rule, so help works with missing or surplus arguments.
  if (cmd.helpFlag_) {
    cmd.Help();
    return Error();
  }
  if (&cmd == this && versionFlag_ && !Version.empty()) {
    cmd.OutOrStdout() << Name() << " version " << Version << "\n";
    return Error();
  }
  if (!cmd.Runnable()) {
    cmd.Help();
    return Error();
  }
  // Runs after parsing so that the functions can use option values, and also when the argument
  // rule then rejects the words.
  runInitializers();
  if (cmd.Args) {
    if (Error err = cmd.Args(cmd, positional))
      return err;
  }
  // Starts at the command itself and stops at the first hook; a command whose ancestor's hook must
  // also run has to call it.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->PersistentPreRun) {
      c->PersistentPreRun(cmd, positional);
      break;
    }
  }
  // Run returns nothing, so a failure inside the action does not show in the Error returned here.
  cmd.Run(cmd, positional);
  return Error();
}

Error Command::Execute(const cli::Args& args) {
  Command* root = Root();
  if (root != this)
    return root->Execute(args);
  // Must come before Find, which could not reach the help and completion commands otherwise.
  InitDefaults();
  Found found = Find(args);
  Command& cmd = *found.cmd;
  // A word that names no sub-command of a group is a slip, at the root and below it alike:
  // showing the group's help and succeeding would let a script believe the command ran.
  if (cmd.isGroup()) {
    // Options are stepped over but not checked yet, so an unknown word is reported ahead of an
    // unknown option.
    cli::Args words = cmd.positionalWords(found.rest);
    if (!words.empty()) {
      Error err = cmd.UnknownCommandError(words[0]);
      cmd.ErrOrStderr() << "Error: " << err.message() << "\n"
                        << "Run '" << cmd.CommandPath() << " --help' for usage.\n";
      return err;
    }
  }
  Error err = executeFound(cmd, found.rest);
  if (err) {
    cmd.ErrOrStderr() << "Error: " << err.message() << "\n" << cmd.UsageString() << "\n";
  }
  // The message has already been written, so a caller needs the Error just to decide the outcome.
  return err;
}

}  // namespace kedo::cli
