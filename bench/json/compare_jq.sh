#!/usr/bin/env bash
# Compares the stored layout with `jq -S .` on the same generated compact documents of 1, 10 and
# 50 MB: median wall time (hyperfine) and peak resident memory (/usr/bin/time -v), and prints
# the kedo/jq ratios.
#
#   bench/json/compare_jq.sh [path/to/json_layout_file]
#
# Without an argument the helper is looked for in the build directories of the work tree.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-}
if [[ -z "$tool" ]]; then
  tool=$(find "$root" -maxdepth 4 -type f -name json_layout_file -perm -u+x 2>/dev/null | head -n 1)
fi
if [[ -z "$tool" || ! -x "$tool" ]]; then
  echo "json_layout_file not found: run scripts/build-bench.sh or pass its path" >&2
  exit 1
fi
for cmd in jq hyperfine /usr/bin/time python3; do
  command -v "$cmd" >/dev/null || { echo "$cmd is needed" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

median_ms() {  # hyperfine JSON export -> median in milliseconds of the named command index
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"]*1000))' "$1" "$2"
}
peak_kib() {  # peak resident set of one run, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

printf '%-6s %12s %12s %7s %12s %12s %7s\n' size kedo_ms jq_ms time kedo_MiB jq_MiB memory
for mb in 1 10 50; do
  file="$dir/doc-$mb.json"
  "$tool" gen "$mb" "$file"
  # Both must accept the file; the texts differ by design (array and member layout).
  "$tool" layout "$file" >/dev/null
  jq -S . "$file" >/dev/null
  runs=10
  [[ $mb -ge 10 ]] && runs=5
  [[ $mb -ge 50 ]] && runs=3
  hyperfine -N -w 1 -r "$runs" --export-json "$dir/h.json" \
    "$tool layout $file" "jq -S . $file" >/dev/null 2>&1
  k=$(median_ms "$dir/h.json" 0)
  j=$(median_ms "$dir/h.json" 1)
  km=$(peak_kib "$tool" layout "$file")
  jm=$(peak_kib jq -S . "$file")
  python3 - "$mb" "$k" "$j" "$km" "$jm" <<'PY'
import sys
mb, k, j, km, jm = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print("%-6s %12.1f %12.1f %6.3fx %12.1f %12.1f %6.3fx" % (mb + "MB", k, j, k / j, km / 1024, jm / 1024, km / jm))
PY
done
