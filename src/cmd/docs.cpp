// The docs command: Markdown reference pages, or manual pages, for every command.
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "cli/man.h"
#include "cli/markdown.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "utils/file.h"
#include "version/version.h"

namespace kedo::cmd {
namespace {

// Both flag variables live at namespace scope because the Run closure captures nothing and reads
// them after docsCmd has returned.
std::string docPathFlag;
bool manFlag = false;

// The pages' date: SOURCE_DATE_EPOCH when it holds a time (so that packaged pages come out the
// same on every build), else now.
std::time_t pageTime() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  std::string_view v = epoch == nullptr ? "" : epoch;
  long long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole value must be one non-negative number: "86400" is used, while "12ab" (end stops at
  // 'a'), "-5" or an overflowing number falls back to the current time.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs < 0)
    return std::time(nullptr);
  return static_cast<std::time_t>(secs);
}

}  // namespace

std::unique_ptr<cli::Command> docsCmd() {
  auto cmd = newCommand("docs", "gen docs");
  cmd->Args = cli::NoArgs();
  cmd->ValidArgsFunction = noValidArgs;
  cmd->Flags().StringVarP(&docPathFlag, "doc-path", "", "./docs",
                          "Path directory where you want generate doc files");
  cmd->Flags().BoolVarP(&manFlag, "man", "", false,
                        "Generate manual pages (section 1) instead of Markdown");
  cmd->Flags().Lookup("doc-path")->Completion = [](cli::Command&, const cli::Args&,
                                                   const std::string&) {
    return cli::Completions{{}, cli::kCompFilterDirs};
  };
  cmd->Run = [](cli::Command&, const cli::Args&) {
    if (Error err = utils::MkdirAll(docPathFlag, 0755))
      errorExitf("Generate docs failed: %s", err);
    Error err;
    // Only manual pages take a date here, so SOURCE_DATE_EPOCH is not read for Markdown.
    if (manFlag) {
      cli::ManHeader header{cli::ManDate(pageTime()), std::string("kedo ") + version::GitDescribe,
                            "kedo Manual"};
      err = cli::GenManTree(*rootCommand(), header, docPathFlag);
    } else {
      // rootCommand() is looked up at run time, once Execute has attached every subtree;
      // subtreesFor must keep building them all for `docs`, or pages would be missing.
      err = cli::GenMarkdownTree(*rootCommand(), docPathFlag);
    }
    if (err)
      errorExitf("Generate docs failed: %s", err);
  };
  // Lets the pages be generated even when the chosen cluster is unknown.
  withoutCluster(*cmd);
  return cmd;
}

}  // namespace kedo::cmd
