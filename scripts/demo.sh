#!/usr/bin/env bash
# Installs and builds kedo, starts the bundled Consul-compatible dev server with sample documents
# and fake service nodes, and takes a short tour of kedo's commands against it.
#
# usage: scripts/demo.sh [--keep]
#   --keep  leave the dev server and its fake nodes running afterwards, with the demo's
#           configuration and cache, and print the exports to go on by hand
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '5,7s/^# \{0,1\}//p' "$0"; }
keep=""
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      printf 'demo.sh: unknown option %s\n' "$arg" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# Bold headings on a terminal, plain text elsewhere or when NO_COLOR is set.
bold="" plain=""
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() { printf '%s==> %s%s\n' "$bold" "$*" "$plain"; }

build="${KEDO_BUILD_DIR:-build}"
kedo="$(pwd)/$build/src/kedo"
devconsul="$(pwd)/$build/tools/devconsul/devconsul"

work="$(mktemp -d /tmp/kedo-demo-XXXXXX)"
server_pid=""
finished=""
cleanup() {
  # With --keep a finished tour leaves the server and its files for the operator.
  if [ -n "$keep" ] && [ -n "$finished" ]; then return; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Shows how far the build has got from ninja's "[n/N] what" lines: one line rewritten in place
# on a terminal, a line per tenth of the way otherwise.
progress() {
  local line n total what shown=-1
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} what=${BASH_REMATCH[3]}
    if [ -t 1 ]; then
      printf '\r\033[K    [%d/%d] %.60s' "$n" "$total" "$what"
    elif ((n * 10 / total != shown)); then
      shown=$((n * 10 / total))
      printf '    [%d/%d] %d%%\n' "$n" "$total" $((n * 100 / total))
    fi
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
}

step "Checking the Debian packages kedo needs (missing ones are installed with apt-get; the first time this takes a few minutes)"
./scripts/install-deps.sh
step "Building kedo and the dev server into $build/ (the first build takes several minutes on two cores)"
if ! KEDO_TARGETS="kedo devconsul" ./scripts/build.sh 2>&1 | tee "$work/build.log" | progress; then
  tail -n 40 "$work/build.log" >&2
  echo "the build failed; the end of its log is above" >&2
  exit 1
fi
step "Built $build/src/kedo"

# The sample documents, with three fake nodes of tesk on loopback (127.0.0.1-3, tesk's node port)
# that every upstream change of tesk is pushed to.
jq '.kv["config/kedo"].services.tesk = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    | .nodes += [{"service": "tesk", "host": "127.0.0.2"}, {"service": "tesk", "host": "127.0.0.3"}]' \
  tests/testdata/seed/demo.json >"$work/seed.json"
step "Starting the dev server with sample documents and fake nodes of tesk on 127.0.0.1-3"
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
  printf '\n%s$ kedo %s%s\n' "$bold" "$*" "$plain"
  "$kedo" "$@"
}

step "The dev server listens on $address; the tour begins"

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
finished=1
if [ -z "$keep" ]; then
  printf '\nThe dev server ran at %s; kedo kept its files under %s (now removed).\n' "$address" "$work"
  printf 'Run %s --keep to leave it running and go on by hand.\n' "$0"
  exit 0
fi

printf '\n'
step "The dev server (pid $server_pid) and its fake nodes keep running at $address"
cat <<EOF
To go on by hand in this shell:

  export KEDO_CONFIG="$KEDO_CONFIG" KEDO_CACHE="$KEDO_CACHE"
  export PATH="$(dirname "$kedo"):\$PATH"
  kedo config current-cluster
  kedo tesk upstream ls

The server's log is $work/server.log. When done:

  kill $server_pid; rm -rf "$work"
EOF
