#!/usr/bin/env bash
# Start-up of commands that need no network, against a trivial C++ program, timed in turn (one run
# of each per round, 500 rounds) so that load drift touches every command alike. Prints the
# medians and each one's ratio to the trivial program's; the goal is at most 1.5. `kedo clean
# dist` removes the download directory that `kedo --version` made earlier in the same round, one
# rmdir its anchor does not do. The last line is the trivial program making and removing that
# directory: an upper bound of what the directory work costs.
# Usage: bench/startup/run.sh [build dir]
set -euo pipefail
build="${1:-build}"
kedo="$build/src/kedo"
anchor="$build/bench/startup/startup_anchor"
timer="$build/bench/startup/startup_interleave"
for f in "$kedo" "$anchor" "$timer"; do
  [ -x "$f" ] || { echo "no $f: build with ./scripts/build-bench.sh" >&2; exit 1; }
done
. "$(dirname "$0")/sandbox.sh"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$timer" 500 "$anchor" \; "$kedo" --version \; "$kedo" config get-clusters \
  \; "$kedo" completion bash \; "$kedo" clean dist \; "$anchor" "$work/cache/kedo/dist"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
