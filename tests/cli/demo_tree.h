// A small command tree shaped like the program's own, shared by the unit tests and the demo
// executable that the shell tests drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kedo::cli::demo {

// Everything the tree's options, hooks, actions and completion functions touch.
struct State {
  bool preview = false;
  bool verbose = false;
  bool allDiff = false;
  std::string serviceHost;
  std::string docPath;
  int64_t weight = 0;
  int64_t maxFails = 0;
  std::vector<std::string> clusters = {"offline", "prod"};
  // What ran, in order: "init", "hook:<command>", "run:<path> [args]",
  // "complete:<path> [args] <toComplete>".
  std::vector<std::string> log;
};

// Builds the tree:
//   demo (version 1.2.3; persistent -p/--preview, -v/--verbose, -a/--all-diff; root hook)
//     config (group): use-cluster [NAME], add-cluster NAME ADDR [PREFIX], current-cluster (own
//       hook, no arguments), import FILE (file names)
//     tesk (group, own hook): upstream (group, persistent --service-host): add (-w/--weight,
//       --max-fails, example), pick
//     completion [SHELL], docs (--doc-path), order (keep-order candidates), spaceless (no-space
//     candidate), danger (candidates with shell syntax), exts (file extensions), dirs
//     secret (hidden)
// The root's initializer appends "init" to the log.
std::unique_ptr<Command> NewTree(State& st);

}  // namespace kedo::cli::demo
