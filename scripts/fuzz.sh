#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (libraries instrumented, address and undefined
# behaviour sanitizers on) into build-fuzz/ (or $KEDO_FUZZ_BUILD_DIR) and runs each for the given
# number of seconds (default 20), starting from its seed corpus in fuzz/corpus/<target>.
# New inputs go to a scratch corpus, so the seeds in the repository stay as they are. A crash
# leaves its input in $KEDO_FUZZ_ARTIFACTS (default build-fuzz/artifacts) and fails the script.
# Inputs kept in tests/testdata/fuzz/<target>-* are replayed before each target runs.
#   ./scripts/fuzz.sh              # every target, 20 s each
#   ./scripts/fuzz.sh 600 json_fuzz cluster_file_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
dir="${KEDO_FUZZ_BUILD_DIR:-build-fuzz}"
artifacts="${KEDO_FUZZ_ARTIFACTS:-$dir/artifacts}"
./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEDO_FUZZ=ON -DKEDO_TESTS=OFF -DKEDO_BENCH=OFF -DKEDO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  scratch="$dir/corpus/$t"
  mkdir -p "$scratch"
  echo "== $t (${seconds}s)"
  # Inputs that once failed, kept as tests/testdata/fuzz/<target>-<what>, are replayed first.
  replays=(tests/testdata/fuzz/"$t"-*)
  if [ -e "${replays[0]}" ] && ! "$dir/fuzz/$t" "${replays[@]}" >"$dir/$t.log" 2>&1; then
    tail -n 60 "$dir/$t.log"
    echo "== $t FAILED on a kept input" >&2
    status=1
    continue
  fi
  # -timeout: one input running 10 s is a hang; -rss_limit_mb: a run away allocation.
  if ! "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch" "fuzz/corpus/$t" \
    2>"$dir/$t.log"; then
    tail -n 60 "$dir/$t.log"
    echo "== $t FAILED; input saved under $artifacts" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov: ' "$dir/$t.log" | tail -n 3
  fi
done
exit "$status"
