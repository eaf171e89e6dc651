#!/usr/bin/env bash
# What the make targets ask of a machine that has none of the packages (a
# dpkg-query that knows none), run by an ordinary user: each target prints
# the exact apt-get line and stops before it builds anything. make demo asks
# only for what building needs, make package for that and dpkg-dev, not for
# the tests' tools; make check and make test ask for all of them. make alone
# asks for nothing and configures its build without -Werror.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)

# "no packages found" for every query; and a cmake that notes its arguments
# and fails, so that a target that goes on past its packages builds nothing.
mkdir -p "$SANDBOX/bin"
printf '#!/bin/sh\nexit 1\n' >"$SANDBOX/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.args"\nexit 1\n' "$SANDBOX" >"$SANDBOX/bin/cmake"
chmod 755 "$SANDBOX/bin/dpkg-query" "$SANDBOX/bin/cmake"
chmod 777 "$SANDBOX"

# Run as root, the targets would install: root's run is an ordinary user's.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

run_make() {  # NAME [TARGET]: make's standard error in $SANDBOX/NAME.err
  as_user env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH="$SANDBOX/bin:$PATH" \
    make -s -C "$SOURCE_DIR" "${@:2}" >/dev/null 2>"$SANDBOX/$1.err"
}

asks() {  # TARGET: the line `make TARGET` prints, in $SANDBOX/TARGET.line
  run_make "$1" "$1"
  local status=$?
  check "make $1 fails when packages are missing" [ "$status" -ne 0 ]
  grep -E '^  sudo apt-get install -y ' "$SANDBOX/$1.err" >"$SANDBOX/$1.line"
  check "make $1 prints one apt-get line" [ "$(wc -l <"$SANDBOX/$1.line")" -eq 1 ]
}
has() { tr ' ' '\n' <"$SANDBOX/$1.line" | grep -qxF -- "$2"; }
lacks() { ! has "$@"; }

for target in demo package check test; do
  asks "$target"
  for package in g++ cmake ninja-build libncurses-dev; do
    check "make $target asks for $package" has "$target" "$package"
  done
done
for package in lintian tmux libgtest-dev clang-tidy dpkg-dev; do
  check "make demo does not ask for $package" lacks demo "$package"
  check "make check asks for $package" has check "$package"
done
check "make package asks for dpkg-dev" has package dpkg-dev
check "make package does not ask for lintian" lacks package lintian
check "the test tools are asked for by make test as by make check" \
  same_file "$SANDBOX/check.line" "$SANDBOX/test.line"
check "no target built anything" absent "$SANDBOX/cmake.args"

run_make plain
check "make asks for no package" bash -c "! grep -q apt-get '$SANDBOX/plain.err'"
check "make configures its build" holds "$SANDBOX/cmake.args" "-B build "
check "make configures without -Werror" holds "$SANDBOX/cmake.args" "-DQI_WERROR=OFF"

finish
