#!/bin/bash
# Peak memory of a push of large documents, against its goal: the node answer budget plus 64 KiB
# per node; and once per shape that of `upstream status`, which reads the same answers. Runs `kedo tesk upstream push web` (reads Consul, then a GET and a PUT per node) as a
# whole process under /usr/bin/time -v against N fake nodes (big_nodes.py, a process of its own)
# that each answer a document of BYTES bytes, for each shape N:BYTES (default: 24 nodes x 60 MiB
# and 200 nodes x 5 MiB). Each shape also runs once with tiny documents (kedo's own memory, with
# its libraries and the push's bookkeeping), and, with UNBOUNDED=1, once with a budget too large
# to matter (all answers at once, as before the budget). Prints every run: wall time, peak
# resident memory, the nodes that took their PUT and the sizes of the PUT bodies they got.
#
# usage: memory.sh [BUILD_DIR]            (default: build)
#        RUNS=3 SHAPES="24:62914560 200:5242880" UNBOUNDED=1 memory.sh build
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
python=/usr/bin/python3
runs=${RUNS:-3}
shapes=${SHAPES:-"24:62914560 200:5242880"}
budget=$((256 << 20)) # the default answer budget
[ -x "$kedo" ] && [ -x "$devconsul" ] || {
  echo "no $kedo or $devconsul: build the kedo and devconsul targets" >&2
  exit 1
}

# shellcheck source=bench/push/consul.sh
. "$(dirname "$0")/consul.sh"
# The upstream tesk/web every run pushes to.
web='{"servers": [{"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5100, "weight": 1}], "try": 3}'

# measure LABEL N [VAR=VALUE...]: one push (`upstream status` for the label status) under
# /usr/bin/time -v with the nodes running; prints wall s, peak MiB, and what the nodes got.
measure() {
  local label=$1 n=$2 rc=0 sub=push
  shift 2
  [ "$label" != status ] || sub=status
  env "$@" /usr/bin/time -v "$kedo" tesk upstream "$sub" web >"$tmp/out" 2>"$tmp/err" || rc=$?
  local wall rss got
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {k=split($2,p,":"); s=0; for(i=1;i<=k;i++) s=s*60+p[i]; print s}' "$tmp/err")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$tmp/err")
  echo count >&"${nodes[1]}"
  read -r got <&"${nodes[0]}"
  printf '  %-10s wall %6.2f s  peak %7.1f MiB  PUTs (count, smallest, largest body) %s\n' \
    "$label" "$wall" "$rss" "$got"
  if [ "$rc" -ne 0 ]; then grep -v '^\s' "$tmp/err" | head -3 | sed 's/^/    /'; fi
  echo "$rss" >>"$tmp/$label"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

for shape in $shapes; do
  n=${shape%%:*}
  bytes=${shape##*:}
  start_consul "$n" 87 "$web"
  rm -f "$tmp/budget" "$tmp/tiny" "$tmp/unbounded" "$tmp/status"
  goal=$(awk -v b="$budget" -v n="$n" 'BEGIN {printf "%.1f", (b + n * 65536) / 1048576}')
  echo "$n nodes x $bytes bytes, budget $((budget >> 20)) MiB, goal $goal MiB, $runs runs"
  coproc nodes { exec "$python" "$here/big_nodes.py" "$n" "$bytes"; }
  read -r _ <&"${nodes[0]}"
  for ((r = 0; r < runs; r++)); do
    measure budget "$n"
    if [ -n "${UNBOUNDED:-}" ] && [ "$r" -eq 0 ]; then
      measure unbounded "$n" KEDO_TEST_PUSH_MEMORY_BUDGET=$((1 << 40))
    fi
  done
  # upstream status reads the same answers within the same budget (and sends nothing).
  measure status "$n"
  exec {nodes[1]}>&-
  wait "$nodes_PID" 2>/dev/null || true
  coproc nodes { exec "$python" "$here/big_nodes.py" "$n" 1000; }
  read -r _ <&"${nodes[0]}"
  measure tiny "$n"
  exec {nodes[1]}>&-
  wait "$nodes_PID" 2>/dev/null || true
  stop_consul
  med=$(median <"$tmp/budget")
  printf '  median peak %.1f MiB = %.2f of the goal (%s MiB); kedo without documents %.1f MiB\n' \
    "$med" "$(awk -v m="$med" -v g="$goal" 'BEGIN {print m / g}')" "$goal" "$(cat "$tmp/tiny")"
  printf '  upstream status %.1f MiB = %.2f of the goal\n' "$(cat "$tmp/status")" \
    "$(awk -v m="$(cat "$tmp/status")" -v g="$goal" 'BEGIN {print m / g}')"
done
