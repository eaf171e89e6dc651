#!/usr/bin/env bash
# Every command block of README.md and docs/*.md, run as printed, in the
# order a reader meets them (README.md first, then docs/ by name). Each runs
# in a fresh `bash -e`, in ~/try once a block has made it (the README's
# first example does) and before that in a copy of the source tree's top
# (build/ holding the programs and what `make demo` leaves in build/demo/,
# demo/ the sources' own); HOME is a new directory, PATH an ordinary user's
# (no sbin) with the programs installed, and no variable of the programs is
# set. A block fails the test when it ends with a status other than 0.
#
# The Markdown marks, on the line right before a block, the blocks that are
# no commands to run:
#   <!-- not run: WHY -->  a block that cannot run here, and why
#   <!-- output -->        what the block before it prints: each of its
#                          lines, "..." aside, is a line of that block's
#                          standard output or error, in order
# Any other HTML comment, a mark before no block, or an output after no run
# block fails the test. So do backquoted test names (`Suite.Name`), sources'
# paths and relative links of the documents that lead nowhere.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
DOCUMENTS=(README.md $(cd "$SOURCE_DIR" && ls docs/*.md))

# --- The blocks, each in a file, with an index: number, kind, place, reason.
BLOCKS="$SANDBOX/blocks"
mkdir -p "$BLOCKS"
(cd "$SOURCE_DIR" && awk -v dir="$BLOCKS" -f tests/e2e/doc_blocks.awk "${DOCUMENTS[@]}")
check "the documents have blocks" test -s "$BLOCKS/index"
while IFS=$'\t' read -r _ _ place what; do fail "$place: $what"; done < <(grep -P '^---\t' "$BLOCKS/index")

# --- A reader's machine: the source tree's top after make demo, a home.
TREE="$SANDBOX/tree"
export HOME="$SANDBOX/home"
mkdir -p "$TREE/build" "$HOME" "$SANDBOX/bin"
for program in qinstall qar; do
  ln -s "$BUILD_DIR/$program" "$TREE/build/$program"
  ln -s "$BUILD_DIR/$program" "$SANDBOX/bin/$program"
done
ln -s "$SOURCE_DIR/demo" "$TREE/demo"
# The demo without a terminal, as make demo < /dev/null runs it.
bash "$SOURCE_DIR/demo/run-demo.sh" "$TREE/build" < /dev/null > "$SANDBOX/demo.out" 2>&1
check "the demo without a terminal: status 0" [ "$?" -eq 0 ]
check "the demo pipes in demo/answers.txt" holds "$SANDBOX/demo.out" "the answers of demo/answers.txt are piped in"
check "the demo shows the tree of drive C:" holds "$SANDBOX/demo.out" "COMM/VELONIX.EXE"
check "the demo shows the CONFIG.SYS difference" holds "$SANDBOX/demo.out" "+LIBPATH=.;C:\\OS2\\DLL;C:\\;C:\\COMM;"
check "the demo shows the profile" holds "$SANDBOX/demo.out" "Title=Tavimo Remote"
READER_PATH="$SANDBOX/bin:/usr/local/bin:/usr/bin:/bin"

# --- Each block in turn.
tree_state() { find "$HOME" -printf '%P %s %T@\n' | sort; }
# expect EXPECTED OUT ERR: each line of EXPECTED in OUT or ERR, in order.
expect() {
  awk -v out="$2" -v err="$3" '
    BEGIN {
      while ((getline line < out) > 0) { sub(/[ \t]+$/, "", line); o[++no] = line }
      while ((getline line < err) > 0) { sub(/[ \t]+$/, "", line); e[++ne] = line }
      io = 1; ie = 1
    }
    { sub(/[ \t]+$/, "") }
    $0 == "" || $0 == "..." { next }
    {
      for (i = io; i <= no && o[i] != $0; i++);
      if (i <= no) { io = i + 1; next }
      for (i = ie; i <= ne && e[i] != $0; i++);
      if (i <= ne) { ie = i + 1; next }
      print "not printed: " $0 > "/dev/stderr"; missing = 1; exit
    }
    END { exit missing }' "$1"
}
last_run=""
run_blocks=0
skipped=0
while IFS=$'\t' read -r number kind place reason; do
  block="$BLOCKS/$number"
  case $kind in
    run)
      directory="$TREE"
      [ -d "$HOME/try" ] && directory="$HOME/try"
      before=$(grep -q -- '--dry-run' "$block" && tree_state)
      (cd "$directory" && env -i HOME="$HOME" PATH="$READER_PATH" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
         USER="$(id -un)" LOGNAME="$(id -un)" bash -e "$block" > "$block.out" 2> "$block.err")
      status=$?
      check "$place: runs, status 0 (got $status)" [ "$status" -eq 0 ]
      if [ "$status" -ne 0 ]; then sed 's/^/  | /' "$block" "$block.err" >&2; fi
      if [ -n "$before" ]; then
        check "$place: the dry run changed nothing" [ "$before" = "$(tree_state)" ]
      fi
      last_run=$block
      run_blocks=$((run_blocks + 1))
      ;;
    output)
      if [ -z "$last_run" ]; then
        fail "$place: an output after no block that ran"
      else
        check "$place: the output shown is printed" expect "$block" "$last_run.out" "$last_run.err"
      fi
      ;;
    skip)
      echo "not run: $place: $reason"
      skipped=$((skipped + 1))
      last_run=""
      ;;
  esac
done < <(grep -vP '^---\t' "$BLOCKS/index")
echo "$run_blocks blocks ran, $skipped marked not run"

# --- What the documents cite leads somewhere.
test_names=$(find "$SOURCE_DIR/tests" -name '*.cc' -exec cat {} + | tr '\n' ' ' |
  grep -oE 'TEST(_F|_P)?\( *[A-Za-z0-9_]+, *[A-Za-z0-9_]+' | sed -E 's/^[A-Z_]+\( *//; s/, */./' | sort -u)
cd "$SOURCE_DIR"
for document in "${DOCUMENTS[@]}"; do
  for name in $(grep -oE '`[A-Z][a-z][A-Za-z0-9]*\.[A-Z][a-z][A-Za-z0-9]*`' "$document" | tr -d '`' | sort -u); do
    check "$document cites the test $name" grep -qxF "$name" <<<"$test_names"
  done
  for path in $(grep -oE '`(base|files|console|dialogs|system|package|installer|tools|tests|bench|fuzz|demo|scripts|packaging|docs)/[^` <>]*`' "$document" |
                tr -d '`' | sort -u); do
    check "$document names $path" compgen -G "$path" > /dev/null
  done
  for link in $(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$document" | sed -E 's/^\]\(//; s/[#)].*//' | sort -u); do
    check "$document links to $link" test -e "$(dirname "$document")/$link"
  done
done

finish
