#!/bin/bash
# Round trips of one command to a Consul DELAY ms away: a devconsul behind latency_proxy (one
# delay per new connection and one per request), kedo run straight against the dev server and
# through the proxy, and the difference of the two wall times divided by the delay. In the same
# run the anchor makes the requests the command needs over one kept connection (one curl
# process, the same URLs in a row), measured the same way: the least the command could cost.
# Measured: `upstream add` (the global record names the node, so no catalogue lookup),
# `upstream ls`, `rollback set --preview`, and `export` and `import` of orvane holding 1, 10 and
# 100 documents (limits and upstreams); each import changes the limits only, so that nothing is
# pushed and the run is the import's own requests.
#
# usage: roundtrips.sh [BUILD_DIR]     (default: build; needs kedo, devconsul, latency_proxy:
#        KEDO_BUILD_DIR=BUILD_DIR scripts/build-bench.sh)
#        DELAY_MS=50 RUNS=5 roundtrips.sh ...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
delay=${DELAY_MS:-50}
runs=${RUNS:-5}
kedo=$build/src/kedo
devconsul=$build/tools/devconsul/devconsul
proxy=$build/bench/latency/latency_proxy
for f in "$kedo" "$devconsul" "$proxy"; do
  [ -x "$f" ] || { echo "no $f; build it with KEDO_BUILD_DIR=$build scripts/build-bench.sh" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export KEDO_CACHE=$tmp/cache

# One fake tesk node on its own loopback address, named by the global record.
node=127.61.0.1
cat >"$tmp/seed.json" <<SEED
{"prefix": "config",
 "kv": {"config/kedo": {"enable": true, "services": {"tesk": ["$node"]}},
        "config/tesk/upstreams/web": {"servers": [{"fail_timeout": 30, "host": "192.0.2.10",
            "max_fails": 6, "port": 5100, "weight": 1}]},
        "config/tesk/limits": {"a": 1}},
 "nodes": [{"service": "tesk", "host": "$node"}]}
SEED

# waitFor FILE: the address printed on "... listening on ADDRESS".
waitFor() {
  local address=
  for _ in $(seq 100); do
    address=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$1" | head -n1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { cat "$1" >&2; echo "did not start" >&2; exit 1; }
  echo "$address"
}
"$devconsul" --listen 127.0.0.1:0 --seed "$tmp/seed.json" --nodes >"$tmp/consul.log" 2>&1 &
pids+=($!)
consul=$(waitFor "$tmp/consul.log")
"$proxy" "$delay" "$consul" >"$tmp/proxy.log" 2>&1 &
pids+=($!)
far=$(waitFor "$tmp/proxy.log")
# Two cluster files naming the same cluster "bench" (so both share the version cache): one
# straight to the dev server, one through the proxy.
for where in near far; do
  mkdir -p "$tmp/$where/kedo"
  address=$consul
  [ $where = near ] || address=$far
  printf 'current-cluster: bench\nclusters:\n- name: bench\n  address: %s\n  config-prefix: config\n' \
    "$address" >"$tmp/$where/kedo/config.yaml"
done

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# time1 COMMAND...: wall seconds of one run (output dropped; a failure stops the benchmark).
time1() {
  local t0 t1
  t0=$(now)
  local rc=0
  "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
  if [ $rc -ne 0 ]; then
    echo "failed ($rc): $*" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

# kedoAt near|far ARGS...: kedo against the dev server, straight or through the proxy.
kedoAt() {
  local where=$1
  shift
  KEDO_CONFIG=$tmp/$where "$kedo" "$@"
}

# anchor near|far METHOD:PATH...: one curl process, one kept connection, the requests in a row.
anchor() {
  local to=$consul
  [ "$1" = near ] || to=$far
  shift
  local args=() first=1 spec
  for spec in "$@"; do
    [ $first -eq 1 ] || args+=(--next)
    first=0
    local method=${spec%%:*} path=${spec#*:}
    if [ "$method" = PUT ] && [ "$path" = /v1/txn ]; then
      args+=(-s -o /dev/null -X PUT --data-binary '[]' "http://$to$path")
    elif [ "$method" = PUT ]; then
      args+=(-s -o /dev/null -X PUT --data-binary '{"servers":[]}' "http://$to$path")
    else
      args+=(-s -o /dev/null "http://$to$path")
    fi
  done
  curl "${args[@]}"
}

w=/v1/kv/config/tesk/upstreams/web
# name | kedo command | the anchor's requests
cases=(
  "upstream-add|tesk upstream add web 192.0.2.11:5100 --weight=WEIGHT|GET:/v1/kv/config/kedo GET:$w PUT:$w"
  "upstream-ls|tesk upstream ls|GET:/v1/kv/config/kedo GET:/v1/kv/config/tesk/upstreams/?keys="
  "rollback-set-preview|tesk rollback set limits VERSION --preview|GET:/v1/kv/config/kedo GET:/v1/kv/config/tesk/limits"
)

# A stored version of limits for rollback set to lay out.
version=2026-01-02_03-04-05
mkdir -p "$KEDO_CACHE/kedo/cache/bench/tesk/limits"
printf 'kedo bench\n{"a": 2}' >"$KEDO_CACHE/kedo/cache/bench/tesk/limits/$version"

# Each command and its anchor run straight against the dev server (near) and through the proxy
# (far), in turn; the round trips are the medians' difference divided by the delay, so that
# process start and local work do not count.
echo "Consul ${delay} ms away (one delay per new connection and per request), $runs runs each"
printf '%-22s %9s %9s %7s   %9s %9s %7s\n' command "kedo near" "far (s)" trips "anchor near" "far (s)" trips
# measure NAME COMMAND REQUESTS: one row of the table. In COMMAND, WEIGHT becomes a new weight and
# FOLDER one of the two import folders, in turn, so that every run changes what it writes.
measure() {
  local name=$1 base=$2 reqs=$3 cmd
  for f in kn kf an af; do : >"$tmp/$f"; done
  for ((r = 0; r < runs; r++)); do
    for where in near far; do
      local turn=$((2 * r + ${#where} - 3))
      cmd=${base/WEIGHT/$((2 + turn))}
      cmd=${cmd/FOLDER/$tmp/import$((turn % 2))}
      # shellcheck disable=SC2086
      time1 kedoAt $where $cmd >>"$tmp/k${where:0:1}"
      # shellcheck disable=SC2086
      time1 anchor $where $reqs >>"$tmp/a${where:0:1}"
    done
  done
  kn=$(median <"$tmp/kn")
  kf=$(median <"$tmp/kf")
  an=$(median <"$tmp/an")
  af=$(median <"$tmp/af")
  printf '%-22s %9.3f %9.3f %7.1f   %9.3f %9.3f %7.1f\n' "$name" "$kn" "$kf" \
    "$(echo "($kf - $kn) * 1000 / $delay" | bc -l)" "$an" "$af" \
    "$(echo "($af - $an) * 1000 / $delay" | bc -l)"
}

for c in "${cases[@]}"; do
  IFS='|' read -r name cmd reqs <<<"$c"
  measure "$name" "${cmd/VERSION/$version}" "$reqs"
done

# orvane with N documents: its limits and N - 1 upstreams, written straight to the dev server;
# then two import folders, exported once, that differ in the limits alone.
o=/v1/kv/config/orvane
for n in 1 10 100; do
  curl -s -o /dev/null -X DELETE "http://$consul$o/?recurse"
  curl -s -o /dev/null -X PUT --data-binary '{"bucket_limit": {"limits": {}}}' "http://$consul$o/limits"
  for ((i = 1; i < n; i++)); do
    curl -s -o /dev/null -X PUT --data-binary \
      "{\"servers\": [{\"fail_timeout\": 30, \"host\": \"192.0.2.$i\", \"max_fails\": 6, \"port\": 5100, \"weight\": 1}]}" \
      "http://$consul$o/upstreams/u$i"
  done
  rm -rf "$tmp/export" "$tmp/import0" "$tmp/import1"
  kedoAt near orvane export "$tmp/import0" 2>/dev/null
  cp -r "$tmp/import0" "$tmp/import1"
  printf '{"bucket_limit": {"limits": {"GET": {"capacity": 1, "interval": 1, "quantum": 1}}}}' \
    >"$tmp/import1/limits.json"
  measure "export-$n" "orvane export $tmp/export --force" "GET:/v1/kv/config/kedo GET:$o/?recurse="
  measure "import-$n" "orvane import FOLDER" "GET:/v1/kv/config/kedo GET:$o/?recurse= PUT:/v1/txn"
done
