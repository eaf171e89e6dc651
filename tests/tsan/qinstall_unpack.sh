#!/usr/bin/env bash
# The installer's unpacking reads ahead and expands on other threads when the
# machine has more than one core: qinstall -E, built with ThreadSanitizer, on
# an archive of many small members and on damaged copies of it. A race stops
# the program with a report (halt_on_error), which fails the run; so do
# files that differ from what qar extract makes on one thread.
#
#   tests/tsan/qinstall_unpack.sh QINSTALL QAR
set -euo pipefail
qinstall=$1
qar=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir files
for n in $(seq 100 399); do
  for i in $(seq 1 $((n % 37 + 1))); do echo "line $i of member $n"; done > "files/M$n.TXT"
done
head -c 200000 "$qar" > files/PROGRAM.BIN
(cd files && "$qar" pack -q ../SMALL.QAR ./*)
size=$(stat -c %s SMALL.QAR)
cp SMALL.QAR CUT.QAR
truncate -s $((size / 2)) CUT.QAR
cp SMALL.QAR FLIPPED.QAR
printf '\x55\xAA\x55\xAA\x55\xAA\x55\xAA' | dd of=FLIPPED.QAR bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null

for archive in SMALL.QAR CUT.QAR FLIPPED.QAR; do
  rm -rf unpacked expected
  mkdir unpacked expected
  cp "$archive" unpacked/
  status=0
  (cd unpacked && "$qinstall" -E "$archive" >/dev/null 2>../err </dev/null) || status=$?
  if grep -q ThreadSanitizer err; then cat err >&2; exit 1; fi
  "$qar" extract -q -j 1 -C expected "$archive" 2>/dev/null || true
  rm -f unpacked/"$archive"
  if [ "$archive" = SMALL.QAR ]; then
    [ "$status" = 0 ] || { echo "$archive: status $status" >&2; cat err >&2; exit 1; }
    diff -r expected unpacked >/dev/null || { echo "$archive: files differ" >&2; exit 1; }
  else
    # Up to the damage the members are those qar finds.
    for file in unpacked/*; do
      [ -e "$file" ] || continue
      name=$(basename "$file")
      [ -f "expected/$name" ] || { echo "$archive: $name unexpected" >&2; exit 1; }
    done
  fi
done
echo "qinstall unpacking on several threads: sound"
