#!/usr/bin/env bash
# qar's progress line on a real terminal: a long pack in a tmux pane shows one
# updating line on standard error and takes it away at the end; -q and a
# standard error that is no terminal show none.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
command -v tmux >/dev/null || { echo "tmux is missing" >&2; exit 1; }

SOCKET="qar-progress-$$"
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; rm -rf "$SANDBOX"' EXIT
# Text enough that the smallest encoding takes well over a second on two
# workers of an idle machine (the meter shows only after one): 11 MB, about
# 2.5 s where 3.4 MB took 0.8 s and showed nothing. Two, however many cores
# the machine has: on fifteen the pack was over in less than a second.
for i in $(seq 1 200000); do echo "line $i of a text that the encoder works hard on, $((i * 7919 % 1000))"; done \
  > "$SANDBOX/big.txt"

tmux -L "$SOCKET" -f /dev/null new-session -d -s qar -x 100 -y 10 \
  "cd '$SANDBOX' && env -i PATH=/usr/bin:/bin TERM=screen-256color LANG=C.UTF-8 bash --norc --noprofile"
tmux -L "$SOCKET" pipe-pane -t qar -o "cat >> '$SANDBOX/pane.log'"
run_in_pane() {  # run_in_pane COMMAND: types it and waits for it to end (120 s at most)
  rm -f "$SANDBOX/ended"
  tmux -L "$SOCKET" send-keys -t qar "$1; touch ended" Enter
  for _ in $(seq 1 1200); do [ -e "$SANDBOX/ended" ] && return 0; sleep 0.1; done
  return 1
}

run_in_pane "'$QAR' pack -j 2 --best LOUD.QAR big.txt > pack.out"
check "a long pack ends" test -e "$SANDBOX/LOUD.QAR"
check "the pane showed bytes done of the total and the rate" grep -qE ' of [0-9.]+ [kMG]B, [0-9.]+ [kMG]B/s' "$SANDBOX/pane.log"
check "the line is taken away at the end" bash -c "! tmux -L '$SOCKET' capture-pane -p -t qar | grep -q 'B/s'"
check "standard output holds only what was packed" grep -qx 'BIG.TXT  .* bytes' "$SANDBOX/pack.out"

: > "$SANDBOX/pane.log"
run_in_pane "'$QAR' pack -q --best QUIET.QAR big.txt"
check "-q shows no progress" bash -c "! grep -q 'B/s' '$SANDBOX/pane.log'"
: > "$SANDBOX/pane.log"
run_in_pane "'$QAR' pack --best FILE.QAR big.txt 2> pack.err"
check "a standard error that is a file gets no progress" bash -c "[ ! -s '$SANDBOX/pack.err' ]"

finish
