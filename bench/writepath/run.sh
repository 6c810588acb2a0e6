#!/usr/bin/env bash
# The write path end to end: `kedo tesk rollback set limits <time> --preview` of a stored version
# of 1, 10 and 50 MB against a stored `{}` in a dev Consul server, against `jq -S .` on the same
# compact document, in the same run. Prints per size the median wall time and the mean CPU time
# (user + system) of both (hyperfine), their peak resident memory (/usr/bin/time -v) and the
# kedo/jq ratios, and the load of the machine before and after.
#
#   bench/writepath/run.sh [BUILD_DIR] [MEGABYTES...]     (defaults: build, 1 10 50)
#
# The build needs the kedo, devconsul and json_layout_file targets (the last comes with
# -DKEDO_BENCH=ON).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50)
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
gen=$build/bench/json/json_layout_file
for f in "$kedo" "$devconsul" "$gen"; do
  [ -x "$f" ] || { echo "no $f: build the kedo, devconsul and json_layout_file targets" >&2; exit 1; }
done
for cmd in jq hyperfine /usr/bin/time python3; do
  command -v "$cmd" >/dev/null || { echo "$cmd is needed" >&2; exit 1; }
done

tmp=$(mktemp -d)
consul_pid=
cleanup() {
  if [ -n "$consul_pid" ]; then
    kill "$consul_pid" 2>/dev/null || true
    wait "$consul_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export KEDO_CONFIG=$tmp/config KEDO_CACHE=$tmp/cache

# A dev Consul holding an enabled global record for tesk and tesk's limit document `{}`.
printf '%s\n' '{"prefix": "config", "kv": {"config/kedo": {"enable": true, "services": {"tesk": ["127.0.0.1"]}}, "config/tesk/limits": {}}}' >"$tmp/seed.json"
"$devconsul" --listen 127.0.0.1:0 --seed "$tmp/seed.json" >"$tmp/consul.log" 2>&1 &
consul_pid=$!
address=
for _ in $(seq 100); do
  address=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$tmp/consul.log" | head -n1)
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { cat "$tmp/consul.log" >&2; echo "devconsul did not start" >&2; exit 1; }
mkdir -p "$KEDO_CONFIG/kedo"
printf 'current-cluster: bench\nclusters:\n- name: bench\n  address: %s\n  config-prefix: config\n' \
  "$address" >"$KEDO_CONFIG/kedo/config.yaml"
versions=$KEDO_CACHE/kedo/cache/bench/tesk/limits
mkdir -p "$versions"

stats() {  # hyperfine JSON export, command index -> "median_ms cpu_ms"
  python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print("%.1f %.1f" % (r["median"] * 1000, (r["user"] + r["system"]) * 1000))' "$1" "$2"
}
peak_kib() {  # peak resident set of one run, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-6s %10s %10s %7s %10s %10s %7s %9s %9s %7s\n' size kedo_ms jq_ms wall \
  kedo_cpu jq_cpu cpu kedo_MiB jq_MiB memory
for mb in "${sizes[@]}"; do
  doc=$tmp/doc-$mb.json
  time=2026-01-01_00-00-$(printf '%02d' "$((mb % 60))")
  "$gen" gen "$mb" "$doc"
  { echo "kedo bench"; cat "$doc"; } >"$versions/$time"
  set_cmd="$kedo tesk rollback set limits $time --preview"
  # Both must succeed on the document; the texts differ by design (array and member layout).
  [ "$($set_cmd)" = "Rollback finished" ] || { echo "kedo failed on $mb MB" >&2; exit 1; }
  jq -S . "$doc" >/dev/null
  runs=10
  [[ $mb -ge 10 ]] && runs=5
  [[ $mb -ge 50 ]] && runs=3
  hyperfine -N -w 1 -r "$runs" --export-json "$tmp/h.json" "$set_cmd" "jq -S . $doc" \
    >/dev/null 2>&1
  read -r k kc <<<"$(stats "$tmp/h.json" 0)"
  read -r j jc <<<"$(stats "$tmp/h.json" 1)"
  # shellcheck disable=SC2086
  km=$(peak_kib $set_cmd)
  jm=$(peak_kib jq -S . "$doc")
  python3 - "$mb" "$k" "$j" "$kc" "$jc" "$km" "$jm" <<'PY'
import sys
mb = sys.argv[1]
k, j, kc, jc = (float(x) for x in sys.argv[2:6])
km, jm = int(sys.argv[6]), int(sys.argv[7])
print("%-6s %10.1f %10.1f %6.3fx %10.1f %10.1f %6.3fx %9.1f %9.1f %6.3fx" % (
    mb + "MB", k, j, k / j, kc, jc, kc / jc, km / 1024, jm / 1024, km / jm))
PY
  rm -f "$versions/$time"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
