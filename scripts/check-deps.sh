#!/usr/bin/env bash
# Proves that every program the build and the tests call comes from a package
# that scripts/ensure-deps.sh installs (or one it depends on), or from one that every Debian system
# has (Essential: yes, or of required priority), so that a fresh machine set up by `make test` has it;
# and that every program the build and the demo call comes from its build set
# alone, which is all `make demo` installs.
#
# The programs are found where they are named: find_program and COMMAND in
# the CMake files (and shell code given to them), words at a command's place
# in the shell scripts and the Makefile's recipes, and the argument lists and
# absolute paths of programs in the test sources. Each is resolved on PATH and
# its package asked of dpkg. The command blocks of README.md and docs/*.md are
# shell text as well. Words that name no program are not calls. The
# libraries the CMake files ask pkg-config for (pkg_check_modules) are checked
# too, by the package of their .pc file, and every header the sources include
# (with those it includes) as the compiler finds it. For the build set, the
# sources are the project's own (not tests/, bench/ and fuzz/), the CMake files
# are those a plain `make` reads (not tests/, bench/ and fuzz/), whose optional
# programs and libraries (without REQUIRED) are no need, and the recipes those
# of the targets `make demo` runs.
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

essential=$(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
  awk '$2 == "yes" || $3 == "required" { print $1 }')
allowed_by() {
  { closure $(bash scripts/ensure-deps.sh --list "$1"); echo "$essential"; } | sort -u
}

shell_files=$(ls scripts/*.sh tests/e2e/*.sh tests/e2e/*.bash demo/*.sh .ci/run 2>/dev/null)
cmake_files=$(find . -path ./build -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print)
build_cmake_files=$(grep -vE '^\./(tests|bench|fuzz)/' <<<"$cmake_files")
test_sources=$(find tests bench fuzz -name '*.cc' -o -name '*.h')
# The targets `make demo` runs, whose recipes call only what the build set has.
demo_targets="all configure deps-build demo"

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

# The recipe lines of the named Makefile targets (all of them without names).
recipes() {
  awk -v targets=" $* " '
    /^[A-Za-z0-9_.-]+:/ { split($0, rule, ":"); current = rule[1] }
    /^\t/ && (targets == "  " || index(targets, " " current " ")) { print }' Makefile
}

# The programs CMake files call; with --required, only the programs they
# cannot do without.
cmake_words() {
  local required=false
  [ "$1" = --required ] && { required=true; shift; }
  for f in "$@"; do
    if $required; then
      grep -ohE 'find_program\([A-Za-z_]+ [A-Za-z][A-Za-z0-9._+-]*.*REQUIRED' "$f" | awk '{ print $2 }'
    else
      grep -ohE 'find_program\([A-Za-z_]+ [A-Za-z][A-Za-z0-9._+-]*' "$f" | awk '{ print $2 }'
    fi
    grep -ohE 'COMMAND +[A-Za-z][A-Za-z0-9._+-]*' "$f" | awk '{ print $2 }'
    # Shell code in bracket arguments ([[ ... ]]).
    sed -n '/\[\[/,/\]\]/p' "$f" | sed 's/\[\[\|\]\]//g' | command_words
  done
}

# The pkg-config modules CMake files ask for, as NAME.pc; with --required,
# only those they cannot do without.
cmake_modules() {
  local required=false
  [ "$1" = --required ] && { required=true; shift; }
  for f in "$@"; do
    grep -ohE 'pkg_check_modules\([^)]*\)' "$f" | { if $required; then grep -w REQUIRED; else cat; fi; } |
      sed -E 's/^pkg_check_modules\([A-Za-z0-9_]+//; s/\)$//' | tr ' ' '\n' |
      grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH|' |
      sed 's/$/.pc/'
  done
}

# The headers the files include, with the headers those include, as the
# compiler finds them: one path a line. One the compiler cannot find fails.
header_paths() {
  local found
  if ! found=$(grep -ohE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+>' "$@" |
                 sed -E 's/.*<([^>]+)>.*/#include <\1>/' | sort -u |
                 g++ -std=c++20 -x c++ -M -MT headers - 2>&1); then
    echo "FAIL: a header the sources include is missing: $(grep -m 1 'error' <<<"$found")" >&2
    return 1
  fi
  sed 's/\\$//' <<<"$found" | tr ' ' '\n' | grep '^/'
}
own_sources=$(git ls-files '*.cc' '*.h' 2>/dev/null | grep -vE '^(tests|bench|fuzz)/' ||
              find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print |
                grep -vE '^\./(build|tests|bench|fuzz)/')

# The command blocks of the README and docs/ that readme_examples.sh runs, a
# program given by its path (/sbin/mkfs.fat) by its name.
doc_commands() {
  local blocks
  blocks=$(mktemp -d) || return 1
  awk -v dir="$blocks" -f tests/e2e/doc_blocks.awk README.md docs/*.md
  awk -F '\t' '$2 == "run" { print $1 }' "$blocks/index" |
    while read -r block; do sed -E 's#(^|[[:space:]])/(usr/)?s?bin/#\1#g' "$blocks/$block"; done
  rm -rf "$blocks"
}

# Functions the scripts define are not programs.
functions=$(cat $shell_files | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*\(\)' | tr -d ' ()' | sort -u)

test_words=$({
  for f in $shell_files; do command_words < "$f"; done
  recipes | command_words
  doc_commands | command_words
  cmake_words $cmake_files
  cmake_modules $cmake_files
  header_paths $own_sources $test_sources || echo "missing-header"
  grep -ohE '(RunTool|RunProgram|arguments = )\(?\{"[^"]+"' $test_sources | sed -E 's/.*\{"//; s/"$//'
  grep -ohE '"/(usr/)?s?bin/[A-Za-z0-9._+-]+' $test_sources | sed -E 's|.*/||'
} | sort -u)
build_words=$({
  for f in demo/*.sh; do command_words < "$f"; done
  recipes $demo_targets | command_words
  cmake_words --required $build_cmake_files
  cmake_modules --required $build_cmake_files
  header_paths $own_sources || echo "missing-header"
} | sort -u)

# Each program's candidate paths: with /usr merged, dpkg knows a program by
# either of its two paths; one found elsewhere first (a shim of a version
# manager) is Debian's by name. All asked of dpkg in one call.
declare -A paths=()
failures=0
grep -qxF missing-header <<<"$test_words$build_words" && failures=1
for word in $test_words; do
  if [[ $word == /* ]]; then  # a header
    paths[$word]="$word $(readlink -f "$word")"
    continue
  fi
  if [[ $word == *.pc ]]; then
    if ! path=$(pkg-config --path "${word%.pc}" 2>/dev/null); then
      echo "FAIL: pkg-config knows no library ${word%.pc}" >&2
      failures=$((failures + 1))
      continue
    fi
    paths[$word]="$path $(readlink -f "$path")"
    continue
  fi
  grep -qxF "$word" <<<"$functions" && continue
  [ "$(type -t "$word")" = file ] || continue  # a builtin, keyword or no program
  path=$(command -v "$word")
  paths[$word]="$path $(readlink -f "$path") ${path#/usr} /usr$path /usr/bin/$word /bin/$word"
done
declare -A owner=()
while IFS= read -r line; do
  owner[${line#*: }]=${line%%: *}
done < <(dpkg -S $(printf '%s\n' ${paths[@]} | sort -u) 2>/dev/null | grep -v '^diversion by')

# check SET WORDS: each program or library among WORDS comes from a package
# of SET.
checked=0
check_set() {
  local set=$1 words=$2 allowed word candidate package found
  allowed=$(allowed_by "$set")
  for word in $words; do
    [ -n "${paths[$word]:-}" ] || continue
    checked=$((checked + 1))
    found=""
    for candidate in ${paths[$word]}; do
      for package in ${owner[$candidate]:-}; do
        package=${package%,}
        package=${package%%:*}
        [[ " $found " == *" $package "* ]] || found="$found $package"
        grep -qxF "$package" <<<"$allowed" && continue 3
      done
    done
    echo "FAIL: $word (${paths[$word]%% *}) is in${found:- no package}, which scripts/ensure-deps.sh $set does not install" >&2
    failures=$((failures + 1))
  done
}
check_set test "$test_words"
test_checked=$checked
checked=0
check_set build "$build_words"

echo "$test_checked programs, libraries and headers checked for the tests, $checked for the build" \
  "and the demo; $failures from unlisted packages"
[ "$failures" -eq 0 ]
