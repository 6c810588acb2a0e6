// The command package: the run in progress, start-up, the exit convention.
#pragma once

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

// The context of the run in progress: the one Run was given, or the one a ContextScope set.
Context& ctx();

// Makes `context` the run in progress for the code that reaches it through ctx(), for the
// lifetime of the scope; the one before comes back at its end.
class ContextScope {
 public:
  explicit ContextScope(Context& context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context* saved_;
};

// True under -o json: reading commands print one JSON document on outWriter instead of their
// tables, and the upstream editors print their push result as JSON.
bool jsonOutput();
// Writes the document built in `w` and a line end to outWriter.
void printJson(json::Writer& w);

// Runs kedo with the process arguments and environment; returns the exit status.
int Execute(int argc, char** argv);

// Runs kedo with `args` (the words after the program name) in `context`, whose environment is
// already read; returns the exit status. A command that fails ends the process (errorExitf).
int Run(Context& context, const cli::Args& args);

// Writes `message` and a line end to errWriter and ends the process with status 1.
[[noreturn]] void exitWithMessage(const std::string& message);

// Formats, writes a line end to errWriter and ends the process with status 1.
template <class... Args>
[[noreturn]] void errorExitf(std::string_view format, const Args&... args) {
  exitWithMessage(Sprintf(format, args...));
}

}  // namespace kedo::cmd
