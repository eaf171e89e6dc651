#!/usr/bin/env bash
# Builds a fresh demo sandbox under BUILD/demo and runs qinstall on it.
#   A:  the demo distribution (DRIVERS.QAR, VELONIX.QAR packed by qar now)
#   C:  a system drive with a sample CONFIG.SYS, and C:\COMM with TAVIMO.QAR
#       already waiting for the unpacking step
# In a terminal the installer runs full-screen; without one (make demo
# < /dev/null) the answers of demo/answers.txt are piped in.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
DEMO="$BUILD/demo"

rm -rf "$DEMO"
mkdir -p "$DEMO/A" "$DEMO/C/OS2" "$DEMO/C/COMM"
cp "$HERE/CONFIG.SYS" "$DEMO/C/CONFIG.SYS"
cp "$HERE/CONFIG.SYS" "$DEMO/CONFIG.BEFORE"

# Fixed stamps, so that the unpacked files visibly carry the archive's date.
cp -r "$HERE/files" "$DEMO/files"
touch -d '1995-06-01 09:30:00' "$DEMO"/files/*/*
"$BUILD/qar" pack "$DEMO/A/DRIVERS.QAR" "$DEMO"/files/drivers/* >/dev/null
"$BUILD/qar" pack "$DEMO/A/VELONIX.QAR" "$DEMO"/files/velonix/* >/dev/null
"$BUILD/qar" pack "$DEMO/C/COMM/TAVIMO.QAR" "$DEMO"/files/tavimo/* >/dev/null

export QINSTALL_DRIVE_A="$DEMO/A" QINSTALL_DRIVE_C="$DEMO/C" QINSTALL_BOOT_DRIVE=C
unset QINSTALL_PROFILE COMSPEC

cat <<'TEXT'
qinstall demo. Drive A: is the distribution, drive C: the system.
Type, each followed by Enter:
  A:\        the source path (the distribution)
  C:\COMM    the target path (TAVIMO.QAR is already waiting there)
  Y          install Velonix
  Y          update CONFIG.SYS in place (CONFIG.OLD keeps the old one)
An error box closes with Esc.
TEXT

status=0
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "Press Enter to start. " _
  (cd "$DEMO" && "$BUILD/qinstall") || status=$?
else
  echo "(no terminal: the answers of demo/answers.txt are piped in)"
  (cd "$DEMO" && "$BUILD/qinstall" < "$HERE/answers.txt" > "$DEMO/snapshots.txt") || status=$?
  echo "The screen snapshots are in $DEMO/snapshots.txt; the last one:"
  tail -n 27 "$DEMO/snapshots.txt" | head -n 25 | sed '/^$/d'
fi

echo
echo "qinstall ended with status $status. What changed on drive C: ($DEMO/C):"
(cd "$DEMO/C" && find . -mindepth 1 | sort | sed 's|^\./|  |')
echo
echo "CONFIG.SYS, before and after:"
diff -u --label CONFIG.OLD --label CONFIG.SYS <(tr -d '\r' < "$DEMO/CONFIG.BEFORE") \
  <(tr -d '\r' < "$DEMO/C/CONFIG.SYS") || true
echo
echo "The profile, C:\\OS2\\PROGRAMS.INI:"
cat "$DEMO/C/OS2/PROGRAMS.INI" 2>/dev/null || echo "  (none)"
exit "$status"
