// The command package: process-wide state, start-up, the exit convention.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "cmd/environment.h"
#include "config/config.h"
#include "json/encode.h"
#include "service/global.h"

namespace kedo::consul {
class Client;
}

namespace kedo::cmd {

// Process-wide state, written during start-up, by option parsing and by the pre-run hooks.
extern Environment env;  // read once, first thing in Execute
extern config::Config cfg;
extern config::Cluster currentCluster;
extern std::unique_ptr<consul::Client> currentClient;
extern service::Global global;  // the record of the current cluster
extern bool previewFlag;
extern bool verboseFlag;
extern bool allDiffFlag;
extern std::string outputFlag;  // "table" (the default) or "json"
extern std::ostream* outWriter;
extern std::ostream* errWriter;

// True under -o json: reading commands print one JSON document on outWriter instead of their
// tables, and the upstream editors print their push result as JSON.
bool jsonOutput();
// Writes the document built in `w` and a line end to outWriter.
void printJson(json::Writer& w);

// Runs kedo with the process arguments; returns the exit status.
int Execute(int argc, char** argv);

// Writes `message` and a line end to errWriter and ends the process with status 1.
[[noreturn]] void exitWithMessage(const std::string& message);

// Formats, writes a line end to errWriter and ends the process with status 1.
template <class... Args>
[[noreturn]] void errorExitf(std::string_view format, const Args&... args) {
  exitWithMessage(Sprintf(format, args...));
}

}  // namespace kedo::cmd
