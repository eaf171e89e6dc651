#!/usr/bin/env bash
# Killed at every write into a disk image: a whole install into a FAT16 image,
# and qar extract into a directory that must grow over a deleted file's bytes.
# strace kills the program as it enters its Nth write to the image (pwrite64,
# which only the image back-end uses), for every N until a run gets through.
# After each kill fsck.fat -n finds nothing but lost clusters (and FAT copies
# that differ, where it takes the first), mdir lists no name that was never
# written, every file is old or new, and the image opens again: the same run
# then ends well and leaves the FAT copies equal.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
export MTOOLS_SKIP_CHECK=1
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.fat fsck.fat mcopy mdir mtype strace; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
strace -f -qq -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here"; exit 0; }

make_distribution
cd "$SANDBOX"

# killed N COMMAND...: runs it, killed as it enters its Nth pwrite64; the status.
# (LeakSanitizer, in the sanitizer build, cannot trace a process strace traces.)
killed() {
  local n=$1
  shift
  ( ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -qq -o /dev/null -e trace=pwrite64 -e "inject=pwrite64:signal=KILL:when=$n" \
      "$@" < "${INPUT:-/dev/null}" > /dev/null 2>&1
    echo $? ) 2>/dev/null
}
# Whether fsck.fat -n found only what a kill may leave.
kill_traces_only() {
  local found
  found=$(fsck.fat -n "$1" 2>&1)
  ! grep -vE '^fsck\.fat |^'"$1"': |^$|unused clusters?|differ but appear to be intact|Using first FAT|Leaving filesystem unchanged' <<< "$found" | grep -q .
}
# Whether every name mdir lists under DIR is one of the names given.
only_names() {  # only_names IMAGE DIR NAME...
  local image=$1 dir=$2 listed name
  shift 2
  local -A known=()
  for name in "$@"; do known[$name]=1; done
  listed=$(mdir -/ -b -i "$image" "::$dir" 2>/dev/null) || return 1
  while read -r name; do
    [ -z "$name" ] || [ -n "${known[$name]:-}" ] || { echo "unknown name $name" >&2; return 1; }
  done <<< "$listed"
}
# The image's files copied out into got/, by mtools.
copy_out() { rm -rf got && mcopy -s -n -i "$1" ::/ got 2>/dev/null; }
# Whether the copied-out file is absent, or the same as one of the files given.
old_or_new() {  # old_or_new PATH FILE...
  local path=$1 f
  shift
  [ -e "got/$path" ] || return 0
  for f in "$@"; do cmp -s "got/$path" "$f" && return 0; done
  echo "$path is neither old nor new" >&2
  return 1
}
same_in_image() { mcopy -n -i "$1" "::$2" got.one 2>/dev/null && cmp -s got.one "$3"; }
copies_equal() {
  local found
  found=$(fsck.fat -n "$1" 2>&1)
  ! grep -q differ <<< "$found"
}

# --- A whole install, from a floppy image into a FAT16 image. -------------------
mkfs.fat -C -F 12 disk1.img 1440 >/dev/null
mcopy -i disk1.img A/DRIVERS.QAR A/VELONIX.QAR ::/
mkfs.fat -C -F 16 pristine.img 32768 >/dev/null
mcopy -i pristine.img CONFIG.ORIGINAL ::/CONFIG.SYS
# What the files become: a run ended well gives them.
cp pristine.img done.img
printf 'A:\\\rC:\\COMM\rY\rY\rY\r' > answers
QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=done.img "$QINSTALL" < answers > /dev/null 2>&1
check "the install ends well" [ "$?" -eq 0 ]
mtype -i done.img ::/CONFIG.SYS > config.new
mtype -i done.img ::/OS2/PROGRAMS.INI > profile.new
# The profile is written twice, with its group and then with the entry.
head -n 3 profile.new > profile.group
names=(::/CONFIG.SYS ::/CONFIG.OLD ::/COMM/ ::/OS2/ ::/OS2/PROGRAMS.INI)
for f in COMDRV.SYS EMPTY.DAT VELONIX.EXE VELONIX.HLP DRIVERS.QAR VELONIX.QAR; do
  names+=("::/COMM/$f")
done
export QINSTALL_DRIVE_A=disk1.img QINSTALL_DRIVE_C=hd.img QINSTALL_BOOT_DRIVE=C
unset QINSTALL_PROFILE COMSPEC
kills=0 bad=0
for n in $(seq 1 400); do
  cp pristine.img hd.img
  status=$(INPUT=answers killed "$n" "$QINSTALL")
  [ "$status" -eq 137 ] || break
  kills=$((kills + 1))
  ok=1
  kill_traces_only hd.img || { echo "killed at write $n: fsck.fat:"; fsck.fat -n hd.img; ok=0; }
  only_names hd.img / "${names[@]}" || ok=0
  copy_out hd.img || { echo "killed at write $n: mcopy cannot copy the files out"; ok=0; }
  for f in COMDRV.SYS EMPTY.DAT VELONIX.EXE VELONIX.HLP; do
    old_or_new "COMM/$f" "src/$f" || ok=0
  done
  old_or_new COMM/DRIVERS.QAR A/DRIVERS.QAR || ok=0
  old_or_new COMM/VELONIX.QAR A/VELONIX.QAR || ok=0
  old_or_new CONFIG.SYS CONFIG.ORIGINAL config.new || ok=0
  old_or_new CONFIG.OLD CONFIG.ORIGINAL || ok=0
  old_or_new OS2/PROGRAMS.INI profile.group profile.new || ok=0
  # The image opens again, and the run then ends well.
  "$QINSTALL" < answers > /dev/null 2> errors
  again=$?
  [ "$again" -eq 0 ] || { echo "killed at write $n: the next run ended $again: $(cat errors)"; ok=0; }
  copies_equal hd.img || { echo "killed at write $n: the next run left the FAT copies apart"; ok=0; }
  same_in_image hd.img /COMM/VELONIX.EXE src/VELONIX.EXE || ok=0
  [ "$ok" -eq 1 ] || { echo "killed at write $n: see above"; bad=$((bad + 1)); }
done
check "the install was killed at each of its writes ($kills)" [ "$kills" -gt 20 ]
check "the run after the last write point ends well" [ "$status" -eq 0 ]
check "every kill of the install left a sound image" [ "$bad" -eq 0 ]

# --- A directory that grows over a deleted file's bytes. --------------------------
# COMM's one cluster of 2 KiB holds "." and ".." and 62 files; the clusters
# after them held a file of random bytes, deleted.
mkfs.fat -C -F 16 grow.img 32768 >/dev/null
mkdir -p fill new
dirnames=(::/COMM/)
for i in $(seq 1 62); do
  echo "$i" > "fill/F$i.TXT"
  dirnames+=("::/COMM/F$i.TXT")
done
mmd -i grow.img ::/COMM
mcopy -i grow.img fill/* ::/COMM
head -c 1000000 /dev/urandom > OLD.BIN
mcopy -i grow.img OLD.BIN ::/
mdel -i grow.img ::/OLD.BIN
for i in 1 2 3; do
  head -c $((i * 3000)) /dev/urandom > "new/NEW$i.DAT"
  dirnames+=("::/COMM/NEW$i.DAT")
done
"$QAR" pack n.qar new/NEW1.DAT new/NEW2.DAT new/NEW3.DAT > /dev/null
export QINSTALL_DRIVE_C=grow.run
kills=0 bad=0
for n in $(seq 1 100); do
  cp grow.img grow.run
  status=$(killed "$n" "$QAR" extract n.qar -C 'C:\COMM')
  [ "$status" -eq 137 ] || break
  kills=$((kills + 1))
  ok=1
  kill_traces_only grow.run || { echo "killed at write $n: fsck.fat:"; fsck.fat -n grow.run; ok=0; }
  only_names grow.run /COMM "${dirnames[@]}" || ok=0
  copy_out grow.run || { echo "killed at write $n: mcopy cannot copy the files out"; ok=0; }
  for i in 1 2 3; do old_or_new "COMM/NEW$i.DAT" "new/NEW$i.DAT" || ok=0; done
  "$QAR" extract --overwrite n.qar -C 'C:\COMM' > /dev/null 2> errors
  again=$?
  [ "$again" -eq 0 ] || { echo "killed at write $n: the next extract ended $again: $(cat errors)"; ok=0; }
  copies_equal grow.run || { echo "killed at write $n: the next run left the FAT copies apart"; ok=0; }
  same_in_image grow.run /COMM/NEW3.DAT new/NEW3.DAT || ok=0
  [ "$ok" -eq 1 ] || { echo "killed at write $n: see above"; bad=$((bad + 1)); }
done
check "the extract was killed at each of its writes ($kills)" [ "$kills" -gt 5 ]
check "the extract after the last write point ends well" [ "$status" -eq 0 ]
check "every kill while the directory grew left a sound image" [ "$bad" -eq 0 ]

finish
