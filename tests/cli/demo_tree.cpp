// The demo command tree.
#include "cli/demo_tree.h"

#include "base/sprintf.h"
#include "cli/markdown.h"

namespace kedo::cli::demo {

namespace {

// Builds a command tree whose callbacks record their calls in the caller's State, so a test can
// see what ran and in which order. NewTree creates groups directly and runnable commands through
// leaf, which supplies a logging action that some commands then replace; fixed supplies most of
// the canned completion functions. A command is set up fully and then moved into its parent, which
// owns it from then on, so its local pointer must not be used afterwards. Options and callbacks
// refer to the State, which must outlive the tree and stay at one address.
std::unique_ptr<Command> leaf(State& st, std::string use, std::string shortText, ArgsFunc rule) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(shortText);
  c->Args = std::move(rule);
  c->Run = [&st](Command& cmd, const Args& args) {
    st.log.push_back(Sprintf("run:%s %v", cmd.CommandPath(), args));
  };
  return c;
}

// The item list is copied into the returned function, which lives on after this call, while the
// state is held by reference. Items are offered for the first positional argument only; later
// positions get an empty list and kCompNoFileComp, whatever directive was passed in. The typed
// text is logged but not used to filter.
CompletionFunc fixed(State& st, std::vector<std::string> items, int directive) {
  return [&st, items, directive](Command& cmd, const Args& args, const std::string& toComplete) {
    st.log.push_back(Sprintf("complete:%s %v %s", cmd.CommandPath(), args, toComplete));
    if (!args.empty())
      return Completions{{}, kCompNoFileComp};
    return Completions{items, directive};
  };
}

}  // namespace

std::unique_ptr<Command> NewTree(State& st) {
  auto root = std::make_unique<Command>();
  root->Use = "demo";
  root->Short = "Demo tool for the command framework";
  root->Version = "1.2.3";
  root->DisableAutoGenTag = true;
  // Each hook in the tree logs a different name, so the log tells which one was chosen for a
  // command.
  root->PersistentPreRun = [&st](Command&, const Args&) { st.log.push_back("hook:demo"); };
  // Registration stores the default in the state at once, so the fields hold usable values before
  // anything is parsed.
  root->PersistentFlags().BoolVarP(&st.preview, "preview", "p", false, "preview change");
  root->PersistentFlags().BoolVarP(&st.verbose, "verbose", "v", false, "verbose");
  root->PersistentFlags().BoolVarP(&st.allDiff, "all-diff", "a", false, "all diff");
  root->OnInitialize([&st] { st.log.push_back("init"); });

  auto config = std::make_unique<Command>();
  config->Use = "config";
  config->Short = "Handle configuration";
  auto use = leaf(st, "use-cluster [NAME]", "Sets the current cluster", ExactArgs(1));
  // Reads the clusters from the state when called, unlike fixed, which copies its list. A test can
  // change st.clusters after the tree is built and see the new names.
  use->ValidArgsFunction = [&st](Command& cmd, const Args& args, const std::string& toComplete) {
    st.log.push_back(Sprintf("complete:%s %v %s", cmd.CommandPath(), args, toComplete));
    if (!args.empty())
      return Completions{};
    return Completions{st.clusters, kCompNoFileComp};
  };
  config->AddCommand(std::move(use));
  auto add = leaf(st, "add-cluster [NAME] [address] [prefix]", "Add cluster", RangeArgs(2, 3));
  // Offers one candidate per position: "offline" with no arguments yet, "localhost:8500" after
  // one, "config_prefix" after two. The size check keeps the index inside the array, so a fourth
  // position gets no candidate.
  add->ValidArgsFunction = [](Command&, const Args& args, const std::string&) {
    static const char* kByCount[] = {"offline", "localhost:8500", "config_prefix"};
    Completions r;
    if (args.size() < 3)
      r.items.push_back(kByCount[args.size()]);
    return r;
  };
  config->AddCommand(std::move(add));
  auto current = leaf(st, "current-cluster", "Displays the current cluster", NoArgs());
  current->PersistentPreRun = [&st](Command&, const Args&) {
    st.log.push_back("hook:current-cluster");
  };
  config->AddCommand(std::move(current));
  // Has no completion function, which makes the shell fall back to file names.
  config->AddCommand(leaf(st, "import [cluster-file]", "Import a cluster file", ExactArgs(1)));
  root->AddCommand(std::move(config));

  auto tesk = std::make_unique<Command>();
  tesk->Use = "tesk";
  tesk->Short = "Handle tesk config";
  tesk->PersistentPreRun = [&st](Command&, const Args&) { st.log.push_back("hook:tesk"); };
  auto upstream = std::make_unique<Command>();
  upstream->Use = "upstream";
  upstream->Short = "Handle upstream config";
  // Persistent, so both add and pick accept it, and it may stand before or after their names.
  upstream->PersistentFlags().StringVarP(&st.serviceHost, "service-host", "", "",
                                         "specific service host");
  auto upAdd = leaf(st, "add [Upstream] [Address]", "Add address to upstream", ExactArgs(2));
  upAdd->Example =
      "$ demo tesk upstream add orvane 192.0.2.10:5100\n"
      "$ demo tesk upstream add orvane 192.0.2.10:5100 --weight=10\n";
  upAdd->Flags().IntVarP(&st.weight, "weight", "w", 1, "server weight");
  upAdd->Flags().IntVarP(&st.maxFails, "max-fails", "", 6, "server max fails");
  // A tab separates a candidate from its description.
  upAdd->ValidArgsFunction = fixed(st, {"orvane\tthe storage service"}, kCompNoFileComp);
  upstream->AddCommand(std::move(upAdd));
  upstream->AddCommand(leaf(st, "pick [Upstream] [Address]", "Pick address", ExactArgs(2)));
  tesk->AddCommand(std::move(upstream));
  root->AddCommand(std::move(tesk));

  auto completion = leaf(st, "completion [SHELL]", "Generate completion script", ExactValidArgs(1));
  completion->DisableFlagsInUseLine = true;
  completion->ValidArgsFunction = fixed(st, {"bash", "zsh", "fish", "powershell"}, kCompNoFileComp);
  // Replaces the logging action from leaf. The generators get the root, so a script covers the
  // whole tree whichever command asked for it. The action has no return value, so a generator's
  // error is written to the error stream, apart from the script text.
  completion->Run = [](Command& cmd, const Args& args) {
    Command& top = *cmd.Root();
    Error err;
    if (args[0] == "bash")
      err = GenBashCompletion(top, cmd.OutOrStdout());
    if (args[0] == "zsh")
      err = GenZshCompletion(top, cmd.OutOrStdout());
    if (args[0] == "fish")
      err = GenFishCompletion(top, cmd.OutOrStdout(), true);
    if (args[0] == "powershell")
      err = GenPowerShellCompletion(top, cmd.OutOrStdout());
    if (err)
      cmd.ErrOrStderr() << err.message() << "\n";
  };
  root->AddCommand(std::move(completion));

  auto docs = leaf(st, "docs", "gen docs", NoArgs());
  docs->Flags().StringVarP(&st.docPath, "doc-path", "", "./docs",
                           "Path directory where you want generate doc files");
  docs->ValidArgsFunction = fixed(st, {}, kCompNoFileComp);
  // Captures the state rather than the path, because docPath has its final value only after the
  // options are parsed.
  docs->Run = [&st](Command& cmd, const Args&) {
    if (Error err = GenMarkdownTree(*cmd.Root(), st.docPath)) {
      cmd.ErrOrStderr() << err.message() << "\n";
    }
  };
  root->AddCommand(std::move(docs));

  auto order = leaf(st, "order", "Candidates in a fixed order", MaximumNArgs(1));
  // Directive bits are combined with "|"; the names are out of alphabetical order so that any
  // sorting would show.
  order->ValidArgsFunction = fixed(st, {"zeta", "alpha", "mid"}, kCompNoFileComp | kCompKeepOrder);
  root->AddCommand(std::move(order));
  auto spaceless = leaf(st, "spaceless", "A candidate without a trailing blank", ArbitraryArgs());
  spaceless->ValidArgsFunction = fixed(st, {"key"}, kCompNoFileComp | kCompNoSpace);
  root->AddCommand(std::move(spaceless));
  auto danger = leaf(st, "danger", "Candidates that look like shell code", ArbitraryArgs());
  // These must reach the command line as plain text. If a completion script evaluated one, touch
  // would leave a file such as pwned1 behind for a test to find.
  danger->ValidArgsFunction =
      fixed(st, {"$(touch pwned1)", "`touch pwned2`", "a;touch pwned3"}, kCompNoFileComp);
  root->AddCommand(std::move(danger));
  auto exts = leaf(st, "exts", "Files by extension", ArbitraryArgs());
  // With this directive the items are file extensions to filter by, not candidates.
  exts->ValidArgsFunction = fixed(st, {"json"}, kCompFilterFileExt);
  root->AddCommand(std::move(exts));
  auto dirs = leaf(st, "dirs", "Directories only", ArbitraryArgs());
  // The list is empty because the directive alone asks for directories.
  dirs->ValidArgsFunction = fixed(st, {}, kCompFilterDirs);
  root->AddCommand(std::move(dirs));

  auto secret = leaf(st, "secret", "Hidden command", ArbitraryArgs());
  // Keeps the command out of listings: completing "s" at the root offers "spaceless" but not this
  // one.
  secret->Hidden = true;
  root->AddCommand(std::move(secret));
  return root;
}

}  // namespace kedo::cli::demo
