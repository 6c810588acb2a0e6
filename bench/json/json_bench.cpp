// Throughput of the JSON reader, the stored layout and the path setter on generated documents.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "generate.h"
#include "json/layout.h"
#include "json/parse.h"
#include "json/path.h"

namespace {

const std::string& doc(size_t megabytes) {
  static std::map<size_t, std::string> docs;
  std::string& d = docs[megabytes];
  if (d.empty())
    d = kedo::bench::GenerateConfig(megabytes << 20);
  return d;
}

void BM_Layout(benchmark::State& state) {
  const std::string& text = doc(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kedo::Result<std::string> r = kedo::json::Layout(text);
    if (!r.ok())
      state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Layout)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = doc(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kedo::Result<kedo::json::Value> r = kedo::json::Parse(text);
    if (!r.ok())
      state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Replaces a member near the end of a 10 MB document, creates one that is missing, and sets a
// whole document's worth of new member under an escaped name.
void BM_SetPath(benchmark::State& state) {
  const std::string& text = doc(10);
  const char* paths[] = {"default", "buckets.new\\.bucket.limits", "servers"};
  const char* path = paths[state.range(0)];
  for (auto _ : state) {
    kedo::Result<std::string> r = kedo::json::SetPath(text, path, R"({"GET":{"capacity":1}})");
    if (!r.ok())
      state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SetPath)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
