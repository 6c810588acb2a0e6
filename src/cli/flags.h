// Flag and FlagSet: command-line options bound to variables owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/completion.h"

namespace kedo::cli {

// One option. The variable it fills is owned by whoever registered it and must outlive the set.
struct Flag {
  enum class Type { kBool, kString, kInt };

  std::string Name;       // long name without "--"
  std::string Shorthand;  // one character without "-", or empty
  std::string Usage;      // help text
  std::string DefValue;   // text form of the default, as shown in help
  Type type = Type::kBool;
  bool Changed = false;  // set once the command line gave a value
  bool Hidden = false;   // left out of help, docs and completion
  // For a hidden option: listed all the same in the OPTIONS of the manual page of the command
  // that defines it (not in the pages of the commands below, which inherit it).
  bool InManual = false;
  // For a string option: the only values it accepts, when not empty. Anything else is refused
  // by Set like a malformed number.
  std::vector<std::string> Choices;
  // Candidates for the option's value during shell completion. Without one, a list of Choices
  // is offered, a number gets nothing, and for other text the shell completes file names.
  CompletionFunc Completion;

  // Parses `value` into the bound variable and marks the flag as changed. Fails with
  // `invalid argument "<value>" for "<-x, --name>" flag: <reason>` and leaves the variable as is.
  Error Set(std::string_view value);
  // True when the option needs no value on the command line (booleans).
  bool IsBool() const { return type == Type::kBool; }
  // "string", "int" or "" for booleans: the placeholder shown in help.
  std::string_view TypeName() const;
  // True when the default is worth showing in help (non-empty text, non-zero number, true).
  bool HasNonZeroDefault() const;

  void* target = nullptr;  // bool*, std::string* or int64_t*
};

// An ordered set of options. Flags are kept at stable addresses.
class FlagSet {
 public:
  // Registers an option bound to `*p`, which is set to `value` at once. A repeated name replaces
  // nothing: the first registration wins and the later one is ignored.
  void BoolVarP(bool* p, std::string name, std::string shorthand, bool value, std::string usage);
  void StringVarP(std::string* p, std::string name, std::string shorthand, std::string value,
                  std::string usage);
  void IntVarP(int64_t* p, std::string name, std::string shorthand, int64_t value,
               std::string usage);

  // True when the command line gave the option a value.
  bool Changed(std::string_view name) const;
  // The option with this long name (or one-character shorthand), or nullptr.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  // Hides an existing option from help, docs and completion; false when there is none.
  bool MarkHidden(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  Flag* add(std::string name, std::string shorthand, std::string usage, Flag::Type type,
            void* target, std::string defValue);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// Parses a signed 64-bit decimal integer; anything else (blanks, junk, overflow) fails.
Result<int64_t> ParseInt(std::string_view s);

// Help lines for `flags` (hidden ones skipped), sorted by name, aligned:
// "  -w, --weight int   server weight (default 1)". Each line ends with "\n".
// The flags that help shows: not hidden, sorted by name.
std::vector<const Flag*> VisibleFlags(const std::vector<const Flag*>& flags);
std::string FlagUsages(const std::vector<const Flag*>& flags);

}  // namespace kedo::cli
