#!/usr/bin/env bash
# cmake --install into a prefix, and the Debian package unpacked into a
# temporary root: both programs and their man pages are there and run.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"

cmake --install "$BUILD_DIR" --prefix "$SANDBOX/prefix" >/dev/null
for f in bin/qinstall bin/qar share/man/man1/qinstall.1 share/man/man1/qar.1; do
  check "installed $f" [ -e "$SANDBOX/prefix/$f" ]
done
check "installed qar runs" "$SANDBOX/prefix/bin/qar" --help
check "installed qinstall runs" "$SANDBOX/prefix/bin/qinstall" --version

(cd "$SANDBOX" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$SANDBOX/deb" >/dev/null 2>&1)
deb=$(ls "$SANDBOX"/deb/*.deb 2>/dev/null | head -n 1)
check "a .deb was built" [ -n "$deb" ]
if [ -n "$deb" ]; then
  check "package is named qinstall" bash -c "dpkg-deb -f '$deb' Package | grep -qx qinstall"
  dpkg-deb -x "$deb" "$SANDBOX/root"
  check "packaged qar runs" "$SANDBOX/root/usr/bin/qar" --help
  check "packaged qinstall runs" "$SANDBOX/root/usr/bin/qinstall" --version
  check "packaged man page" compgen -G "$SANDBOX/root/usr/share/man/man1/qinstall.1*"
fi
finish
