// The clean command: removes the version cache or the download directory.
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "utils/file.h"
#include "utils/path.h"
#include "utils/user.h"

namespace kedo::cmd {

std::unique_ptr<cli::Command> cleanCmd() {
  auto cmd = newCommand("clean [version|dist]", "Clean Cache");
  cmd->Args = cli::ExactArgs(1);
  cmd->ValidArgsFunction = [](cli::Command&, const cli::Args& args, const std::string&) {
    cli::Completions out{{}, cli::kCompNoFileComp};
    if (args.empty())
      out.items = {"version", "dist"};
    return out;
  };
  cmd->Run = [](cli::Command&, const cli::Args& args) {
    const std::string& what = args[0];
    if (what != "version" && what != "dist")
      return;
    Result<std::string> base = utils::UserCacheDir();
    if (!base.ok())
      errorExitf("remove folder failed %s", base.error());
    std::string dir = utils::JoinPath({base.value(), "kedo", what == "version" ? "cache" : "dist"});
    if (Error err = utils::RemoveAll(dir))
      errorExitf("remove folder failed %s", err);
  };
  return cmd;
}

}  // namespace kedo::cmd
