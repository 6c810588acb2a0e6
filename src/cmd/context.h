// Context: the state of one run of kedo, handed to every command.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cmd/environment.h"
#include "config/config.h"
#include "json/encode.h"
#include "service/global.h"

namespace kedo::consul {
class Client;
}

namespace kedo::cli {
class Command;
}

namespace kedo::cmd {

// What a command that would change something under --preview reports when it ends: whether it
// would have written only (to Consul, the cluster file, the installed kedo), or also pushed to
// the nodes. A run that noted either prints, after its output, one line on errWriter:
// "Preview: nothing was written." or "Preview: nothing was written or pushed.".
enum class Previewed { kWritten, kPushed };

// The run's environment, cluster file, cluster, Consul client, global options and streams. One
// value per run: Execute makes it from the process, a test makes its own with its own streams
// and variables. Start-up and the pre-run hooks fill it; the commands read it.
struct Context {
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Environment env;  // read once, first thing in a run
  // The base directories of the configuration and the cache, from env.
  config::UserDirSettings dirs;
  config::Config cfg;
  config::Cluster currentCluster;
  std::unique_ptr<consul::Client> currentClient;
  service::Global global;  // the record of the current cluster

  // The global options.
  bool previewFlag = false;
  bool verboseFlag = false;
  bool allDiffFlag = false;
  std::string outputFlag = "table";  // "table" (the default) or "json"
  // --cluster: the cluster of this run, which wins over KEDO_CLUSTER and the file's current one.
  std::string clusterFlag;

  // Normal output and diagnostics; not owned. The pre-run hook sets them from the root
  // command's streams.
  std::ostream* outWriter;
  std::ostream* errWriter;
  // Standard input, for the commands that read a document from it; not owned.
  std::istream* inReader;

  // The command line that every version stored by this run records.
  std::string commandLine = "kedo";
  // The chosen cluster when the cluster file has no such name, and whether that name came from
  // KEDO_CLUSTER rather than --cluster.
  std::string unknownCluster;
  bool unknownFromVariable = false;
  // What this run would have changed under --preview, if anything.
  std::optional<Previewed> previewed;
  // Set when the run answers the shell's completion request: it prints its candidates and
  // nothing else, no notice in particular.
  bool completing = false;
  // The warnings about a file's mode the Consul clients of this run have shown: each is shown
  // once per run, also when two clients (two clusters) use the same file.
  std::set<std::string> fileWarningsShown;
  // The command tree of the run, and its root once the tree is assembled.
  std::unique_ptr<cli::Command> tree;
  cli::Command* root = nullptr;
  // What the node answers of one push and the bodies made of them may hold at once:
  // http::kAnswerBudget, or KEDO_TEST_PUSH_MEMORY_BUDGET, a setting for tests only.
  size_t answerBudget;

  // True under -o json: reading commands print one JSON document on outWriter instead of their
  // tables, and the upstream editors print their push result as JSON.
  bool jsonOutput() const { return outputFlag == "json"; }
  // Writes the document built in `w` and a line end to outWriter.
  void printJson(json::Writer& w) const;
  // Notes what this run would have changed; outside --preview nothing is noted.
  void notePreview(Previewed what);
};

}  // namespace kedo::cmd
