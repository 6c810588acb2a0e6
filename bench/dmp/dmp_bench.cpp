// Patch making on long texts with a few edits and on a short pair (compare with reference.js).
#include <benchmark/benchmark.h>

#include "dmp/dmp.h"
#include "inputs.h"

namespace kedo::dmp {
namespace {

// Times PatchMake plus the conversion of its patches to text, since both calls sit inside the
// loop. The benchmarks below differ only in the pair of texts they hand over: three generated
// pairs of a million characters and two short literal ones. The reported length is that of the
// last iteration.
void runPatchMake(benchmark::State& state, const std::string& a, const std::string& b) {
  DiffMatchPatch dmp;
  size_t textLength = 0;
  for (auto _ : state) {
    std::vector<Patch> patches = dmp.PatchMake(a, b);
    benchmark::DoNotOptimize(patches.data());
    textLength = DiffMatchPatch::PatchToText(patches).size();
  }
  // Lets a run be checked against the reference's patch text length.
  state.counters["patch_text_bytes"] = static_cast<double>(textLength);
}

void BM_PatchMake1M(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the texts are generated only on the first call.
  static const auto pair = bench::EditedPair(1'000'000, 5, bench::Kind::kAscii);
  runPatchMake(state, pair.first, pair.second);
}
BENCHMARK(BM_PatchMake1M)->Unit(benchmark::kMillisecond);

void BM_PatchMake1MLines(benchmark::State& state) {
  static const auto pair = bench::EditedPair(1'000'000, 5, bench::Kind::kLines);
  runPatchMake(state, pair.first, pair.second);
}
BENCHMARK(BM_PatchMake1MLines)->Unit(benchmark::kMillisecond);

void BM_PatchMake1MUnicode(benchmark::State& state) {
  // The length counts characters, not bytes: with 4 two-byte and 1 three-byte letters among 36,
  // the text averages 42/36 bytes a character, about 1.17 MB.
  static const auto pair = bench::EditedPair(1'000'000, 5, bench::Kind::kUnicode);
  runPatchMake(state, pair.first, pair.second);
}
BENCHMARK(BM_PatchMake1MUnicode)->Unit(benchmark::kMillisecond);

void BM_PatchMakeShortUnicode(benchmark::State& state) {
  // The first literal is split after \x9F because a hex escape takes in every hex digit that
  // follows, and the "e" would become part of it.
  runPatchMake(state,
               "Gr\xC3\xBC\xC3\x9F"
               "e: the quick brown fox jumps over the lazy dog.",
               "Gr\xC3\xBCsse: that quick brown fox jumped over a lazy dog.");
}
BENCHMARK(BM_PatchMakeShortUnicode)->Unit(benchmark::kMicrosecond);

void BM_PatchMakeShort(benchmark::State& state) {
  runPatchMake(state, "The quick brown fox jumps over the lazy dog.",
               "That quick brown fox jumped over a lazy dog.");
}
BENCHMARK(BM_PatchMakeShort)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kedo::dmp
