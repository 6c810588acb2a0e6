#!/usr/bin/env bash
# Configures and builds kedo into build/ (or $KEDO_BUILD_DIR). Extra arguments go to CMake;
# $KEDO_TARGETS (blank-separated) limits the build to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
dir="${KEDO_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j"$(nproc)" ${KEDO_TARGETS:+--target $KEDO_TARGETS}
