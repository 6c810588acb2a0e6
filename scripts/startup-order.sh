#!/usr/bin/env bash
# Writes src/startup.order, the functions kedo runs to start the commands that need no network,
# in the order the link lays them out (see src/CMakeLists.txt). Traces the given build's kedo under
# callgrind (valgrind) and lists every function it entered by its linker name. Run it again after
# start-up code changes; the list only steers the layout, so a stale one is harmless.
#   scripts/startup-order.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
kedo="$build/src/kedo"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -x "$kedo" ] || { echo "no $kedo" >&2; exit 1; }
. bench/startup/sandbox.sh
runs=("--version" "config get-clusters" "clean dist" "completion bash" "tesk --help")
i=0
for run in "${runs[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/trace.$i" "$kedo" $run \
    >/dev/null 2>&1
done
{
  echo "# Functions of kedo's start-up, laid out first and in this order by the link."
  echo "# Made by scripts/startup-order.sh from: ${runs[*]}"
  cat "$work"/trace.* | sed -n -E 's/^c?fn=\([0-9]+\) //p' | grep -v -E '^(0x|\(below main\))' |
    awk '!seen[$0]++'
} >src/startup.order
echo "src/startup.order: $(grep -vc '^#' src/startup.order) functions"
