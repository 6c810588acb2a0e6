#!/usr/bin/env bash
# Builds kedo, the dev server and the benchmarks (KEDO_BENCH=ON, needs Google Benchmark) into
# build/ (or $KEDO_BUILD_DIR), for the scripts and executables under bench/. Extra arguments go
# to CMake, as with build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/build.sh -DKEDO_BENCH=ON "$@"
