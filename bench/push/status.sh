#!/bin/bash
# upstream status against the push, in one run: the CPU per node of `kedo tesk upstream status`
# (one GET per node, the answer compared with Consul's list, the table printed) against that of the
# push's GET half (push_bench gets: each node's GET and the edit the push makes of its answer, on
# the push's fan-out, without a PUT) and of the whole push `kedo tesk upstream push` (GET + PUT
# per node). push_bench status does the look of upstream status on the same fan-out, without
# kedo's start, Consul and table: the comparison's own cost beside the edit's. N fake nodes
# (push_bench serve, a process of its own) answer after 50 ms with a node document of four
# servers, on tesk's node port; a devconsul holds the upstream web, whose list equals the nodes'
# (every node IN SYNC), and api, whose list differs by one server and one weight (every node
# DIFFERS). The clients run in turn, RUNS times, each measured as a whole process; prints every
# run, the median CPU per node (user + system over N) and the ratios of the medians (goal: at most
# 1) to the GET half on the fan-out; to the whole push without its PUTs (kedo's push less what the
# PUTs add on the fan-out, push_bench push against push_bench gets), the same whole command as
# status; and to half the push.
#
# With BEFORE set to another kedo binary (an earlier build), its upstream status runs in the same
# turns too (status-in-sync-before, status-differ-before), so that a change is measured against
# the same GET half.
#
# usage: status.sh [BUILD_DIR] [NODES...]      (defaults: build, 10000)
#        RUNS=15 status.sh ...
#        BEFORE=/path/to/older/kedo status.sh ...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000)
runs=${RUNS:-9}
bench=$build/bench/push/push_bench
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
python=/usr/bin/python3
teskPort=1992
before=${BEFORE:-}
for f in "$bench" "$kedo" "$devconsul" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "no $f; build kedo, devconsul and the benchmarks (scripts/build-bench.sh)" >&2; exit 1; }
done

# shellcheck source=bench/push/consul.sh
. "$(dirname "$0")/consul.sh"
server() { # host port weight
  printf '{"fail_timeout": 30, "host": "%s", "max_fails": 6, "port": %d, "weight": %d}' "$1" "$2" "$3"
}
held="[$(server 192.0.2.10 5100 1), $(server 192.0.2.11 5100 1), $(server 192.0.2.12 5100 2), $(server 192.0.2.13 5100 2)]"
web="{\"servers\": $held, \"try\": 3}"
api="{\"servers\": [$(server 192.0.2.10 5100 1), $(server 192.0.2.11 5100 5), $(server 192.0.2.12 5100 2), $(server 192.0.2.14 5100 2)], \"try\": 3}"

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# measure NAME N COMMAND...: runs COMMAND with its output in $tmp/out; prints wall s, CPU s (user
# + system, from wait4 to the microsecond: /usr/bin/time shows hundredths, a microsecond per node
# at 10,000), peak MiB, its exit status and the nodes that got a PUT, and appends wall and CPU to
# $tmp/NAME.N.
measure() {
  local name=$1 n=$2
  shift 2
  local wall cpu rss rc puts
  read -r wall cpu rss rc < <("$python" -c '
import os, subprocess, sys, time
start = time.monotonic()
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "wb") as err:
    p = subprocess.Popen(sys.argv[3:], stdout=out, stderr=err)
    _, status, use = os.wait4(p.pid, 0)
print("%.3f %.4f %.1f %d" % (time.monotonic() - start, use.ru_utime + use.ru_stime,
                             use.ru_maxrss / 1024, os.waitstatus_to_exitcode(status)))
' "$tmp/out" "$tmp/err" "$@")
  echo count >&"${nodes[1]}"
  read -r puts <&"${nodes[0]}"
  printf '  %-20s wall %6.2f s  cpu %7.3f s  peak %7.1f MiB  exit %d  PUTs %d  %s\n' \
    "$name" "$wall" "$cpu" "$rss" "$rc" "$puts" "$(grep -E '^[0-9]+ nodes?:|^failed' "$tmp/out" | head -1)"
  echo "$wall $cpu" >>"$tmp/$name.$n"
}

for n in "${sizes[@]}"; do
  coproc nodes { exec "$bench" serve "$n" "$teskPort" "$(echo "$held" | tr -d ' ')"; }
  read -r port <&"${nodes[0]}"
  start_consul "$n" 88 "$web" "{\"config/tesk/upstreams/api\": $api}"
  echo "$n nodes (port $port), $runs runs each"
  for ((r = 0; r < runs; r++)); do
    measure status-in-sync "$n" "$kedo" tesk upstream status web
    measure status-differ "$n" "$kedo" tesk upstream status api
    if [ -n "$before" ]; then
      measure status-in-sync-before "$n" "$before" tesk upstream status web
      measure status-differ-before "$n" "$before" tesk upstream status api
    fi
    measure get-half "$n" "$bench" gets "$n" "$port"
    measure compare "$n" "$bench" status "$n" "$port" "$(echo "$held" | tr -d ' ')"
    measure fanout-push "$n" "$bench" push "$n" "$port"
    measure push "$n" "$kedo" tesk upstream push web
  done
  exec {nodes[1]}>&-
  wait "$nodes_PID" 2>/dev/null || true
  stop_consul
  declare -A cpu=()
  line=$(printf '  median cpu per node')
  clients=(status-in-sync status-differ)
  [ -z "$before" ] || clients+=(status-in-sync-before status-differ-before)
  clients+=(compare get-half fanout-push push)
  for c in "${clients[@]}"; do
    cpu[$c]=$(cut -d' ' -f2 "$tmp/$c.$n" | median)
    line+=$(awk -v c="$c" -v s="${cpu[$c]}" -v n="$n" 'BEGIN {printf "  %s %.1f us", c, s * 1e6 / n}')
  done
  echo "$line"
  # The GET half of the whole push: the push without what its PUTs cost on the fan-out.
  whole=$(awk -v p="${cpu[push]}" -v f="${cpu[fanout-push]}" -v g="${cpu[get-half]}" \
    'BEGIN {print p - (f - g)}')
  awk -v w="$whole" -v n="$n" 'BEGIN {printf "  the whole push without its PUTs %.1f us per node\n", w * 1e6 / n}'
  for c in "${clients[@]}"; do
    case $c in get-half | fanout-push | push) continue ;; esac
    awk -v c="$c" -v s="${cpu[$c]}" -v g="${cpu[get-half]}" -v w="$whole" -v p="${cpu[push]}" \
      'BEGIN {printf "    %-20s / get-half %.2f  / whole push without PUTs %.2f  / half the push %.2f\n", c, s / g, s / w, s / (p / 2)}'
  done
  unset cpu
done
