#!/usr/bin/env bash
# What the make targets install, asked on a machine that has none of the
# packages (a dpkg-query that knows none): run by an ordinary user, each
# prints the exact apt-get line and stops before it builds anything. make demo
# asks only for what building needs, make package for that and dpkg-dev, not
# for the tests' tools; make check and make test ask for all of them.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)

# "no packages found" for every query; and a cmake that fails, so that a
# target that went on past its packages builds nothing.
mkdir -p "$SANDBOX/bin"
printf '#!/bin/sh\nexit 1\n' >"$SANDBOX/bin/dpkg-query"
printf '#!/bin/sh\ntouch "%s/cmake-ran"\nexit 1\n' "$SANDBOX" >"$SANDBOX/bin/cmake"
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

asks() {  # TARGET: the line `make TARGET` prints, in $SANDBOX/TARGET.line
  as_user env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH="$SANDBOX/bin:$PATH" make -s -C "$SOURCE_DIR" "$1" >/dev/null 2>"$SANDBOX/$1.err"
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
check "no target built anything" absent "$SANDBOX/cmake-ran"

finish
