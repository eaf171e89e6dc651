#!/usr/bin/env bash
# Virtual machines' disks as drives: qcow2 (alone and as an overlay on a
# backing file), VDI, VMDK, VHD (qemu's "vpc") and VHDX, each made by
# qemu-img from a raw disk that mkfs.fat and mtools made, used by the
# programs as a raw image is, then checked by qemu-img and, converted back
# to raw, by fsck.fat and mtools. Then the refusals at start, the server's
# life after a SIGKILL, and SIGKILL at each request of a replace.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
export MTOOLS_SKIP_CHECK=1
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.fat fsck.fat mcopy mdir mtype qemu-img qemu-nbd; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

make_distribution
cd "$SANDBOX"
unset QINSTALL_DRIVE_A QINSTALL_DRIVE_C QINSTALL_PROFILE COMSPEC
export QINSTALL_BOOT_DRIVE=C

# A 25 MiB disk: partition 1 FAT16 from 1 MiB (16 MiB) holding CONFIG.SYS,
# two archives and an empty \NEW; partition 2 (type 0x83) of random bytes,
# which must come through every run unchanged.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
partition_entry() {  # partition_entry IMAGE NUMBER TYPE START-SECTOR SECTORS
  printf "\\x00\\x00\\x00\\x00\\x$3\\x00\\x00\\x00$(le32 "$4")$(le32 "$5")" |
    dd of="$1" bs=1 seek=$((446 + 16 * ($2 - 1))) conv=notrunc status=none
}
truncate -s 25M hd.raw
mkfs.fat -F 16 --offset 2048 hd.raw 16384 >/dev/null 2>&1
partition_entry hd.raw 1 06 2048 32768
partition_entry hd.raw 2 83 34816 8192
printf '\x55\xaa' | dd of=hd.raw bs=1 seek=510 conv=notrunc status=none
head -c 4M /dev/urandom > other.part
dd if=other.part of=hd.raw bs=1M seek=17 conv=notrunc status=none
mcopy -i hd.raw@@1M CONFIG.ORIGINAL ::/CONFIG.SYS
mcopy -i hd.raw@@1M A/VELONIX.QAR ::/X.QAR
mcopy -i hd.raw@@1M A/DRIVERS.QAR ::/D.QAR
mmd -i hd.raw@@1M ::/NEW
mkfs.fat -C -F 12 disk1.img 1440 >/dev/null
mcopy -i disk1.img A/DRIVERS.QAR A/VELONIX.QAR ::/

# The disk of each kind, from hd.raw; an overlay's backing file is a copy.
make_disk() {  # make_disk KIND FILE
  case $1 in
    overlay)
      cp hd.raw base.raw && cp hd.raw base.before
      qemu-img create -q -f qcow2 -b base.raw -F raw "$2" ;;
    *) qemu-img convert -f raw -O "$1" hd.raw "$2" ;;
  esac
}
format_of() { [ "$1" = overlay ] && echo qcow2 || echo "$1"; }
# qemu-img check finds no error (vpc has no check of its own).
qemu_clean() {  # qemu_clean KIND FILE
  [ "$1" = vpc ] && return 0
  qemu-img check -q -f "$(format_of "$1")" "$2"
}
# The disk converted back to raw: its FAT partition checks clean, the other
# partition is as it was.
raw_clean() {  # raw_clean KIND FILE
  rm -f back.raw part.img
  qemu-img convert -f "$(format_of "$1")" -O raw "$2" back.raw &&
    dd if=back.raw of=part.img bs=1M skip=1 count=16 status=none &&
    fsck.fat -n part.img >/dev/null &&
    dd if=back.raw bs=1M skip=17 count=4 status=none | cmp -s - other.part
}
in_disk() { mcopy -n -i part.img "::$1" got 2>/dev/null && cmp -s got "$2"; }
virtual_size() { qemu-img info --output=json -f "$(format_of "$1")" "$2" | jq '."virtual-size"'; }

printf 'A:\\\rC:\\COMM\rY\rY\rY\r' > answers
for kind in qcow2 overlay vdi vmdk vpc vhdx; do
  disk=disk.$kind
  make_disk "$kind" "$disk"
  size=$(virtual_size "$kind" "$disk")
  export QINSTALL_DRIVE_C="$SANDBOX/$disk"
  # The whole install, from a raw floppy into the disk.
  QINSTALL_DRIVE_A=disk1.img "$QINSTALL" < answers > snapshots 2> errors
  check "$kind: the install ends with 0" [ "$?" -eq 0 ]
  check "$kind: nothing on standard error" [ ! -s errors ]
  # The extract-only mode inside the disk.
  QINSTALL_CURRENT='C:\NEW' "$QINSTALL" -E 'C:\X.QAR' < /dev/null > snapshots 2> errors
  check "$kind: -E with QINSTALL_CURRENT ends with 0" [ "$?" -eq 0 ]
  # qar, both ways.
  "$QAR" list 'C:\D.QAR' > listing 2> errors
  check "$kind: qar list C:\\D.QAR" holds listing COMDRV.SYS
  rm -rf out && mkdir out
  "$QAR" extract 'C:\D.QAR' -C out > /dev/null 2> errors
  check "$kind: qar extract out of the disk" same_file src/COMDRV.SYS out/COMDRV.SYS
  "$QAR" extract A/DRIVERS.QAR -C 'C:\COMM' --overwrite > /dev/null 2> errors
  check "$kind: qar extract -C C:\\COMM, replacing" [ "$?" -eq 0 ]
  unset QINSTALL_DRIVE_C

  check "$kind: qemu-img check finds no error" qemu_clean "$kind" "$disk"
  check "$kind: the format kept" bash -c "qemu-img info --output=json '$disk' | jq -e '.format == \"$(format_of "$kind")\"'"
  check "$kind: the virtual size kept" [ "$(virtual_size "$kind" "$disk")" = "$size" ]
  check "$kind: fsck.fat clean, the other partition as it was" raw_clean "$kind" "$disk"
  for f in COMDRV.SYS EMPTY.DAT VELONIX.EXE VELONIX.HLP; do
    check "$kind: \\COMM\\$f whole" in_disk "/COMM/$f" "src/$f"
  done
  check "$kind: -E unpacked into \\NEW" in_disk /NEW/VELONIX.HLP src/VELONIX.HLP
  check "$kind: -E erased the archive" bash -c "! mdir -i part.img ::/X.QAR >/dev/null 2>&1"
  mtype -i part.img ::/CONFIG.SYS > config.sys
  check "$kind: CONFIG.SYS updated" holds config.sys 'LIBPATH=.;C:\OS2\DLL;C:\;C:\COMM;'
  check "$kind: CONFIG.OLD the old one" in_disk /CONFIG.OLD CONFIG.ORIGINAL
  check "$kind: the program group" bash -c "mtype -i part.img ::/OS2/PROGRAMS.INI | grep -qF 'Title=Tavimo Remote'"
  if [ "$kind" = overlay ]; then
    check "overlay: the backing file untouched" same_file base.before base.raw
    check "overlay: still on its backing file" bash -c \
      "qemu-img info --output=json disk.overlay | jq -e '.\"backing-filename\" == \"base.raw\"'"
  fi
done

# --- Refusals at start: status 4 and what was found. ------------------------------
refused() {  # refused WHAT EXPECTED-TEXT ENVIRONMENT...
  local what=$1 text=$2
  shift 2
  env "$@" "$QINSTALL" < answers > snapshots 2> errors
  local status=$?
  check "$what: status 4" [ "$status" -eq 4 ]
  check "$what: says what was found" holds errors "$text"
  check "$what: one line" [ "$(wc -l < errors)" -eq 1 ]
}
make_disk qcow2 held.qcow2
qemu-nbd --fork --persistent --pid-file="$SANDBOX/holder.pid" -k "$SANDBOX/holder.sock" \
  -f qcow2 held.qcow2
refused "a disk qemu-nbd serves" "held.qcow2: a qcow2 disk in use by another process" \
  QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=held.qcow2
kill "$(cat holder.pid)"
printf 'no disk at all\n' > text.vdi
refused "no disk" "text.vdi: " QINSTALL_DRIVE_C=text.vdi
cp held.qcow2 damaged.qcow2
printf '\x00\x00\x00\x09' | dd of=damaged.qcow2 bs=1 seek=4 conv=notrunc status=none
refused "a damaged qcow2 header" "a qcow2 disk that QEMU cannot open: Unsupported qcow2 version 9" \
  QINSTALL_DRIVE_C=damaged.qcow2
cp hd.raw nofat.raw
partition_entry nofat.raw 1 07 2048 32768
qemu-img convert -f raw -O vdi nofat.raw nofat.vdi
refused "no FAT partition" "a vdi disk: no FAT12 or FAT16 partition (partition 1 is of type 0x07" \
  QINSTALL_DRIVE_C=nofat.vdi
refused "qemu-nbd missing" "a qcow2 disk, which needs qemu-nbd to be opened: install the package qemu-utils" \
  PATH=/nonexistent QINSTALL_DRIVE_C=held.qcow2
qemu-img create -q -f qcow2 -b 'nbd+unix:///x?socket=/tmp/s' -F raw -u proto.qcow2 16M
refused "a backing file named as a protocol" "which is no plain file name" QINSTALL_DRIVE_C=proto.qcow2
qemu-img create -q -f qcow2 -b /dev/zero -F raw -u device.qcow2 16M
refused "a device as backing file" "its backing file /dev/zero is not a regular file" \
  QINSTALL_DRIVE_C=device.qcow2
qemu-img create -q -f qcow2 -o data_file=external.raw external.qcow2 16M
refused "a qcow2 disk with an external data file" "a qcow2 disk whose data lies in another file" \
  QINSTALL_DRIVE_C=external.qcow2
qemu-img convert -f raw -O vmdk hd.raw parent.vmdk
qemu-img create -q -f vmdk -b parent.vmdk -F vmdk child.vmdk
refused "a VMDK differencing disk" "a VMDK differencing disk" QINSTALL_DRIVE_C=child.vmdk
qemu-img create -q -f vmdk -o subformat=monolithicFlat flat.vmdk 16M
refused "a VMDK descriptor" "a VMDK disk whose data lies in other files" QINSTALL_DRIVE_C=flat.vmdk
qemu-img convert -f raw -O vpc hd.raw diff.vhd
printf '\x00\x00\x00\x04' | dd of=diff.vhd bs=1 seek=60 conv=notrunc status=none
refused "a VHD differencing disk" "a VHD differencing disk" QINSTALL_DRIVE_C=diff.vhd
check "the raw floppy still opens without qemu-nbd" \
  env PATH=/nonexistent QINSTALL_DRIVE_A=disk1.img "$QAR" list -q 'A:\DRIVERS.QAR'

# --- The server ends with the program, even on SIGKILL. ---------------------------
make_disk qcow2 kill.qcow2
child_named() {  # child_named PID NAME: the pid of PID's child named NAME
  local stat
  for stat in /proc/[0-9]*/stat; do
    read -r pid comm _ ppid _ < "$stat" 2>/dev/null || continue
    [ "$ppid" = "$1" ] && [ "$comm" = "($2)" ] && { echo "$pid"; return 0; }
  done
  return 1
}
mkfifo keys
QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=kill.qcow2 "$QINSTALL" < keys > /dev/null 2>&1 &
program=$!
exec 7> keys
server=
for _ in $(seq 50); do
  server=$(child_named "$program" qemu-nbd) && break
  sleep 0.1
done
check "the program started its qemu-nbd" [ -n "$server" ]
check "while the program holds the disk, QEMU is kept out" \
  bash -c "qemu-img info kill.qcow2 2>&1 | grep -q 'Failed to get shared \"write\" lock'"
kill -KILL "$program"
wait "$program" 2>/dev/null
gone() { ! [ -e "/proc/$1" ] || grep -q '^[^ ]* ([^)]*) Z' "/proc/$1/stat"; }
for _ in $(seq 50); do gone "$server" && break; sleep 0.1; done
check "after SIGKILL qemu-nbd has exited" gone "$server"
exec 7>&-
check "after SIGKILL the disk opens again" env QINSTALL_DRIVE_C=kill.qcow2 "$QAR" list -q 'C:\D.QAR'
check "after SIGKILL qemu-img check finds no error" qemu-img check -q kill.qcow2

# --- SIGKILL at each request of a replace. -----------------------------------------
# qar extract --overwrite writes VELONIX.EXE over an older file of that name
# in the disk; strace kills it as it sends its Nth request to qemu-nbd
# (sendto, which only the NBD client uses), for every N until a run gets
# through. Each time qemu-img check finds no corruption (leaked clusters are
# allowed: exit status 3), fsck.fat only lost clusters, the file is the old
# or the new one, and the disk opens again.
if strace -f -qq -o /dev/null true 2>/dev/null; then
  cp hd.raw replace.raw
  head -c 50000 /dev/urandom > OLD.EXE
  mcopy -i replace.raw@@1M OLD.EXE ::/VELONIX.EXE
  qemu-img convert -f raw -O qcow2 replace.raw pristine.qcow2
  kill_traces_only() {
    ! fsck.fat -n "$1" 2>&1 | grep -vE '^fsck\.fat |^'"$1"': |^$|unused clusters?|differ but appear to be intact|Using first FAT|Leaving filesystem unchanged' | grep -q .
  }
  kills=0 bad=0
  for n in $(seq 1 200); do
    cp pristine.qcow2 r.qcow2
    status=$( (ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" QINSTALL_DRIVE_C=r.qcow2 \
      strace -f -qq -o /dev/null -e trace=sendto -e "inject=sendto:signal=KILL:when=$n" \
      "$QAR" extract --overwrite A/VELONIX.QAR VELONIX.EXE -C 'C:\' < /dev/null > /dev/null 2>&1
      echo $?) 2>/dev/null)
    [ "$status" -eq 137 ] || break
    kills=$((kills + 1))
    ok=1
    qemu-img check -q r.qcow2 > /dev/null 2>&1
    checked=$?
    [ "$checked" -eq 0 ] || [ "$checked" -eq 3 ] || { echo "killed at request $n: qemu-img check: $checked"; ok=0; }
    qemu-img convert -f qcow2 -O raw r.qcow2 r.raw
    dd if=r.raw of=r.part bs=1M skip=1 count=16 status=none
    kill_traces_only r.part || { echo "killed at request $n: fsck.fat:"; fsck.fat -n r.part; ok=0; }
    mcopy -n -i r.part ::/VELONIX.EXE got 2>/dev/null
    cmp -s got OLD.EXE || cmp -s got src/VELONIX.EXE || { echo "killed at request $n: VELONIX.EXE neither old nor new"; ok=0; }
    QINSTALL_DRIVE_C=r.qcow2 "$QAR" list 'C:\D.QAR' > /dev/null 2>&1 ||
      { echo "killed at request $n: the disk does not open again"; ok=0; }
    [ "$ok" -eq 1 ] || bad=$((bad + 1))
  done
  check "the replace was killed at each of its requests ($kills)" [ "$kills" -gt 10 ]
  check "the run after the last request ends well" [ "$status" -eq 0 ]
  check "every kill left a sound disk, the file old or new" [ "$bad" -eq 0 ]
else
  echo "SKIP: strace cannot trace here"
fi

finish
