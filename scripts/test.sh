#!/usr/bin/env bash
# Builds kedo and runs the whole test suite (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh -DKEDO_WERROR=ON
cd "${KEDO_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 300
