#!/usr/bin/env bash
# Builds the test executables whose code starts threads (the node fan-out and HTTP client, the
# download progress bar and the push progress line, the deep-stack diff worker, the release
# download) with clang and ThreadSanitizer into build-tsan/ (or $KEDO_TSAN_BUILD_DIR) and runs
# them. Only those targets are built, which keeps the step short. Any race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KEDO_TSAN_BUILD_DIR:-build-tsan}"
tests=(http push jsondiff release)
./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEDO_SANITIZERS=thread -DKEDO_BENCH=OFF -DKEDO_WERROR=ON >/dev/null
targets=()
for t in "${tests[@]}"; do targets+=("${t}_test"); done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

# The system's libcpp-httplib and libcurl are not instrumented: their own locking is invisible
# to the sanitizer, so accesses made inside them are not judged. The variables reach child
# processes too (tests/support/env.cpp passes TSAN_OPTIONS on).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
status=0
for t in "${tests[@]}"; do
  echo "== ${t}_test (ThreadSanitizer)"
  if ! "$dir/tests/$t/${t}_test" --gtest_brief=1; then
    echo "== ${t}_test FAILED under ThreadSanitizer" >&2
    status=1
  fi
done
exit "$status"
