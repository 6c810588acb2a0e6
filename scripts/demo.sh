#!/usr/bin/env bash
# Installs and builds kedo, starts the bundled Consul-compatible dev server with sample documents
# and fake service nodes, and takes a short tour of kedo's commands against it.
set -euo pipefail
cd "$(dirname "$0")/.."
KEDO_TARGETS="kedo devconsul" ./scripts/build.sh >/dev/null
build="${KEDO_BUILD_DIR:-build}"
kedo="$(pwd)/$build/src/kedo"
devconsul="$(pwd)/$build/tools/devconsul/devconsul"

work="$(mktemp -d /tmp/kedo-demo-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sample documents, with three fake nodes of tesk on loopback (127.0.0.1-3, tesk's node port)
# that every upstream change of tesk is pushed to.
jq '.kv["config/kedo"].services.tesk = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    | .nodes += [{"service": "tesk", "host": "127.0.0.2"}, {"service": "tesk", "host": "127.0.0.3"}]' \
  tests/testdata/seed/demo.json >"$work/seed.json"
"$devconsul" --listen 127.0.0.1:0 --seed "$work/seed.json" --nodes >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
address="$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$work/server.log" | head -n1)"
if [ -z "$address" ]; then
  cat "$work/server.log" >&2
  echo "the dev server did not start" >&2
  exit 1
fi

# A throw-away configuration and cache, so the operator's own files are never touched.
export KEDO_CONFIG="$work/config" KEDO_CACHE="$work/cache"

run() {
  printf '\n\033[1m$ kedo %s\033[0m\n' "$*"
  "$kedo" "$@"
}

run --version
run config add-cluster demo "$address"
run config get-clusters
run config current-cluster
run orvane ls
run tesk ls
run tesk rollback ls

# Upstreams: show one, preview a change with its diff (nothing is written or pushed), make it
# (written to Consul and pushed to every node), then find and compare the version it kept.
run tesk upstream ls
run tesk upstream get orvane
run tesk upstream add orvane 192.0.2.10:5100 --weight=10 --preview -v
run tesk upstream add orvane 192.0.2.10:5100 --weight=10
run tesk rollback ls upstreams orvane
version="$(ls "$KEDO_CACHE/kedo/cache/demo/tesk/upstreams/orvane" | head -n1)"
run tesk rollback diff upstreams/orvane "$version"

# Limits and blocks: show them, preview a change with its diff (nothing is written), then make
# one of each kind for real.
run tesk limit bucket get default
run tesk limit bucket get metrics -v
run tesk limit bucket set-multiplier default GET 2 --preview -v
run tesk limit bucket set-multiplier metrics GET 0.5
run orvane block ls
run orvane block get single
run orvane block set single tundrel_cg 30 ruv_sh 55 --preview -v
run orvane block set pixbank tundrel_cg 60 ruv_sh 40
run orvane rollback ls clusters

run docs --doc-path "$work/docs"
ls "$work/docs" | head -n 5
printf '\nThe dev server ran at %s; kedo kept its files under %s (now removed).\n' "$address" "$work"
