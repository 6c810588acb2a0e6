// Time of the structural diff and its rendering on generated documents.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "diff/json.h"
#include "generate.h"
#include "jsondiff/compare.h"

namespace {

using Pair = std::pair<std::string, std::string>;

// Callers build the documents before the timed loop, so only the diff, its rendering and freeing
// the previous text are measured.
void runJsonDiff(benchmark::State& state, const Pair& docs, bool onlyDiff) {
  size_t size = 0;
  for (auto _ : state) {
    std::string text = kedo::diff::JsonDiff(docs.first, docs.second, onlyDiff, true);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["out_bytes"] = static_cast<double>(size);
  // Only the old text is counted, so the reported rate covers about half of the input when both
  // texts are of similar size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * docs.first.size()));
}

void BM_WorkedExample(benchmark::State& state) {
  static const Pair docs{
      R"({"host": "a", "port": 80, "weight": 1, "statuses": [500, 502, 503]})",
      R"({"host": "a", "port": 8080, "weight": 2, "statuses": [500, 504, 503]})"};
  runJsonDiff(state, docs, state.range(0) != 0);
}
// Argument 1 sets onlyDiff, 0 clears it.
BENCHMARK(BM_WorkedExample)->Arg(1)->Arg(0);

void BM_TenMegabytesOneChange(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count.
  static const Pair docs = kedo::bench::bigDocument(10 << 20);
  runJsonDiff(state, docs, true);
}
BENCHMARK(BM_TenMegabytesOneChange)->Unit(benchmark::kMillisecond);

// Comparison alone, without the rendering.
void BM_TenMegabytesCompareOnly(benchmark::State& state) {
  static const Pair docs = kedo::bench::bigDocument(10 << 20);
  // Built once, outside the timing.
  const kedo::jsondiff::Differ differ(30);
  for (auto _ : state) {
    auto diff = differ.Compare(docs.first, docs.second);
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_TenMegabytesCompareOnly)->Unit(benchmark::kMillisecond);

void BM_ObjectArrays(benchmark::State& state) {
  static std::map<int64_t, Pair> cache;
  Pair& docs = cache[state.range(0)];
  // Generated texts are never empty, so an empty one means this size has not been built yet.
  if (docs.first.empty())
    docs = kedo::bench::objectArrays(static_cast<size_t>(state.range(0)));
  runJsonDiff(state, docs, true);
}
// Each size gets 10 deletes, 10 inserts and 10 weight edits: for 5000, tenth is 500, so only the
// array grows.
BENCHMARK(BM_ObjectArrays)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_DeepNesting(benchmark::State& state) {
  static std::map<int64_t, Pair> cache;
  Pair& docs = cache[state.range(0)];
  if (docs.first.empty())
    docs = kedo::bench::deepNesting(static_cast<size_t>(state.range(0)));
  runJsonDiff(state, docs, true);
}
// Depth 9000 gives 4500 array-object pairs inside the outer object, 9001 levels in all.
BENCHMARK(BM_DeepNesting)->Arg(100)->Arg(1000)->Arg(9000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
