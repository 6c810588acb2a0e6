#!/usr/bin/env bash
# Start-up of commands that need no network, against /bin/true and a trivial C++ program.
# Usage: bench/startup/run.sh [build dir]   (needs hyperfine)
set -euo pipefail
build="${1:-build}"
kedo="$build/src/kedo"
anchor="$build/bench/startup/startup_anchor"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/kedo"
printf 'current-cluster: a\nclusters:\n- name: a\n  address: 127.0.0.1:8500\n  config-prefix: config\n' \
  >"$work/config/kedo/config.yaml"
export KEDO_CONFIG="$work/config" KEDO_CACHE="$work/cache"
hyperfine -N --warmup 50 --runs 500 --export-markdown "$work/result.md" \
  /bin/true "$anchor" "$kedo --version" "$kedo config get-clusters" "$kedo completion bash" \
  "$kedo clean dist" >/dev/null
cat "$work/result.md"
