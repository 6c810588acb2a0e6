#!/bin/bash
# The goals of `watch`: a write by another client shown within one round trip plus 50 ms, with
# Consul DELAY_MS away (latency_proxy); and an idle watch's cost, as the difference between two
# watches of SHORT_S and LONG_S seconds with --wait WAIT, so that start-up does not count
# (below 1 ms of CPU per minute, one request per wait period), against the least any client
# pays for it in the same run (watch_anchor). See watch_bench.py.
#
# usage: watch.sh [BUILD_DIR]     (default: build; needs kedo, devconsul, latency_proxy,
#        watch_anchor:
#        KEDO_BUILD_DIR=BUILD_DIR scripts/build-bench.sh)
#        DELAY_MS=50 RUNS=10 SHORT_S=60 LONG_S=300 WAIT=10s watch.sh ...
#        SHORT_S=10 LONG_S=40 watch.sh ...     a quick try of the idle part
#        PARTS=latency watch.sh ...            one part only (latency, idle)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
proxy=$build/bench/latency/latency_proxy
anchor=$build/bench/latency/watch_anchor
for f in "$kedo" "$devconsul" "$proxy" "$anchor"; do
  [ -x "$f" ] || { echo "no $f; build it with KEDO_BUILD_DIR=$build scripts/build-bench.sh" >&2; exit 1; }
done
# Debian's interpreter: the standard library is all the harness needs.
exec /usr/bin/python3 "$here/watch_bench.py" "$kedo" "$devconsul" "$proxy" "$anchor"
