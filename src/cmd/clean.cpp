// The clean command: removes the version cache or the download directory.
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "config/user.h"
#include "fs/file.h"

namespace kedo::cmd {

std::unique_ptr<cli::Command> cleanCmd(Context& ctx) {
  auto cmd = newCommand("clean [version|dist]", "Clean Cache");
  // Any other word is a usage error: a script that mistypes the area must not see success.
  cmd->Args = cli::ExactValidArgs(1);
  cmd->ValidArgs = {"version", "dist"};
  cmd->Example =
      "$ kedo clean version\n"
      "$ kedo clean dist --preview\n";
  cmd->Run = [&ctx](cli::Command&, const cli::Args& args) {
    const std::string& what = args[0];
    Result<std::string> base = config::UserCacheDir(ctx.dirs);
    if (!base.ok())
      errorExitf(ctx, "remove folder failed %s", base.error());
    std::string dir = JoinPath({base.value(), "kedo", what == "version" ? "cache" : "dist"});
    if (ctx.previewFlag) {
      Result<fs::DiskUsage> usage = fs::Usage(dir);
      if (!usage.ok())
        errorExitf(ctx, "Unable to list folder: %s", usage.error());
      if (!usage.value().exists) {
        *ctx.outWriter << Sprintf("Would remove nothing: %s does not exist\n", dir);
      } else {
        *ctx.outWriter << Sprintf("Would remove %s: %d files, %d bytes\n", dir, usage.value().files,
                                  usage.value().bytes);
      }
      ctx.notePreview(Previewed::kWritten);
      return;
    }
    // Counted while removing, from the status each removal reads anyway. A download directory
    // that start-up did not make for this run counts as made and removed again: 0 files.
    fs::DiskUsage removed;
    if (Error err = fs::RemoveAll(dir, &removed))
      errorExitf(ctx, "remove folder failed %s", err);
    *ctx.errWriter << Sprintf("Removed %s: %d files, %d bytes\n", dir, removed.files,
                              removed.bytes);
  };
  withoutCluster(*cmd);
  return cmd;
}

}  // namespace kedo::cmd
