#!/usr/bin/env bash
# Builds kedo in Release mode into build-release/ (or $KEDO_RELEASE_BUILD_DIR) with the version
# line carrying VERSION and the checked-out commit. Its last line is the path of the executable.
# A second run with the same VERSION on the same commit rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/release-common.sh
if [ $# -ne 1 ]; then
  echo "usage: $0 VERSION" >&2
  exit 1
fi
version="$(kedo_version "$1")"
./scripts/install-deps.sh
dir="${KEDO_RELEASE_BUILD_DIR:-build-release}"
commit="$(git rev-parse --short HEAD 2>/dev/null || true)"
# Source paths are mapped to "." so that the executable does not depend on where the checkout is.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEDO_TESTS=OFF \
  -DKEDO_VERSION="$version" -DKEDO_COMMIT="$commit" \
  -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$PWD=." >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kedo >&2
bin="$PWD/$dir/src/kedo"
line="$("$bin" --version | head -n1)"
if [[ "$line" != "kedo version $version ($commit), "* ]]; then
  echo "the built executable reports '$line', not version $version ($commit)" >&2
  exit 1
fi
echo "$bin"
