// The docs command: Markdown reference pages for every command.
#include "cli/markdown.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "utils/file.h"

namespace kedo::cmd {
namespace {

std::string docPathFlag;

}  // namespace

std::unique_ptr<cli::Command> docsCmd() {
  auto cmd = newCommand("docs", "gen docs");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->Flags().StringVarP(&docPathFlag, "doc-path", "", "./docs",
                          "Path directory where you want generate doc files");
  cmd->Flags().Lookup("doc-path")->Completion = [](cli::Command&, const cli::Args&,
                                                   const std::string&) {
    return cli::Completions{{}, cli::kCompFilterDirs};
  };
  cmd->Run = [](cli::Command&, const cli::Args&) {
    if (Error err = utils::MkdirAll(docPathFlag, 0755))
      errorExitf("Generate docs failed: %s", err);
    if (Error err = cli::GenMarkdownTree(*rootCommand(), docPathFlag)) {
      errorExitf("Generate docs failed: %s", err);
    }
  };
  return cmd;
}

}  // namespace kedo::cmd
