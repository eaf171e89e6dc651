#!/usr/bin/env bash
# The README's scripted-install examples, each run exactly as printed in a
# home directory of its own that holds the distribution in ~/dist: once on a
# fresh home (no ~/os2 yet: the example makes it, and there is no CONFIG.SYS),
# once with ~/os2 holding a CONFIG.SYS.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
README="$(dirname "$0")/../../README.md"

make_distribution

# The indented blocks of the section, one file each.
awk -v dir="$SANDBOX" '
  /^### Scripted installs/ { inside = 1; next }
  inside && /^##/ { inside = 0 }
  !inside { next }
  /^    / { if (!open) { n++; open = 1 } print substr($0, 5) > (dir "/example" n); next }
  /^$/ && open { print "" > (dir "/example" n); next }
  { open = 0 }
' "$README"
examples=("$SANDBOX"/example*)
check "the section has examples" [ "${#examples[@]}" -ge 4 ]

for example in "${examples[@]}"; do
  name=$(basename "$example")
  for system in with-config without-config; do
    home="$SANDBOX/home-$name-$system"
    mkdir -p "$home"
    cp -r "$SANDBOX/A" "$home/dist"
    ln -s "$BUILD_DIR" "$home/build"
    if [ "$system" = with-config ]; then
      mkdir "$home/os2"
      cp "$SANDBOX/CONFIG.ORIGINAL" "$home/os2/CONFIG.SYS"
    fi
    (cd "$home" && env -u QINSTALL_DRIVE_A -u QINSTALL_DRIVE_C HOME="$home" \
       bash -e "$example" > "$home/out" 2> "$home/errors")
    status=$?
    if [ "$system" = with-config ]; then
      check "$name with CONFIG.SYS: status 0" [ "$status" -eq 0 ]
      check "$name with CONFIG.SYS: nothing on standard error" [ ! -s "$home/errors" ]
    elif grep -q -- '--velonix yes\|velonix = yes' "$example"; then
      # The update fails, the run still reaches its end, and says why.
      check "$name without CONFIG.SYS: status 6 (got $status)" [ "$status" -eq 6 ]
      if ! grep -q -- '--dry-run' "$example"; then
        check "$name without CONFIG.SYS: the reason on standard error" holds "$home/errors" \
          'qinstall: Can not update your CONFIG.SYS: C:\CONFIG.SYS cannot be read (RC = 2)'
      fi
    else
      check "$name without CONFIG.SYS: nothing to update, status 0 (got $status)" [ "$status" -eq 0 ]
    fi
    if grep -q -- '--dry-run' "$example"; then
      check "$name $system: the dry run changed nothing" [ ! -e "$home/os2/COMM" ]
      check "$name $system: the plan" holds "$home/out" "copy A:\\VELONIX.QAR -> C:\\COMM\\VELONIX.QAR"
    elif [ -s "$home/screens.txt" ]; then
      check "$name $system: the final lines" holds "$home/screens.txt" "reboot if you want to start Tavimo/Pixamo now."
      check "$name $system: the target made" [ -d "$home/os2/COMM" ]
    fi
    if grep -q -- '--record' "$example"; then
      check "$name $system: the answers recorded" holds "$home/answers.txt" "config-sys = in-place"
    fi
    if ! grep -q -- '--dry-run' "$example" && grep -q -- '--velonix yes\|velonix = yes' "$example"; then
      check "$name $system: Velonix installed" same_file "$SANDBOX/src/VELONIX.EXE" "$home/os2/COMM/VELONIX.EXE"
    fi
  done
done

# The virtual machines' disks, as printed, after the disk-image section's
# first example made os2.img and disk1.img.
if command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null; then
  awk -v dir="$SANDBOX" '
    /^## Installing into a disk image/ { inside = 1; next }
    inside && /^## / { inside = 0 }
    !inside { next }
    /^### Virtual machines/ { vm = 1 }
    /^    / { if (!open) { n++; open = 1; name = vm ? "vm" n : "disk" n }
               print substr($0, 5) > (dir "/" name); next }
    { open = 0 }
  ' "$README"
  vm=$(ls "$SANDBOX"/vm* 2>/dev/null | head -n 1)
  check "the section on virtual machines' disks has its example" test -s "$vm"
  home="$SANDBOX/home-vm"
  mkdir -p "$home"
  cp "$SANDBOX"/A/*.QAR "$home/" && cp "$SANDBOX/CONFIG.ORIGINAL" "$home/CONFIG.SYS"
  ln -s "$BUILD_DIR" "$home/build"
  (cd "$home" && env -u QINSTALL_DRIVE_A -u QINSTALL_DRIVE_C -u MTOOLS_SKIP_CHECK PATH="$PATH:/usr/sbin:/sbin" \
     bash -e "$SANDBOX/disk1" > /dev/null 2>&1 && cp os2.img os2.before &&
     bash -e "$vm" > "$home/out" 2> "$home/errors")
  check "virtual machines' disks: the example runs, status 0" [ "$?" -eq 0 ]
  check "virtual machines' disks: qemu-img check found no errors" holds "$home/out" "No errors were found"
  check "virtual machines' disks: fsck.fat checked the VHD" holds "$home/out" "vhd.img: "
  check "virtual machines' disks: installed into the VHDX" bash -c \
    "qemu-img convert -f vhdx -O raw '$home/os2.vhdx' '$home/x.img' && mdir -i '$home/x.img' ::/COMM | grep -q 'VELONIX  EXE'"
  check "virtual machines' disks: the overlay's backing file untouched" \
    same_file "$home/os2.before" "$home/os2.img"
  check "virtual machines' disks: installed into the overlay" bash -c \
    "qemu-img convert -f qcow2 -O raw '$home/snap.qcow2' '$home/s.img' && ! cmp -s '$home/s.img' '$home/os2.img'"
else
  echo "SKIP: qemu-utils is not installed (the virtual machines' disks)"
fi

finish
