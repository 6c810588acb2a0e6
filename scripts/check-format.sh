#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (with the repository's
# .clang-format) makes of it, and lists those files; `clang-format -i <file>` fixes one.
#   ./scripts/check-format.sh            # every tracked .h, .cpp and .cpp.in
#   ./scripts/check-format.sh FILE...    # only these
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is needed" >&2; exit 1; }
files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp' '*.cpp.in')
fi
cpp=()
drift=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if [[ "$f" == *.in ]]; then
    # A template of a C++ file: formatted under the name it is generated as.
    clang-format --assume-filename="${f%.in}" --dry-run --Werror <"$f" >/dev/null 2>&1 || drift+=("$f")
  else
    cpp+=("$f")
  fi
done
# One clang-format run per batch of files; each file that would change is named in a diagnostic
# "<file>:<line>:<col>: error: code should be clang-formatted".
if ((${#cpp[@]})); then
  mapfile -t -O "${#drift[@]}" drift < <(
    printf '%s\0' "${cpp[@]}" | xargs -0 -n 64 clang-format --dry-run --Werror 2>&1 |
      sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
fi
if ((${#drift[@]})); then
  printf 'not formatted with clang-format (clang-format -i FILE fixes it):\n' >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files formatted"
