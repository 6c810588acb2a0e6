#!/usr/bin/env bash
# Builds the whole test suite with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $KEDO_ASAN_BUILD_DIR) and runs it. Any sanitizer report fails the test that
# triggered it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KEDO_ASAN_BUILD_DIR:-build-asan}"
./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEDO_SANITIZERS=address,undefined -DKEDO_BENCH=OFF -DKEDO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Tests that cannot hold under the sanitizers' slow-down are left out here (they run in the
# plain build), each with its reason:
exclude=(
)
exclude_re=""
if ((${#exclude[@]})); then
  exclude_re="$(IFS='|'; echo "${exclude[*]}")"
fi
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 ${exclude_re:+-E "$exclude_re"}
