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
check "group registered" holds "$SANDBOX/PROGRAMS.INI" 'Title=Tavimo Remote'
check "entry registered" holds "$SANDBOX/PROGRAMS.INI" 'Executable=C:\COMM\VELONIX.EXE'
check "final lines" holds "$SANDBOX/snapshots" 'reboot if you want to start Tavimo/Pixamo now.'

# --- Velonix yes, CONFIG.SYS no: the rewritten copy goes to the target. ---
fresh_system() {
  rm -rf "$SANDBOX/C" "$SANDBOX/PROGRAMS.INI"
  mkdir -p "$SANDBOX/C"
  cp "$SANDBOX/CONFIG.ORIGINAL" "$SANDBOX/C/CONFIG.SYS"
}
fresh_system
printf 'A:\rC:\\TERM\rY\rY\rN\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > snapshots 2> errors)
check "copy mode: exit status 0" [ "$?" -eq 0 ]
check "copy mode: CONFIG.SYS untouched" same_file "$SANDBOX/CONFIG.ORIGINAL" "$SANDBOX/C/CONFIG.SYS"
check "copy mode: no CONFIG.OLD" absent "$SANDBOX/C/CONFIG.OLD"
check "copy mode: the copy in the target" holds "$SANDBOX/C/TERM/CONFIG.SYS" 'LIBPATH=.;C:\OS2\DLL;C:\;C:\TERM;'
check "copy mode: files installed" same_file "$SANDBOX/src/VELONIX.EXE" "$SANDBOX/C/TERM/VELONIX.EXE"
check "copy mode: final lines" holds "$SANDBOX/snapshots" 'effect when you boot next time.  You will have to'

# --- Velonix no: nothing copied, no CONFIG.SYS question, an empty group. --
fresh_system
mkdir -p "$SANDBOX/C/NOTERM"
printf 'A:\rC:\\NOTERM\rN\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > snapshots 2> errors)
check "declined: exit status 0" [ "$?" -eq 0 ]
check "declined: nothing copied" [ -z "$(ls -A "$SANDBOX/C/NOTERM")" ]
check "declined: CONFIG.SYS untouched" same_file "$SANDBOX/CONFIG.ORIGINAL" "$SANDBOX/C/CONFIG.SYS"
check "declined: no CONFIG.SYS question" bash -c "! grep -qF 'Update CONFIG.SYS' '$SANDBOX/snapshots'"
check "declined: the group" holds "$SANDBOX/PROGRAMS.INI" 'Title=Tavimo Remote'
check "declined: no entry" bash -c "! grep -qF 'Velonix' '$SANDBOX/PROGRAMS.INI'"
check "declined: final lines" holds "$SANDBOX/snapshots" 'reboot if you want to start Tavimo/Pixamo now.'

# --- The whole install again: one group and one entry in the profile. ----
fresh_system
printf 'A:\rC:\\COMM\rY\rY\rY\r' > "$SANDBOX/answers"
(cd "$SANDBOX" && "$QINSTALL" < answers > /dev/null 2>&1 && "$QINSTALL" < answers > /dev/null 2>&1)
check "twice: exit status 0" [ "$?" -eq 0 ]
check "twice: one group" [ "$(grep -c '^Title=Tavimo Remote' "$SANDBOX/PROGRAMS.INI")" -eq 1 ]
check "twice: one entry" [ "$(grep -c '^Title=Velonix' "$SANDBOX/PROGRAMS.INI")" -eq 1 ]
check "twice: the entry's fields" holds "$SANDBOX/PROGRAMS.INI" 'StartupDirectory=C:\COMM'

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
