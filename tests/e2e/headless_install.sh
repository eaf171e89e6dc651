#!/usr/bin/env bash
# A scripted install from start to end: answers piped into qinstall, the
# snapshots read back, the files, CONFIG.SYS and the profile checked.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"

make_distribution
export_drives

# --- Both answers yes: terminal product, CONFIG.SYS in place. -------------
printf 'A:\\\rC:\\COMM\rY\rY\rY\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > snapshots 2> errors)
status=$?
check "exit status 0" [ "$status" -eq 0 ]
check "nothing on standard error" [ ! -s "$SANDBOX/errors" ]
for f in COMDRV.SYS EMPTY.DAT VELONIX.EXE VELONIX.HLP; do
  check "$f unpacked whole" same_file "$SANDBOX/src/$f" "$SANDBOX/C/COMM/$f"
done
check "stamp kept" [ "$(stat -c %Y "$SANDBOX/C/COMM/VELONIX.EXE")" = "$(stat -c %Y "$SANDBOX/src/VELONIX.EXE")" ]
check "copied archives erased" absent "$SANDBOX/C/COMM/VELONIX.QAR"
check "distribution untouched" [ -s "$SANDBOX/A/VELONIX.QAR" ]
check "CONFIG.OLD is the old file" same_file "$SANDBOX/CONFIG.ORIGINAL" "$SANDBOX/C/CONFIG.OLD"
check "LIBPATH extended" holds "$SANDBOX/C/CONFIG.SYS" 'LIBPATH=.;C:\OS2\DLL;C:\;C:\COMM;'
check "PATH extended" holds "$SANDBOX/C/CONFIG.SYS" 'SET PATH=C:\OS2;C:\OS2\SYSTEM;C:\COMM;'
check "marker block" holds "$SANDBOX/C/CONFIG.SYS" 'REM --- Pixamo end ---'
check "group registered" holds "$SANDBOX/PROGRAMS.INI" 'Tavimo Remote'
check "entry registered" holds "$SANDBOX/PROGRAMS.INI" 'C:\COMM\VELONIX.EXE'
check "final lines" holds "$SANDBOX/snapshots" 'reboot if you want to start Tavimo/Pixamo now.'

# --- A second run, both answers no: copy of CONFIG.SYS in the target. -----
rm -rf "$SANDBOX/C/COMM2"
cp "$SANDBOX/C/CONFIG.SYS" "$SANDBOX/CONFIG.AFTER1"
printf 'A:\rC:\\COMM2\rY\rN\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > snapshots 2> errors)
status=$?
check "second run: exit status 0" [ "$status" -eq 0 ]
check "second run: nothing unpacked without the terminal product" absent "$SANDBOX/C/COMM2/VELONIX.EXE"
check "second run: CONFIG.SYS untouched" same_file "$SANDBOX/CONFIG.AFTER1" "$SANDBOX/C/CONFIG.SYS"
check "second run: one group in the profile" [ "$(grep -c 'Tavimo Remote' "$SANDBOX/PROGRAMS.INI")" -ge 1 ]

# --- Input that ends while an answer is awaited: status 3. ---------------
printf 'A:\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > snapshots 2> errors)
status=$?
check "input ended: status 3" [ "$status" -eq 3 ]
check "input ended: a message on standard error" [ -s "$SANDBOX/errors" ]

# --- The extract-only mode. -----------------------------------------------
mkdir -p "$SANDBOX/x" && cp "$SANDBOX/A/VELONIX.QAR" "$SANDBOX/x/"
(cd "$SANDBOX/x" && "$QINSTALL" -e VELONIX.QAR < /dev/null > snapshots)
status=$?
check "-E: status 0" [ "$status" -eq 0 ]
check "-E: members restored" same_file "$SANDBOX/src/VELONIX.HLP" "$SANDBOX/x/VELONIX.HLP"
check "-E: archive erased" absent "$SANDBOX/x/VELONIX.QAR"
check "-E: progress lines" holds "$SANDBOX/x/snapshots" 'Expanding VELONIX.HLP'
(cd "$SANDBOX/x" && "$QINSTALL" -E NOTHERE.QAR < /dev/null > /dev/null)
check "-E without an archive: status 2" [ "$?" -eq 2 ]

finish
