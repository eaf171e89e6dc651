#!/usr/bin/env bash
# The real terminal: qinstall in a tmux pane, typed key by key, the screen
# read back with capture-pane at each prompt.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
command -v tmux >/dev/null || { echo "tmux is missing" >&2; exit 1; }

make_distribution
export_drives
# Each pane gets a server of its own: a new session right after kill-server on
# the same socket may find the old server still going away.
PANES=0
SOCKET="qinstall-e2e-$$-0"
tmux_() { tmux -L "$SOCKET" "$@"; }
# The pane's logger may still be writing when the server goes: retry the removal.
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$SANDBOX" 2>/dev/null || { sleep 1; rm -rf "$SANDBOX"; }' EXIT

# A pane of the given size running a plain shell in the sandbox.
start_pane() {  # start_pane COLUMNS ROWS
  tmux_ kill-server 2>/dev/null
  PANES=$((PANES + 1))
  SOCKET="qinstall-e2e-$$-$PANES"
  tmux_ -f /dev/null new-session -d -s e2e -x "$1" -y "$2" \
    "cd '$SANDBOX' && env -i HOME='$SANDBOX' PATH=/usr/bin:/bin TERM=screen-256color LANG=C.UTF-8 \
     QINSTALL_DRIVE_A='$SANDBOX/A' QINSTALL_DRIVE_C='$SANDBOX/C' QINSTALL_PROFILE='$SANDBOX/PROGRAMS.INI' \
     PS1='prompt\$ ' bash --norc --noprofile -i"
  tmux_ set-option -t e2e status off >/dev/null
  tmux_ pipe-pane -t e2e -o "cat >> '$SANDBOX/pane.log'"
  wait_for 'prompt$'
}

screen_text() { tmux_ capture-pane -p -t e2e; }

wait_for() {  # wait_for TEXT: until the pane shows it (10 s at most)
  for _ in $(seq 1 100); do
    screen_text | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  echo "--- screen while waiting for: $1" >&2
  screen_text >&2
  return 1
}

row() { screen_text | sed -n "$(($1 + 1))p" | sed 's/ *$//'; }
# A row with the terminal's character-set switches kept: SO and SI around
# line-drawing characters (colours left out).
row_charsets() { tmux_ capture-pane -p -e -t e2e | sed -n "$(($1 + 1))p" | sed 's/\x1b\[[0-9;]*m//g; s/ *$//'; }
type_line() { tmux_ send-keys -t e2e -l "$1"; tmux_ send-keys -t e2e Enter; }
# Quoted, since the checkout's path may hold spaces or quotes.
printf -v QINSTALL_WORD '%q' "$QINSTALL"
run_qinstall() {  # run_qinstall [PREFIX]: PREFIX goes before the program (variables, env)
  type_line "${1:-} $QINSTALL_WORD; echo \"status=\$?\"; stty -a | tr ' ' '
' | grep -E '^-?(icanon|echo)$' | tr '
' ' '; echo"
}

# --- A whole install, as a person types it. --------------------------------
start_pane 80 25
run_qinstall
check "banner and source dialog" wait_for "Source path"
check "banner maker line" [ "$(row 2)" = "            ║Kalmeno                                                 ║" ]
check "source help text" wait_for "directory with the distributed program files."

type_line 'B:\'
check "error box for a path without programs" wait_for "No programs to install in that path!"
starts_with() { [[ "$1" == "$2"* ]]; }
check "error box frame on row 20" starts_with "$(row 20)" "     ╔══"
tmux_ send-keys -t e2e Escape
sleep 0.3
check "error box gone after Esc" bash -c "! tmux -L '$SOCKET' capture-pane -p -t e2e | grep -qF 'Press Esc to return.'"
check "source dialog again" wait_for "Source path"

type_line 'A:\'
check "target dialog" wait_for "Target path"
type_line 'C:\COMM'
check "creation prompt" wait_for "Create directory (Y/N)"
type_line 'y'
check "terminal product question" wait_for "Install Velonix (Y/N)"
check "terminal help text" wait_for "terminal emulator, written with Pixamo in"
type_line 'y'
check "CONFIG.SYS question" wait_for "Update CONFIG.SYS (Y/N)"
check "CONFIG.SYS help names the path" wait_for "update your C:\\CONFIG.SYS file to let the"
type_line 'y'
check "final lines stay visible" wait_for "reboot if you want to start Tavimo/Pixamo now."
check "exit status 0" wait_for "status=0"
check "terminal back in cooked mode" wait_for "icanon echo"
check "alternate screen left" [ "$(tmux_ display -p -t e2e '#{alternate_on}')" = "0" ]
check "copying window was drawn" grep -qF "Copying" "$SANDBOX/pane.log"
check "expanding window was drawn" grep -qF "Expanding" "$SANDBOX/pane.log"
check "files installed" same_file "$SANDBOX/src/VELONIX.EXE" "$SANDBOX/C/COMM/VELONIX.EXE"
# The final lines as on the screen: two empty rows, the three lines, an empty
# row, and the shell's next output on the row below that.
final_row=$(screen_text | grep -nF 'reboot if you want to start Tavimo/Pixamo now.' | cut -d: -f1)
check "the empty row below the final lines is kept" [ "$(row "$final_row")" = "" ]
check "the shell goes on below the empty row" [ -n "$(row $((final_row + 1)))" ]

# --- Locale C: no box-drawing characters in the character set, so frames ---
# --- come from the terminal's line-drawing set, never blank cells. ---------
start_pane 80 25
run_qinstall "LC_ALL=C"
check "C locale: the dialog is up" wait_for "Source path"
check "C locale: banner frame drawn" [ "$(row 1 | cut -c13-14)" != "  " ]
SO=$'\x0e' SI=$'\x0f'
check "C locale: top of the frame in line drawing" [ "$(row_charsets 1)" = \
  "            ${SO}l$(printf 'q%.0s' {1..22})u${SI} Install ${SO}t$(printf 'q%.0s' {1..23})k${SI}" ]
check "C locale: sides in line drawing" [ "$(row_charsets 2)" = \
  "            ${SO}x${SI}Kalmeno                                                 ${SO}x${SI}" ]
tmux_ send-keys -t e2e C-c
check "C locale: Ctrl-C ends it" wait_for "status=130"
# What stays on the normal screen at the end follows the same rule.
type_line "clear; LC_ALL=C $QINSTALL_WORD -E NOTHERE.QAR; echo \"status=\$?\""
check "C locale: -E without an archive ends" wait_for "status=2"
check "C locale: the window left on the normal screen" wait_for "+=========+ Expanding +=========+"

# --- A terminal without a line-drawing set (sun) falls back to ASCII. ------
if infocmp sun >/dev/null 2>&1; then
  start_pane 80 25
  run_qinstall "LC_ALL=C TERM=sun"
  check "ASCII frames: the dialog is up" wait_for "Source path"
  # (sun's clear is a form feed, which tmux does not take: the rows keep what
  # the shell wrote on them left of the banner; the frame is what counts.)
  ends_with() { [[ "$1" == *"$2" ]]; }
  check "ASCII frames: banner top" ends_with "$(row 1)" "+======================+ Install +=======================+"
  check "ASCII frames: banner side" ends_with "$(row 2)" "|Kalmeno                                                 |"
  tmux_ send-keys -t e2e C-c
  check "ASCII frames: Ctrl-C ends it" wait_for "status=130"
fi

# --- A terminal that cannot address its cursor is refused. ----------------
start_pane 80 25
run_qinstall "TERM=dumb"
check "TERM=dumb: status 4" wait_for "status=4"
check "TERM=dumb: a clear message" wait_for "cannot move its cursor"

# --- The extract-only mode with its screen going to a file. ---------------
start_pane 80 25
mkdir -p "$SANDBOX/x" && cp "$SANDBOX/A/VELONIX.QAR" "$SANDBOX/x/"
type_line "cd x && $QINSTALL_WORD -E VELONIX.QAR > snapshot.txt; echo \"status=\$?\"; cd .."
check "-E to a file: status 0" wait_for "status=0"
check "-E to a file: the snapshot" holds "$SANDBOX/x/snapshot.txt" "Expanding VELONIX.HLP"
check "-E to a file: members unpacked" same_file "$SANDBOX/src/VELONIX.HLP" "$SANDBOX/x/VELONIX.HLP"
check "-E to a file: archive erased" absent "$SANDBOX/x/VELONIX.QAR"

# --- Ctrl-C in the middle of a dialog. ---------------------------------------
start_pane 80 25
run_qinstall
check "dialog up before Ctrl-C" wait_for "Source path"
tmux_ send-keys -t e2e C-c
check "Ctrl-C ends the program with status 130" wait_for "status=130"
check "terminal restored after Ctrl-C" wait_for "icanon echo"
check "alternate screen left after Ctrl-C" [ "$(tmux_ display -p -t e2e '#{alternate_on}')" = "0" ]

# --- A terminal smaller than 80 x 25 is refused before anything is drawn. ----
start_pane 79 25
run_qinstall
check "small terminal: status 4" wait_for "status=4"
check "small terminal: a clear message" wait_for "80"
check "small terminal: nothing drawn" bash -c "! tmux -L '$SOCKET' capture-pane -p -t e2e | grep -qF 'Install'"

finish
