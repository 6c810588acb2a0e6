// Argument rules: checks of the positional arguments a command accepts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kedo::cli {

class Command;
using Args = std::vector<std::string>;
// A rule returns an empty Error when `args` are acceptable for `cmd`.
using ArgsFunc = std::function<Error(Command& cmd, const Args& args)>;

// No positional argument; one gives `unknown command "<first>" for "<command path>"`.
ArgsFunc NoArgs();
// Any number of arguments.
ArgsFunc ArbitraryArgs();
// Exactly n: "accepts %d arg(s), received %d".
ArgsFunc ExactArgs(int n);
// min to max: "accepts between %d and %d arg(s), received %d".
ArgsFunc RangeArgs(int min, int max);
// 0 to n: "accepts at most %d arg(s), received %d".
ArgsFunc MaximumNArgs(int n);
// Exactly n, then each argument must be one of cmd.ValidArgs when that list is not empty (a
// "word\tdescription" entry counts as its word): "invalid argument %q for %q; valid arguments: "
// with the argument, the command path and the valid words, each quoted, separated by ", ".
ArgsFunc ExactValidArgs(int n);

}  // namespace kedo::cli
