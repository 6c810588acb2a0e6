// The completion command: prints the shell completion script.
#include "cli/completion.h"

#include "cmd/commands.h"
#include "cmd/kedo.h"

namespace kedo::cmd {
namespace {

// The raw string keeps quotes, "${fpath[1]}" and line breaks exactly as typed, with no escapes. A
// closing parenthesis directly followed by a double quote would end the literal early, so the help
// text must not contain that pair.
const char* const kCompletionLong = R"(To load completions:

Bash:

  $ source <(kedo completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ kedo completion bash > /etc/bash_completion.d/kedo
  # macOS:
  $ kedo completion bash > /usr/local/etc/bash_completion.d/kedo

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit -i" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ kedo completion zsh > "${fpath[1]}/_kedo"

  # for example:
  $ kedo completion zsh > /usr/local/share/zsh/site-functions/_kedo

  # You will need to start a new shell for this setup to take effect.
  # Zsh 5.7 or later is recommended.

Fish:

  $ kedo completion fish | source

  # To load completions for each session, execute once:
  $ kedo completion fish > ~/.config/fish/completions/kedo.fish

Powershell:

  PS> kedo completion powershell | Out-String | Invoke-Expression

  # To load completions for every new session, run:
  PS> kedo completion powershell > kedo.ps1
  # and source this file from your PowerShell profile.
)";

}  // namespace

// Run captures `ctx` by reference, so the context must outlive the returned command.
std::unique_ptr<cli::Command> completionCmd(Context& ctx) {
  auto cmd = newCommand("completion [SHELL]",
                        "Generate completion script for bash, zsh, fish or powershell");
  cmd->Long = kCompletionLong;
  cmd->DisableFlagsInUseLine = true;
  // Any other word, a shell name in capitals included, is a usage error naming the four: a
  // script that sources an empty script would otherwise believe completion is installed.
  cmd->Args = cli::ExactValidArgs(1);
  // Keep these words in step with the branches in Run, which has no final else: a word listed here
  // without a branch would pass the argument check, print nothing and still end as a success.
  cmd->ValidArgs = {"bash", "zsh", "fish", "powershell"};
  cmd->Run = [&ctx](cli::Command&, const cli::Args& args) {
    // Read when the command runs, not when it is built, so `ctx.root` must be set by then. The
    // generators get the root rather than this command, since the script serves the whole tree.
    cli::Command& root = *ctx.root;
    const std::string& shell = args[0];
    if (shell == "bash") {
      // errorExitf does not return, so a failed generation ends the run instead of passing for a
      // finished script.
      if (Error err = cli::GenBashCompletion(root, *ctx.outWriter)) {
        errorExitf(ctx, "Failed to generate bash completion: %w", err);
      }
    } else if (shell == "zsh") {
      if (Error err = cli::GenZshCompletion(root, *ctx.outWriter)) {
        errorExitf(ctx, "Failed to generate zsh completion: %w", err);
      }
    } else if (shell == "fish") {
      if (Error err = cli::GenFishCompletion(root, *ctx.outWriter, true)) {
        errorExitf(ctx, "Failed to generate fish completion: %w", err);
      }
    } else if (shell == "powershell") {
      if (Error err = cli::GenPowerShellCompletion(root, *ctx.outWriter)) {
        errorExitf(ctx, "Failed to generate powershell completion: %w", err);
      }
    }
  };
  // The script depends on the command tree, not on a cluster: a shell profile can load it even
  // while KEDO_CLUSTER names a cluster that is not in the cluster file.
  withoutCluster(*cmd);
  return cmd;
}

}  // namespace kedo::cmd
