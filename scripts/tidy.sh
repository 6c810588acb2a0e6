#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the product sources, src/ and devserver/, with
# the compile commands of build/ (or $KEDO_BUILD_DIR; configured here when it has none). Any
# finding fails the script. Arguments limit the run to those files.
#   ./scripts/tidy.sh                    # every .cpp under src/ and devserver/
#   ./scripts/tidy.sh src/http/url.cpp
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${KEDO_BUILD_DIR:-build}"
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "clang-tidy is needed" >&2; exit 1; }
if [ ! -f "$dir/compile_commands.json" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'devserver/*.cpp')
fi
# Both cores, one file each; the output of a file comes in one piece.
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c '
    out=$("$0" -p "$1" --quiet "$2" 2>&1) && exit 0
    printf "%s\n" "$out" | grep -v "warnings generated\.$" >&2
    exit 1' "$tidy" "$dir" "$root/{}" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
