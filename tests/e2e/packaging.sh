#!/usr/bin/env bash
# cmake --install into a prefix, and the Debian package unpacked into a
# temporary root: both programs, their man pages and their completion are
# there and work, the binaries are stripped, and lintian finds no error or
# warning.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"

cmake --install "$BUILD_DIR" --prefix "$SANDBOX/prefix" >/dev/null
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
guides=$(cd "$SOURCE_DIR" && ls docs/*.md)
for f in bin/qinstall bin/qar share/man/man1/qinstall.1.gz share/man/man1/qar.1.gz \
         share/doc/qinstall/copyright share/doc/qinstall/README.md.gz \
         share/bash-completion/completions/qar share/bash-completion/completions/qinstall; do
  check "installed $f" [ -e "$SANDBOX/prefix/$f" ]
done
check "installed qar runs" "$SANDBOX/prefix/bin/qar" --help
check "installed qinstall runs" "$SANDBOX/prefix/bin/qinstall" --version

(cd "$SANDBOX" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$SANDBOX/deb" >"$SANDBOX/cpack.log" 2>&1) ||
  cat "$SANDBOX/cpack.log" >&2
deb=$(ls "$SANDBOX"/deb/*.deb 2>/dev/null | head -n 1)
check "a .deb was built" [ -n "$deb" ]
[ -n "$deb" ] || finish

field() { dpkg-deb -f "$deb" "$1"; }
check "package is named qinstall" [ "$(field Package)" = qinstall ]
check "a synopsis and an extended description" [ "$(field Description | wc -l)" -gt 2 ]
check "qemu-utils and libnbd0 are recommended, not dependencies" bash -c \
  "dpkg-deb -f '$deb' Recommends | grep -qx 'qemu-utils, libnbd0 (>= 1.14)' && ! dpkg-deb -f '$deb' Depends | grep -q 'qemu\|nbd'"

ROOT="$SANDBOX/root"
dpkg-deb -x "$deb" "$ROOT"
check "packaged qar runs" "$ROOT/usr/bin/qar" --help
check "packaged qinstall runs" "$ROOT/usr/bin/qinstall" --version
for program in qinstall qar; do
  check "packaged completion for $program" bash -c \
    "source '$ROOT/usr/share/bash-completion/completions/$program' && complete -p $program"
done
for program in qinstall qar; do
  check "$program is stripped" bash -c "! readelf -S '$ROOT/usr/bin/$program' | grep -qE '\\.symtab|\\.debug_'"
done

doc="$ROOT/usr/share/doc/qinstall"
check "copyright in the machine-readable format" \
  holds "$doc/copyright" 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
check "copyright carries the licence" holds "$doc/copyright" 'Permission is hereby granted'
check "the changelog's latest entry is this version" \
  bash -c "gzip -dc '$doc/changelog.gz' | head -n 1 | grep -qF 'qinstall ($(field Version))'"
# The README and every guide of docs/, gzipped as Debian keeps such texts.
check "the README, whole" bash -c "gzip -dc '$doc/README.md.gz' | cmp -s - '$SOURCE_DIR/README.md'"
for guide in $guides; do
  check "$guide, whole" bash -c "gzip -dc '$doc/$guide.gz' | cmp -s - '$SOURCE_DIR/$guide'"
done

# man -l renders the page as a reader sees it; groff's warnings go to stderr.
for page in qinstall qar; do
  file="$ROOT/usr/share/man/man1/$page.1.gz"
  MANWIDTH=80 man --warnings -l "$file" >"$SANDBOX/$page.txt" 2>"$SANDBOX/$page.warnings"
  check "man -l $page renders" [ $? -eq 0 ]
  check "man -l $page without warnings" [ ! -s "$SANDBOX/$page.warnings" ]
  check "man -l $page names the licence" holds "$SANDBOX/$page.txt" 'MIT'
  cat "$SANDBOX/$page.warnings" >&2
done

# Errors and warnings fail the test; lintian's informational notes do not.
lintian --fail-on error,warning "$deb" >"$SANDBOX/lintian.log" 2>&1
check "lintian finds no error or warning" [ $? -eq 0 ]
grep -E '^[EW]: ' "$SANDBOX/lintian.log" >&2
finish
