#!/bin/bash
# Push benchmark against its anchors in the same run: kedo's fan-out (push_bench push), the
# asyncio client (asyncio_push.py) and, when node is installed, node's http client
# (node_push.js), each a GET + PUT to the same N fake nodes answering after 50 ms, measured as
# whole processes with /usr/bin/time -v. When the build also has kedo and devconsul, the whole
# command `kedo tesk upstream add` (kedo-add) is measured as well: it reads its nodes and the
# document from a devconsul seeded with N tesk nodes, writes the document and pushes the new
# server list to the same nodes, which listen on tesk's node port for every client. Runs each
# client RUNS times, in turn, and prints every run, the medians and the ratios of kedo and
# kedo-add to each anchor and to the faster anchor, and each client's CPU per request (its median
# user + system time over the 2 x N node requests, GET and PUT; kedo-add's few Consul requests
# and its start are counted in its share).
#
# usage: compare.sh [BUILD_DIR] [NODES...]      (defaults: build-push, 1000 10000)
#        RUNS=5 compare.sh ...
#        BASE=BUILD_DIR compare.sh ...  also measures that build's fan-out (kedo-base), e.g. a
#                                       build of the main branch, before and after in one run
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-push}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
runs=${RUNS:-3}
bench=$build/bench/push/push_bench
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
python=/usr/bin/python3
node=$(command -v node || true)
teskPort=1992 # tesk's node port: kedo-add pushes there
subjects=(kedo)
anchors=(asyncio)
[ -z "$node" ] || anchors+=(node)
[ -x "$bench" ] || { echo "no $bench; build it with KEDO_BUILD_DIR=$build scripts/build-bench.sh" >&2; exit 1; }
baseBench=
if [ -n "${BASE:-}" ]; then
  baseBench=$BASE/bench/push/push_bench
  [ -x "$baseBench" ] || { echo "no $baseBench" >&2; exit 1; }
  subjects+=(kedo-base)
fi
if [ -x "$kedo" ] && [ -x "$devconsul" ]; then
  subjects+=(kedo-add)
else
  echo "no $kedo or $devconsul: kedo-add left out (build the kedo and devconsul targets)" >&2
fi
clients=("${subjects[@]}" "${anchors[@]}")
withAdd() { [[ " ${subjects[*]} " == *" kedo-add "* ]]; }

# shellcheck source=bench/push/consul.sh
. "$(dirname "$0")/consul.sh"
# The upstream tesk/web every run pushes to.
web='{"dns": false, "keepalive_size": 64, "keepalive_timeout": 60, "pool_size": 128, "read_timeout": 60, "send_timeout": 60, "timeout": 5, "try": 3, "try_timeout": 10, "typ": "http", "http_opts": {"statuses": {"502": true}, "query": ""}, "servers": [{"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5100, "weight": 1}]}'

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
  # kedo-add reports its nodes in the push status table: count the FAILED rows.
  if [ -z "$failed" ] && grep -q "Update Servers:" "$out"; then
    failed=$(grep -c FAILED "$out" || true)
  fi
  [ -n "$failed" ] || failed="?(rc=$rc)"
  echo count >&"${nodes[1]}"
  read -r puts <&"${nodes[0]}"
  printf '  %-8s wall %6.2f s  cpu %6.2f s  peak %7.1f MiB  failed %s  nodes without PUT %d\n' \
    "$name" "$wall" "$cpu" "$rss" "$failed" "$((n - puts))"
  if [ "$rc" -ne 0 ]; then head -3 "$err" | sed 's/^/    /'; fi
  echo "$wall $cpu $rss" >>"$tmp/$name.$n"
}

for n in "${sizes[@]}"; do
  coproc nodes { exec "$bench" serve "$n" "$teskPort"; }
  read -r port <&"${nodes[0]}"
  if withAdd; then start_consul "$n" 88 "$web"; fi
  echo "$n nodes (port $port), $runs runs each"
  for ((r = 0; r < runs; r++)); do
    measure kedo "$n" "$bench" push "$n" "$port"
    [ -z "$baseBench" ] || measure kedo-base "$n" "$baseBench" push "$n" "$port"
    if withAdd; then
      # A new weight every run, so that every run changes the document.
      measure kedo-add "$n" "$kedo" tesk upstream add web 192.0.2.10:5100 --weight=$((2 + r % 48))
    fi
    measure asyncio "$n" "$python" "$here/asyncio_push.py" "$n" "$port"
    [ -z "$node" ] || measure node "$n" "$node" "$here/node_push.js" "$n" "$port"
  done
  exec {nodes[1]}>&-
  wait "$nodes_PID" 2>/dev/null || true
  stop_consul
  for col in 1 2 3; do
    case $col in 1) what="wall s" ;; 2) what="cpu s" ;; 3) what="peak MiB" ;; esac
    declare -A med=()
    line=$(printf '  median %-8s' "$what")
    for c in "${clients[@]}"; do
      med[$c]=$(cut -d' ' -f$col "$tmp/$c.$n" | median)
      line+=$(printf '  %s %8.2f' "$c" "${med[$c]}")
    done
    echo "$line"
    best=
    for a in "${anchors[@]}"; do
      best=$(awk -v b="$best" -v m="${med[$a]}" 'BEGIN {print (b == "" || m < b) ? m : b}')
    done
    for s in "${subjects[@]}"; do
      line=$(printf '    %-8s' "$s")
      for a in "${anchors[@]}"; do
        line+=$(awk -v k="${med[$s]}" -v m="${med[$a]}" -v a="$a" \
          'BEGIN {printf "  / %s %.2f", a, k / m}')
      done
      line+=$(awk -v k="${med[$s]}" -v b="$best" 'BEGIN {printf "  / faster anchor %.2f", k / b}')
      echo "$line"
    done
    if [ "$col" = 2 ]; then
      line=$(printf '  cpu per request  ')
      for c in "${clients[@]}"; do
        line+=$(awk -v c="$c" -v s="${med[$c]}" -v n="$n" 'BEGIN {printf "  %s %.1f us", c, s * 1e6 / (2 * n)}')
      done
      echo "$line"
    fi
    unset med
  done
done
