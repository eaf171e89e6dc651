#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, when they are
# missing. As root it installs them; otherwise it prints the exact command.
#
#   ensure-deps.sh build     what building and running the programs need (make demo)
#   ensure-deps.sh package   those, and what makes the Debian package (make package)
#   ensure-deps.sh [test]    all of them, and what the tests and their oracles
#                            need (make test, make check)
#   ensure-deps.sh --list [SET]  only prints the set's packages, one a line
#
# scripts/check-deps.sh proves that every program the build and the demo call
# belongs to the build set (or one it depends on), and every one the tests call
# to the test set.
set -euo pipefail

build=(make cmake ninja-build pkg-config g++ libncurses-dev libnbd-dev libssl-dev)
# cpack's dpkg-shlibdeps
package=(dpkg-dev)
test=(
  ccache clang libclang-rt-14-dev binutils
  clang-format clang-tidy git
  libgtest-dev libgmock-dev libbenchmark-dev
  libstorm-dev
  tmux locales jq
  dosfstools mtools fdisk strace
  qemu-utils
  lintian man-db python3 zsh
)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
case "${1:-test}" in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
  *) echo "usage: ensure-deps.sh [--list] [build|package|test]" >&2; exit 2 ;;
esac

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
