// The update command: self-update from the release server.
#include "cmd/commands.h"
#include "cmd/kedo.h"

namespace kedo::cmd {

std::unique_ptr<cli::Command> updateCmd() {
  auto cmd = newCommand("update", "update self");
  cmd->Args = cli::ExactArgs(0);
  cmd->Run = notAvailable;
  return cmd;
}

}  // namespace kedo::cmd
