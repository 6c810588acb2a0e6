// The block command group of orvane.
#include "cmd/commands.h"
#include "cmd/kedo.h"

namespace kedo::cmd {
namespace {

bool bucketFlag = false;
bool blockFlag = false;

const char* const kBlockGetExample =
    "$ kedo orvane block get single\n"
    "$ kedo orvane block get single --block -p -v\n"
    "$ kedo orvane block get pixbank\n"
    "$ kedo orvane block get pixbank --bucket -p -v\n";
const char* const kBlockSetExample =
    "$ kedo orvane block set single tundrel_cg 10 tundrel_cl 90\n"
    "$ kedo orvane block set single tundrel_cg 21 tundrel_cl 26 --block -p -v\n"
    "$ kedo orvane block set pixbank ombrel_03 10 ombrel_01 90\n"
    "$ kedo orvane block set pixbank ombrel_03 10 ombrel_01 90 --bucket -p -v\n";

}  // namespace

std::unique_ptr<cli::Command> blockCmd() {
  auto cmd = newCommand("block", "Handle block config");
  cmd->PersistentFlags().BoolVarP(&bucketFlag, "bucket", "", false, "for bucket");
  cmd->PersistentFlags().BoolVarP(&blockFlag, "block", "", false, "for block");

  auto ls = newCommand("ls", "list blocks");
  ls->Args = cli::NoArgs();
  ls->ValidArgsFunction = noValidArgs;
  ls->Run = notAvailable;

  auto get = newCommand("get [block-type|bucket-name]", "Display block info");
  get->Args = cli::ExactArgs(1);
  get->Example = kBlockGetExample;
  get->Run = notAvailable;

  auto set = newCommand("set [block-type|bucket-name] [block percent]+", "set block percent");
  set->Example = kBlockSetExample;
  set->Run = notAvailable;

  cmd->AddCommand(std::move(ls));
  cmd->AddCommand(std::move(get));
  cmd->AddCommand(std::move(set));
  return cmd;
}

}  // namespace kedo::cmd
