// The command package: start-up, the run of one command line, the exit convention.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "cli/args.h"
#include "cmd/context.h"
#include "json/encode.h"

namespace kedo::consul {
class Client;
}

namespace kedo::cmd {

// Runs kedo with the process arguments and environment; returns the exit status.
int Execute(int argc, char** argv);

// Runs kedo with `args` (the words after the program name) in `ctx`, whose environment is
// already read; returns the exit status. A command that fails ends the process (errorExitf).
int Run(Context& ctx, const cli::Args& args);

// A whole number above 0 from the setting `v` (read from `variable`, counting `unit`), or
// `fallback` when unset. A value that is set but not such a number ends the run rather than
// silently giving the default.
int64_t positiveSetting(Context& ctx, const std::string& v, const char* variable, const char* unit,
                        int64_t fallback);

// Flushes the run's outWriter, writes `message` and a line end to its errWriter and ends the
// process with status 1.
[[noreturn]] void exitWithMessage(const Context& ctx, const std::string& message);

// Ends a command that has printed its output with `status` (2: a difference found, 3: a node
// FAILED): flushes outWriter, writes the preview line a run under --preview ends with when the
// command noted one (see Previewed), and ends the process.
[[noreturn]] void exitWithStatus(const Context& ctx, int status);

// Formats, then ends the process as exitWithMessage does.
template <class... Args>
[[noreturn]] void errorExitf(const Context& ctx, std::string_view format, const Args&... args) {
  exitWithMessage(ctx, Sprintf(format, args...));
}

}  // namespace kedo::cmd
