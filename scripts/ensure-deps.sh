#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. As root it installs them; otherwise it prints the exact command.
# `ensure-deps.sh --list` only prints the list, one package a line
# (scripts/check-deps.sh proves every tool we call belongs to one of them).
set -euo pipefail

packages=(
  make cmake ninja-build pkg-config ccache g++ clang libclang-rt-14-dev binutils
  clang-format clang-tidy git
  libgtest-dev libgmock-dev libbenchmark-dev
  libncurses-dev libstorm-dev libssl-dev
  tmux locales dpkg-dev jq
  dosfstools mtools strace
  qemu-utils libnbd-dev
  lintian man-db python3 zsh
)

if [ "${1:-}" = --list ]; then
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
