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

"$devconsul" --listen 127.0.0.1:0 --seed tests/testdata/seed/demo.json --nodes >"$work/server.log" 2>&1 &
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
run docs --doc-path "$work/docs"
ls "$work/docs" | head -n 5
printf '\nThe dev server ran at %s; kedo kept its files under %s (now removed).\n' "$address" "$work"
