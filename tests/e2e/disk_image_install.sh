#!/usr/bin/env bash
# Installing into disk images: the distribution on a FAT12 floppy image, the
# system on a partitioned FAT16 hard-disk image. fsck.fat and mtools, which no
# one here wrote, check what the run left in the images.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
export MTOOLS_SKIP_CHECK=1
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.fat fsck.fat mcopy mdir mtype; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

make_distribution
cd "$SANDBOX"

# A hard disk with an MBR: one FAT16 partition of type 0x06 from 1 MiB on.
make_hard_disk() {  # make_hard_disk IMAGE
  rm -f "$1"
  truncate -s 33M "$1"
  mkfs.fat -F 16 --offset 2048 "$1" 32768 >/dev/null
  printf '\x80\x00\x00\x00\x06\x00\x00\x00\x00\x08\x00\x00\x00\x00\x01\x00' |
    dd of="$1" bs=1 seek=446 conv=notrunc status=none
  printf '\x55\xaa' | dd of="$1" bs=1 seek=510 conv=notrunc status=none
  mcopy -i "$1@@1M" CONFIG.ORIGINAL ::/CONFIG.SYS
}
volume_clean() {  # volume_clean IMAGE: fsck.fat -n on the partition
  dd if="$1" of=partition.img bs=1M skip=1 status=none && fsck.fat -n partition.img
}

mkfs.fat -C -F 12 disk1.img 1440 >/dev/null
mcopy -i disk1.img A/DRIVERS.QAR A/VELONIX.QAR ::/
cp disk1.img disk1.before
make_hard_disk hd.img
unset QINSTALL_DRIVE_A QINSTALL_DRIVE_C
export QINSTALL_BOOT_DRIVE=C
unset QINSTALL_PROFILE COMSPEC

# --- The whole install, from image to image. ----------------------------------
printf 'A:\\\rC:\\COMM\rY\rY\rY\r' > answers
QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=hd.img "$QINSTALL" < answers > snapshots 2> errors
status=$?
check "exit status 0" [ "$status" -eq 0 ]
check "nothing on standard error" [ ! -s errors ]
for f in COMDRV.SYS EMPTY.DAT VELONIX.EXE VELONIX.HLP; do
  mcopy -n -i hd.img@@1M "::/COMM/$f" "out-$f" 2>/dev/null
  check "$f unpacked whole into the image" same_file "src/$f" "out-$f"
done
check "stamp kept" bash -c "mdir -i hd.img@@1M ::/COMM/VELONIX.EXE | grep -q '1994-03-15  10:20'"
check "copied archives erased" bash -c "! mdir -i hd.img@@1M ::/COMM/VELONIX.QAR >/dev/null 2>&1"
check "the floppy untouched" same_file disk1.before disk1.img
mtype -i hd.img@@1M ::/CONFIG.SYS > config.sys
mtype -i hd.img@@1M ::/CONFIG.OLD > config.old
check "CONFIG.OLD is the old file" same_file CONFIG.ORIGINAL config.old
check "LIBPATH extended" holds config.sys 'LIBPATH=.;C:\OS2\DLL;C:\;C:\COMM;'
check "group registered in the image" bash -c "mtype -i hd.img@@1M ::/OS2/PROGRAMS.INI | grep -qF 'Title=Tavimo Remote'"
check "the hard disk checks clean" volume_clean hd.img

# --- The extract-only mode inside an image. -------------------------------------
mcopy -i hd.img@@1M A/VELONIX.QAR ::/COMM/X.QAR
QINSTALL_DRIVE_C=hd.img QINSTALL_CURRENT='C:\COMM' "$QINSTALL" -E 'C:\COMM\X.QAR' < /dev/null > snapshots 2> errors
check "-E in an image: status 0" [ "$?" -eq 0 ]
check "-E in an image: the archive erased" bash -c "! mdir -i hd.img@@1M ::/COMM/X.QAR >/dev/null 2>&1"
check "-E in an image: clean" volume_clean hd.img

# --- qar reaches into images by drive name. ------------------------------------
mcopy -i hd.img@@1M A/DRIVERS.QAR ::/COMM/D.QAR
QINSTALL_DRIVE_C=hd.img "$QAR" list 'C:\COMM\D.QAR' > listing 2> errors
check "qar list C:\\...: lists the members" holds listing COMDRV.SYS
mkdir -p unpacked
QINSTALL_DRIVE_C=hd.img "$QAR" extract 'C:\COMM\D.QAR' -C unpacked > /dev/null 2> errors
check "qar extract from an image" same_file src/COMDRV.SYS unpacked/COMDRV.SYS
mmd -i hd.img@@1M ::/NEW
QINSTALL_DRIVE_C=hd.img "$QAR" extract A/VELONIX.QAR -C 'C:\NEW' > /dev/null 2> errors
check "qar extract -C C:\\DIR: status 0" [ "$?" -eq 0 ]
mcopy -n -i hd.img@@1M ::/NEW/VELONIX.HLP out-new.hlp 2>/dev/null
check "qar extract -C C:\\DIR: into the image" same_file src/VELONIX.HLP out-new.hlp
check "qar: clean" volume_clean hd.img

# --- A partition chosen by number. -------------------------------------------
# A disk with two FAT partitions: FAT16 from 1 MiB (16 MiB), FAT12 from 17 MiB
# (4 MiB).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
partition_entry() {  # partition_entry IMAGE NUMBER TYPE START-SECTOR SECTORS
  printf "\\x00\\x00\\x00\\x00\\x$3\\x00\\x00\\x00$(le32 "$4")$(le32 "$5")" |
    dd of="$1" bs=1 seek=$((446 + 16 * ($2 - 1))) conv=notrunc status=none
}
partition_clean() {  # partition_clean IMAGE START-MIB MIB
  dd if="$1" of=partition.img bs=1M skip="$2" count="$3" status=none && fsck.fat -n partition.img
}
rm -f two.img
truncate -s 22M two.img
mkfs.fat -F 16 --offset 2048 two.img 16384 >/dev/null
mkfs.fat -F 12 --offset 34816 two.img 4096 >/dev/null
partition_entry two.img 1 06 2048 32768
partition_entry two.img 2 01 34816 8192
printf '\x55\xaa' | dd of=two.img bs=1 seek=510 conv=notrunc status=none
QINSTALL_DRIVE_C=two.img QINSTALL_PARTITION_C=1 "$QAR" extract A/DRIVERS.QAR -C 'C:\' > /dev/null 2> errors
check "QINSTALL_PARTITION_C=1: status 0" [ "$?" -eq 0 ]
mcopy -n -i two.img@@1M ::/COMDRV.SYS out-p1.sys 2>/dev/null
check "QINSTALL_PARTITION_C=1: into the first partition" same_file src/COMDRV.SYS out-p1.sys
mcopy -i two.img@@17M A/VELONIX.QAR ::/X.QAR
QINSTALL_DRIVE_C=two.img QINSTALL_PARTITION_C=2 QINSTALL_CURRENT='C:\' "$QINSTALL" -E 'C:\X.QAR' < /dev/null > snapshots 2> errors
check "QINSTALL_PARTITION_C=2 -E: status 0" [ "$?" -eq 0 ]
mcopy -n -i two.img@@17M ::/VELONIX.HLP out-p2.hlp 2>/dev/null
check "QINSTALL_PARTITION_C=2: inside the second partition" same_file src/VELONIX.HLP out-p2.hlp
check "QINSTALL_PARTITION_C=2: the archive erased" bash -c "! mdir -i two.img@@17M ::/X.QAR >/dev/null 2>&1"
check "QINSTALL_PARTITION_C=2: the first partition untouched" \
  bash -c "! mdir -i two.img@@1M ::/VELONIX.HLP >/dev/null 2>&1"
check "two partitions: the first checks clean" partition_clean two.img 1 16
check "two partitions: the second checks clean" partition_clean two.img 17 4
# Without a number the first FAT partition is taken, past one of another type.
partition_entry two.img 1 07 2048 32768
QINSTALL_DRIVE_C=two.img "$QAR" extract A/DRIVERS.QAR -C 'C:\' > /dev/null 2> errors
check "no number, partition 1 not FAT: status 0" [ "$?" -eq 0 ]
mcopy -n -i two.img@@17M ::/COMDRV.SYS out-p2.sys 2>/dev/null
check "no number, partition 1 not FAT: into the second" same_file src/COMDRV.SYS out-p2.sys

# --- Refusals at start: status 4, the variable named. ---------------------------
refused() {  # refused WHAT EXPECTED-TEXT ENVIRONMENT...
  local what=$1 text=$2
  shift 2
  env "$@" "$QINSTALL" < answers > snapshots 2> errors
  local status=$?
  check "$what: status 4" [ "$status" -eq 4 ]
  check "$what: says why" holds errors "$text"
}
mkfs.fat -C -F 32 fat32.img 40000 >/dev/null
refused "FAT32" "QINSTALL_DRIVE_C" QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=fat32.img
check "FAT32: what was found" holds errors "FAT32"
head -c 300000 disk1.img > short.img
refused "truncated image" "truncated" QINSTALL_DRIVE_A=short.img QINSTALL_DRIVE_C=hd.img
refused "no such partition" "QINSTALL_PARTITION_C" QINSTALL_DRIVE_C=hd.img QINSTALL_PARTITION_C=3
refused "a missing current directory" "QINSTALL_CURRENT" QINSTALL_DRIVE_C=hd.img 'QINSTALL_CURRENT=C:\NOPE'
# --no-fork: the lock is held by the sleep itself, which the kill ends (a
# forked sleep would outlive it, holding the lock and the test's output open).
flock --no-fork -x hd.img sleep 30 &
holder=$!
sleep 0.3
refused "an image in use" "in use" QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=hd.img
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

# --- A damaged file system: refused before anything is written. -----------------
# X.TXT's first cluster is COMM's, which holds USER.DAT (fsck.fat: "/COMM and
# /X.TXT share clusters"). Replacing X.TXT would free COMM's cluster.
le16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
mkfs.fat -C -F 16 cross.img 32768 >/dev/null
mmd -i cross.img ::/COMM
printf 'the user data\r\n' > USER.DAT
mcopy -i cross.img USER.DAT ::/COMM
mcopy -i cross.img CONFIG.ORIGINAL ::/X.TXT
root=$(( ($(le16 cross.img 14) + 2 * $(le16 cross.img 22)) * $(le16 cross.img 11) ))
comm=$(le16 cross.img $((root + 26)))
printf "\\x$(printf %02x $((comm & 255)))\\x$(printf %02x $((comm >> 8)))" |
  dd of=cross.img bs=1 seek=$((root + 32 + 26)) conv=notrunc status=none
check "the cross-link is what fsck.fat finds" bash -c "fsck.fat -n cross.img | grep -q 'share clusters'"
cp cross.img cross.before
refused "a cross-linked image" "cross.img: a damaged file system (\\COMM and \\X.TXT share cluster" \
  QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=cross.img
check "a cross-linked image: fsck.fat named as the mender" holds errors "fsck.fat can mend it"
mkdir -p xdir && cp CONFIG.ORIGINAL xdir/X.TXT && cp src/VELONIX.EXE xdir/BIG.DAT
"$QAR" pack m.qar xdir/X.TXT xdir/BIG.DAT > /dev/null
QINSTALL_DRIVE_C=cross.img "$QAR" extract --overwrite m.qar -C 'C:\' > /dev/null 2> errors
check "qar extract into a cross-linked image: refused" [ "$?" -ne 0 ]
check "qar extract into a cross-linked image: says why" holds errors "share cluster"
check "a cross-linked image: untouched" same_file cross.before cross.img

# --- FAT copies that differ, as a run killed between them leaves them. ------------
mkfs.fat -C -F 16 differ.img 32768 >/dev/null
mcopy -i differ.img A/VELONIX.QAR ::/X.QAR
fat=$(( $(le16 differ.img 14) * $(le16 differ.img 11) ))
fatbytes=$(( $(le16 differ.img 22) * $(le16 differ.img 11) ))
printf '\xff\xff' | dd of=differ.img bs=1 seek=$((fat + fatbytes + 2 * 1000)) conv=notrunc status=none
check "fsck.fat finds the copies differ" bash -c "fsck.fat -n differ.img | grep -q differ"
QINSTALL_DRIVE_C=differ.img QINSTALL_CURRENT='C:\' "$QINSTALL" -E 'C:\X.QAR' < /dev/null > snapshots 2> errors
check "copies that differ: the run ends well" [ "$?" -eq 0 ]
check "copies that differ: one line says so" \
  [ "$(grep -c 'differ.img: its FAT copies differ' errors)" -eq 1 ]
check "copies that differ: mended, fsck.fat finds nothing" fsck.fat -n differ.img

finish
