#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own
# sources (not the tests, the benchmarks or the fuzzers), as a configured
# build compiles them: its compile_commands.json. Any finding fails, named
# with its place and check. The sources are checked in parallel, one
# clang-tidy per core the process may use.
#
#   scripts/check-tidy.sh BUILD_DIR [SOURCE_DIR]
set -uo pipefail

build=$(cd "${1:?usage: check-tidy.sh BUILD_DIR [SOURCE_DIR]}" && pwd) || exit 2
cd "${2:-$(dirname "$0")/..}" || exit 2
source_dir=$(pwd)
command -v clang-tidy >/dev/null || { echo "clang-tidy is missing (make deps)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build" >&2; exit 2; }

mapfile -t sources < <(jq -r '.[].file' "$build/compile_commands.json" | sort -u |
  while IFS= read -r file; do
    case "${file#"$source_dir"/}" in
      /* | build*/* | tests/* | bench/* | fuzz/*) ;;
      *) echo "$file" ;;
    esac
  done)
[ ${#sources[@]} -gt 0 ] || { echo "no project sources in $build/compile_commands.json" >&2; exit 2; }

# clang-tidy tells each finding on standard output, and on standard error
# its count of warnings (mostly in system headers, which it hides).
report=$(mktemp) && errors=$(mktemp) || exit 2
trap 'rm -f "$report" "$errors"' EXIT
jobs=$(nproc)
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
    --header-filter="^$source_dir/" --extra-arg=-Wno-unknown-warning-option >"$report" 2>"$errors"
status=$?
if [ "$status" -ne 0 ]; then
  sed "s|^$source_dir/||" "$report" >&2
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$errors" >&2
  exit 1
fi
echo "${#sources[@]} sources checked by clang-tidy"
