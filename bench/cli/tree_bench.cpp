// Start-up cost of the command framework: building a tree of about sixty commands and running
// one command line through it (lookup, option parsing, initializer, hook, action).
#include <benchmark/benchmark.h>

#include <sstream>

#include "cli/command.h"

namespace {

using kedo::cli::Args;
using kedo::cli::Command;

// Times three jobs on one command tree: building it, building it and running a command line, and
// rendering the root's help. newTree assembles the tree from newLeaf commands, and each AddCommand
// moves a child into its parent. Flags and leaf actions write into a shared Options object through
// pointers and references, so that object must outlive the tree. The benchmarks ensure this by
// declaring it first.
struct Options {
  bool preview = false, verbose = false, allDiff = false;
  std::string host;
  int64_t weight = 0, maxFails = 0, failTimeout = 0;
};

// Each command except the root starts here, with an action already set; newTree clears Run again
// on those that only group subcommands.
std::unique_ptr<Command> newLeaf(const std::string& use, Options& o) {
  auto c = std::make_unique<Command>();
  c->Use = use;
  c->Short = "Displays " + use;
  // The upper bound fits the longest usage line below, set-multiplier, which names a bucket, a
  // method and a multiplier.
  c->Args = kedo::cli::RangeArgs(0, 3);
  // Holds a reference to the caller's Options and adds to the same field that the --weight flag of
  // "add" is bound to.
  c->Run = [&o](Command&, const Args& args) { o.weight += static_cast<int64_t>(args.size()); };
  return c;
}

// Two service sub-trees of about twenty-five commands each plus the fixed commands.
std::unique_ptr<Command> newTree(Options& o) {
  auto root = std::make_unique<Command>();
  root->Use = "kedo";
  root->Short = "Storage Command Line utility for cluster management";
  root->Version = "0.0.4 (abc), runtime:linux/amd64 c++20";
  root->PersistentFlags().BoolVarP(&o.preview, "preview", "p", false, "preview change");
  root->PersistentFlags().BoolVarP(&o.verbose, "verbose", "v", false, "verbose");
  root->PersistentFlags().BoolVarP(&o.allDiff, "all-diff", "a", false, "all diff");
  root->PersistentPreRun = [](Command&, const Args&) {};
  root->OnInitialize([] {});
  for (const char* name : {"clean", "completion", "docs", "update"}) {
    root->AddCommand(newLeaf(name, o));
  }
  auto config = newLeaf("config", o);
  config->Run = nullptr;
  for (const char* name : {"import", "use-cluster", "get-clusters", "add-cluster", "remove-cluster",
                           "current-cluster"}) {
    config->AddCommand(newLeaf(name, o));
  }
  // Ownership passes to the root here and config becomes null, so its subcommands have to be
  // attached before this line.
  root->AddCommand(std::move(config));
  for (const char* service : {"orvane", "tesk"}) {
    auto svc = newLeaf(service, o);
    svc->Run = nullptr;
    svc->PersistentPreRun = [](Command&, const Args&) {};
    svc->AddCommand(newLeaf("ls", o));
    auto limit = newLeaf("limit", o);
    limit->Run = nullptr;
    for (const char* kind : {"bucket", "uri"}) {
      auto k = newLeaf(kind, o);
      k->Run = nullptr;
      k->AddCommand(newLeaf("get [Bucket] [Method]", o));
      k->AddCommand(newLeaf("set-multiplier [Bucket] [Method] [Multiplier]", o));
      limit->AddCommand(std::move(k));
    }
    svc->AddCommand(std::move(limit));
    auto upstream = newLeaf("upstream", o);
    upstream->Run = nullptr;
    upstream->PersistentFlags().StringVarP(&o.host, "service-host", "", "",
                                           "specific service host");
    upstream->AddCommand(newLeaf("ls", o));
    upstream->AddCommand(newLeaf("get [Upstream]", o));
    auto add = newLeaf("add [Upstream] [Address]", o);
    // Both passes of the service loop bind these flags to the same three fields, so the two "add"
    // commands share their storage.
    add->Flags().IntVarP(&o.weight, "weight", "w", 1, "server weight");
    add->Flags().IntVarP(&o.maxFails, "max-fails", "", 6, "server max fails");
    add->Flags().IntVarP(&o.failTimeout, "fail-timeout", "", 30, "server fail timeout second");
    upstream->AddCommand(std::move(add));
    upstream->AddCommand(newLeaf("pick [Upstream] [Address]", o));
    svc->AddCommand(std::move(upstream));
    auto rollback = newLeaf("rollback", o);
    rollback->Run = nullptr;
    for (const char* name : {"ls", "diff", "set"})
      rollback->AddCommand(newLeaf(name, o));
    svc->AddCommand(std::move(rollback));
    root->AddCommand(std::move(svc));
  }
  return root;
}

void BM_BuildTree(benchmark::State& state) {
  for (auto _ : state) {
    Options o;
    // The returned tree is a temporary destroyed at the end of this statement, so the time covers
    // tearing the tree down as well as building it.
    benchmark::DoNotOptimize(newTree(o));
  }
}
BENCHMARK(BM_BuildTree);

void BM_BuildAndRun(benchmark::State& state) {
  // Three words pick the command, two are its positional arguments (within the limit of three),
  // and the rest are a flag with a value and two joined switches.
  const Args args = {"tesk", "upstream", "add", "orvane", "192.0.2.10:5100", "-w", "3", "-pv"};
  for (auto _ : state) {
    // Fresh options for each pass keep the action's additions to weight from piling up across
    // iterations.
    Options o;
    std::ostringstream out, err;
    std::unique_ptr<Command> root = newTree(o);
    root->SetOut(&out);
    root->SetErr(&err);
    benchmark::DoNotOptimize(root->Execute(args));
  }
}
BENCHMARK(BM_BuildAndRun);

void BM_RootHelp(benchmark::State& state) {
  Options o;
  std::unique_ptr<Command> root = newTree(o);
  // Done once ahead of the loop, so only the rendering of the help text is timed.
  root->InitDefaults();
  for (auto _ : state)
    benchmark::DoNotOptimize(root->HelpString());
}
BENCHMARK(BM_RootHelp);

}  // namespace
