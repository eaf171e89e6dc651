#!/usr/bin/env bash
# qar with several workers, built with ThreadSanitizer: pack, list, test and
# extract of a sound archive and of damaged ones, each beside its one-thread
# run. A race stops the program with a report (halt_on_error), which fails
# the run; so do different bytes or different words.
#
#   tests/tsan/qar_jobs.sh QAR
set -euo pipefail
qar=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Text that compresses, program bytes that compress less, noise that does not.
for n in 1 2 3; do
  for i in $(seq 1 400); do echo "line $i of file $n: the installer unpacks archives"; done > "TEXT$n.TXT"
done
head -c 300000 "$qar" > PROGRAM.BIN
head -c 70000 /dev/urandom > NOISE.DAT
: > EMPTY.DAT
files=(TEXT1.TXT PROGRAM.BIN TEXT2.TXT NOISE.DAT EMPTY.DAT TEXT3.TXT)

"$qar" pack -q -j 1 ONE.QAR "${files[@]}"
"$qar" pack -q -j 3 MANY.QAR "${files[@]}"
cmp ONE.QAR MANY.QAR

# The same words, files and status from one thread and from three.
same() {
  local label=$1
  shift
  local status1=0 status3=0
  rm -rf out1 out3
  mkdir out1 out3
  "$@" -j 1 >one.out 2>one.err -C out1 || status1=$?
  "$@" -j 3 >three.out 2>three.err -C out3 || status3=$?
  sed -i 's/out1/OUT/g' one.out one.err
  sed -i 's/out3/OUT/g' three.out three.err
  if [ "$status1" != "$status3" ] || ! cmp -s one.out three.out || ! cmp -s one.err three.err ||
     ! diff -r out1 out3 >/dev/null; then
    echo "$label: one thread and three differ" >&2
    diff one.out three.out >&2 || true
    diff one.err three.err >&2 || true
    exit 1
  fi
}

size=$(stat -c %s ONE.QAR)
cp ONE.QAR CUT.QAR
truncate -s $((size * 2 / 3)) CUT.QAR
cp ONE.QAR FLIPPED.QAR
printf '\x55\xAA\x55\xAA\x55\xAA\x55\xAA' | dd of=FLIPPED.QAR bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null

for archive in ONE.QAR CUT.QAR FLIPPED.QAR; do
  same "extract $archive" "$qar" extract "$archive"
  same "extract --salvage $archive" "$qar" extract --salvage "$archive"
  for command in "test -v" "test -v --salvage" "list --json"; do
    a=$($qar $command -j 1 "$archive" 2>&1 || true)
    b=$($qar $command -j 3 "$archive" 2>&1 || true)
    [ "$a" = "$b" ] || { echo "$command $archive: one thread and three differ" >&2; exit 1; }
  done
done
# An archive read from a pipe (its digest taken as the reading ahead reads
# it), an edit, and a reader that stops early.
cat ONE.QAR | "$qar" test -q -j 3 -
cat ONE.QAR | "$qar" list --json -j 3 - | sed 's/"(standard input)"/"ONE.QAR"/' >pipe.json
"$qar" list --json -j 1 ONE.QAR | cmp - pipe.json
cp ONE.QAR EDIT.QAR
"$qar" add -q -j 3 EDIT.QAR PROGRAM.BIN=EXTRA.BIN
"$qar" delete -q -j 3 EDIT.QAR TEXT1.TXT
"$qar" test -q -j 3 EDIT.QAR
"$qar" extract -p -j 3 ONE.QAR TEXT1.TXT | head -c 100 >/dev/null
echo "qar with several workers: sound"
