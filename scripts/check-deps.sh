#!/usr/bin/env bash
# Proves that every program the build and the tests call comes from a package
# that scripts/ensure-deps.sh installs (or one it depends on), or from one that every Debian system
# has (Essential: yes, or of required priority), so that a fresh machine set up by `make test` has it.
#
# The programs are found where they are named: find_program and COMMAND in
# the CMake files (and shell code given to them), words at a command's place
# in the shell scripts and the Makefile's recipes, and the argument lists and
# absolute paths of programs in the test sources. Each is resolved on PATH and
# its package asked of dpkg. Words that name no program are not calls.
#
#   scripts/check-deps.sh [SOURCE_DIR]
set -uo pipefail

cd "${1:-$(dirname "$0")/..}" || exit 2

# The listed packages with everything they depend on, installed with them:
# each package's dependencies read in one query, then followed in memory.
declare -A depends=()
while IFS=$'\t' read -r package relations; do
  depends[$package]=$relations
done < <(dpkg-query -W -f='${Package}\t${Depends}, ${Pre-Depends}\n' |
         sed -E 's/\([^)]*\)//g; s/:[a-z0-9]+//g; s/[,|]/ /g')
closure() {
  local -A seen=()
  local queue=("$@") p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[-1]}
    unset 'queue[-1]'
    [ -n "${seen[$p]:-}" ] && continue
    seen[$p]=1
    echo "$p"
    queue+=(${depends[$p]:-})
  done
}

allowed=$({
  closure $(bash scripts/ensure-deps.sh --list)
  dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }'
} | sort -u)

shell_files=$(ls scripts/*.sh tests/e2e/*.sh tests/e2e/*.bash demo/*.sh .ci/run 2>/dev/null)
cmake_files=$(find . -path ./build -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print)
test_sources=$(find tests bench fuzz -name '*.cc' -o -name '*.h')

# Shell text -> the first word of each simple command, one a line.
command_words() {
  sed -E 's/(^|[[:space:]])#.*$//' |
    sed -E 's/&&|\|\||\$\(|[|;(){}`!]|(^|[[:space:]])(then|do|else|elif|if|while|until)[[:space:]]/\n/g' |
    sed -E 's/^[[:space:]]+//
            :strip
            s/^[A-Za-z_][A-Za-z0-9_]*=("[^"]*"|'\''[^'\'']*'\''|[^[:space:]]*)[[:space:]]*//; t strip
            s/^(env( -i)?|exec|command -v|nice|time|xargs( -0| -r| -[nPLI] [^[:space:]]+)*|sudo)[[:space:]]+//; t strip
            s/^check[[:space:]]+"[^"]*"[[:space:]]+//; t strip
            s/^["'\'']//' |
    grep -oE '^[A-Za-z][A-Za-z0-9._+-]*'
}

# Functions the scripts define are not programs.
functions=$(cat $shell_files | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*\(\)' | tr -d ' ()' | sort -u)

words=$({
  for f in $shell_files; do command_words < "$f"; done
  grep -hE '^	' Makefile | command_words
  for f in $cmake_files; do
    grep -ohE 'find_program\([A-Za-z_]+ [A-Za-z][A-Za-z0-9._+-]*' "$f" | awk '{ print $2 }'
    grep -ohE 'COMMAND +[A-Za-z][A-Za-z0-9._+-]*' "$f" | awk '{ print $2 }'
    # Shell code in bracket arguments ([[ ... ]]).
    sed -n '/\[\[/,/\]\]/p' "$f" | sed 's/\[\[\|\]\]//g' | command_words
  done
  grep -ohE '(RunTool|RunProgram|arguments = )\(?\{"[^"]+"' $test_sources | sed -E 's/.*\{"//; s/"$//'
  grep -ohE '"/(usr/)?s?bin/[A-Za-z0-9._+-]+' $test_sources | sed -E 's|.*/||'
} | sort -u)

# Each program's candidate paths: with /usr merged, dpkg knows a program by
# either of its two paths; one found elsewhere first (a shim of a version
# manager) is Debian's by name. All asked of dpkg in one call.
declare -A paths=()
for word in $words; do
  grep -qxF "$word" <<<"$functions" && continue
  [ "$(type -t "$word")" = file ] || continue  # a builtin, keyword or no program
  path=$(command -v "$word")
  paths[$word]="$path $(readlink -f "$path") ${path#/usr} /usr$path /usr/bin/$word /bin/$word"
done
declare -A owner=()
while IFS= read -r line; do
  owner[${line#*: }]=${line%%: *}
done < <(dpkg -S $(printf '%s\n' ${paths[@]} | sort -u) 2>/dev/null | grep -v '^diversion by')

failures=0
for word in "${!paths[@]}"; do
  found=""
  for candidate in ${paths[$word]}; do
    for package in ${owner[$candidate]:-}; do
      package=${package%,}
      package=${package%%:*}
      [[ " $found " == *" $package "* ]] || found="$found $package"
      grep -qxF "$package" <<<"$allowed" && continue 3
    done
  done
  echo "FAIL: $word (${paths[$word]%% *}) is in${found:- no package}, which scripts/ensure-deps.sh does not install" >&2
  failures=$((failures + 1))
done

echo "${#paths[@]} programs checked, $failures from unlisted packages"
[ "$failures" -eq 0 ]
