#!/usr/bin/env bash
# Makes release VERSION of kedo: a Release build whose version line carries VERSION and the
# commit, packed into OUTDIR (default dist/) as `kedo update` reads it (see pack-release.sh).
# Serve OUTDIR as the release URL. Its last line is the path of the release directory.
set -euo pipefail
here="$PWD"
cd "$(dirname "$0")/.."
root="$PWD"
. scripts/lib/release-common.sh
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 VERSION [OUTDIR]" >&2
  exit 1
fi
version="$(kedo_version "$1")"
out="$(cd "$here" && realpath -m "${2:-$root/dist}")"
bin="$(./scripts/build-release.sh "$version" | tail -n1)"
./scripts/pack-release.sh "$bin" "$version" "$out"
