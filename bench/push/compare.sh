#!/bin/bash
# Push benchmark against its anchors in the same run: kedo's fan-out (push_bench push), the
# asyncio client (asyncio_push.py) and, when node is installed, node's http client
# (node_push.js), each a GET + PUT to the same N fake nodes answering after 50 ms, measured as
# whole processes with /usr/bin/time -v. Runs each client RUNS times, in turn, and prints every
# run, the medians and the ratios kedo / anchor and kedo / the faster anchor.
#
# usage: compare.sh [BUILD_DIR] [NODES...]      (defaults: build-push, 1000 10000)
#        RUNS=5 compare.sh ...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-push}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
runs=${RUNS:-3}
bench=$build/bench/push/push_bench
python=/usr/bin/python3
node=$(command -v node || true)
clients=(kedo asyncio)
[ -z "$node" ] || clients+=(node)
[ -x "$bench" ] || { echo "no $bench; build the push_bench target" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# measure NAME N COMMAND...: runs COMMAND under /usr/bin/time -v; prints wall s, CPU s, peak
# MiB, failures and missing PUTs, and appends them to $tmp/NAME.N.
measure() {
  local name=$1 n=$2
  shift 2
  local out=$tmp/out err=$tmp/err rc=0
  /usr/bin/time -v "$@" >"$out" 2>"$err" || rc=$?
  local wall cpu rss failed puts
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$err")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u+s}' "$err")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$err")
  failed=$(awk '/^failed/ {print $2}' "$out")
  [ -n "$failed" ] || failed="?(rc=$rc)"
  echo count >&"${nodes[1]}"
  read -r puts <&"${nodes[0]}"
  printf '  %-7s wall %6.2f s  cpu %6.2f s  peak %7.1f MiB  failed %s  nodes without PUT %d\n' \
    "$name" "$wall" "$cpu" "$rss" "$failed" "$((n - puts))"
  if [ "$rc" -ne 0 ]; then head -3 "$err" | sed 's/^/    /'; fi
  echo "$wall $cpu $rss" >>"$tmp/$name.$n"
}

for n in "${sizes[@]}"; do
  coproc nodes { exec "$bench" serve "$n"; }
  read -r port <&"${nodes[0]}"
  echo "$n nodes (port $port), $runs runs each"
  for ((r = 0; r < runs; r++)); do
    measure kedo "$n" "$bench" push "$n" "$port"
    measure asyncio "$n" "$python" "$here/asyncio_push.py" "$n" "$port"
    [ -z "$node" ] || measure node "$n" "$node" "$here/node_push.js" "$n" "$port"
  done
  exec {nodes[1]}>&-
  wait "$nodes_PID" 2>/dev/null || true
  for col in 1 2 3; do
    case $col in 1) what="wall s" ;; 2) what="cpu s" ;; 3) what="peak MiB" ;; esac
    line=$(printf '  median %-8s' "$what")
    best=
    for c in "${clients[@]}"; do
      m=$(cut -d' ' -f$col "$tmp/$c.$n" | median)
      line+=$(printf '  %s %8.2f' "$c" "$m")
      [ "$c" = kedo ] && k=$m && continue
      line+=$(awk -v k="$k" -v m="$m" 'BEGIN {printf " (ratio %.2f)", k / m}')
      best=$(awk -v b="$best" -v m="$m" 'BEGIN {print (b == "" || m < b) ? m : b}')
    done
    line+=$(awk -v k="$k" -v b="$best" 'BEGIN {printf "  kedo / faster anchor %.2f", k / b}')
    echo "$line"
  done
done
