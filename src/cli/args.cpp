// The argument rules and their messages.
#include "cli/args.h"

#include <string_view>

#include "base/sprintf.h"
#include "cli/command.h"

namespace kedo::cli {

// Builds the argument rules as closures that copy their limits, so a rule can sit in Command::Args
// long after its factory returned. Command::executeFound calls it with the positional words, after
// option parsing and before the pre-run hook and the action. A rule changes neither the command
// nor the words; a non-empty Error from it stops the run.
ArgsFunc NoArgs() {
  return [](Command& cmd, const Args& args) {
    if (!args.empty()) {
      return Error(Sprintf("unknown command %q for %q", args[0], cmd.CommandPath()));
    }
    return Error();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](Command&, const Args&) { return Error(); };
}

ArgsFunc ExactArgs(int n) {
  return [n](Command&, const Args& args) {
    if (static_cast<int>(args.size()) != n) {
      return Error(Sprintf("accepts %d arg(s), received %d", n, static_cast<int>(args.size())));
    }
    return Error();
  };
}

ArgsFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) {
    int got = static_cast<int>(args.size());
    // Both bounds are inclusive: RangeArgs(1, 2) accepts one or two arguments and rejects none or
    // three.
    if (got < min || got > max) {
      return Error(Sprintf("accepts between %d and %d arg(s), received %d", min, max, got));
    }
    return Error();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](Command&, const Args& args) {
    int got = static_cast<int>(args.size());
    if (got > n)
      return Error(Sprintf("accepts at most %d arg(s), received %d", n, got));
    return Error();
  };
}

ArgsFunc ExactValidArgs(int n) {
  ArgsFunc exact = ExactArgs(n);
  return [exact](Command& cmd, const Args& args) {
    // The count is checked first, so a wrong number of arguments is reported before a wrong word.
    if (Error err = exact(cmd, args))
      return err;
    if (cmd.ValidArgs.empty())
      return Error();
    for (const std::string& arg : args) {
      bool found = false;
      for (const std::string& valid : cmd.ValidArgs) {
        std::string_view word = valid;
        // Without a tab, find gives npos and the whole entry is kept; "json\tJSON output" is
        // compared as "json".
        word = word.substr(0, word.find('\t'));
        if (word == arg) {
          found = true;
          break;
        }
      }
      if (!found) {
        std::string valid;
        for (const std::string& v : cmd.ValidArgs) {
          std::string_view word = v;
          valid += (valid.empty() ? "" : ", ") + Sprintf("%q", word.substr(0, word.find('\t')));
        }
        return Error(Sprintf("invalid argument %q for %q; valid arguments: %s", arg,
                             cmd.CommandPath(), valid));
      }
    }
    return Error();
  };
}

}  // namespace kedo::cli
