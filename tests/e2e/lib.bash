# Shared by the end-to-end scripts: a sandbox with drives, and checks.
# Usage: source lib.bash BUILD_DIR

BUILD_DIR=$(cd "$1" && pwd)
QINSTALL="$BUILD_DIR/qinstall"
QAR="$BUILD_DIR/qar"
SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/qinstall-e2e-XXXXXX")
trap 'rm -rf "$SANDBOX"' EXIT
FAILURES=0

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null; then echo "ok: $what"; else fail "$what"; fi
}

same_file() { cmp -s "$1" "$2"; }
absent() { [ ! -e "$1" ]; }
holds() { grep -qF -- "$2" "$1"; }

# The distribution of our own: two archives in $SANDBOX/A, packed by qar from
# small files, and a system drive $SANDBOX/C with a CONFIG.SYS.
make_distribution() {
  mkdir -p "$SANDBOX/A" "$SANDBOX/C" "$SANDBOX/src"
  printf 'DEVICE driver for the demo modem\r\n%.0s' $(seq 1 200) > "$SANDBOX/src/COMDRV.SYS"
  head -c 70000 /dev/urandom > "$SANDBOX/src/VELONIX.EXE"
  printf 'Velonix help text, line %s\r\n' $(seq 1 500) > "$SANDBOX/src/VELONIX.HLP"
  : > "$SANDBOX/src/EMPTY.DAT"
  touch -d '1994-03-15 10:20:30' "$SANDBOX/src/"*
  "$QAR" pack "$SANDBOX/A/DRIVERS.QAR" "$SANDBOX/src/COMDRV.SYS" "$SANDBOX/src/EMPTY.DAT" >/dev/null
  "$QAR" pack "$SANDBOX/A/VELONIX.QAR" "$SANDBOX/src/VELONIX.EXE" "$SANDBOX/src/VELONIX.HLP" >/dev/null
  printf 'PROTSHELL=C:\\OS2\\PMSHELL.EXE\r\nLIBPATH=.;C:\\OS2\\DLL;C:\\\r\nSET PATH=C:\\OS2;C:\\OS2\\SYSTEM;\r\n' \
    > "$SANDBOX/C/CONFIG.SYS"
  cp "$SANDBOX/C/CONFIG.SYS" "$SANDBOX/CONFIG.ORIGINAL"
}

export_drives() {
  export QINSTALL_DRIVE_A="$SANDBOX/A" QINSTALL_DRIVE_C="$SANDBOX/C"
  export QINSTALL_BOOT_DRIVE=C QINSTALL_PROFILE="$SANDBOX/PROGRAMS.INI"
  unset COMSPEC
}

finish() {
  if [ "$FAILURES" -eq 0 ]; then
    echo "all checks passed"
    exit 0
  fi
  echo "$FAILURES check(s) failed" >&2
  exit 1
}
