#!/usr/bin/env bash
# Checks that every C++ source of the tree matches .clang-format, naming the
# files that do not; `scripts/check-format.sh --fix` rewrites them in place.
#
#   scripts/check-format.sh [--fix] [SOURCE_DIR]
set -uo pipefail

fix=false
if [ "${1:-}" = --fix ]; then
  fix=true
  shift
fi
cd "${1:-$(dirname "$0")/..}" || exit 2
command -v clang-format >/dev/null || { echo "clang-format is missing (make deps)" >&2; exit 2; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cc' '*.h')
else
  mapfile -t sources < <(find . -path './build*' -prune -o \( -name '*.cc' -o -name '*.h' \) -print)
fi
if $fix; then
  clang-format -i "${sources[@]}"
  exit 0
fi
bad=()
for file in "${sources[@]}"; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted as .clang-format says (scripts/check-format.sh --fix mends them):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "${#sources[@]} sources formatted"
