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
type_line() { tmux_ send-keys -t e2e -l "$1"; tmux_ send-keys -t e2e Enter; }
# Quoted, since the checkout's path may hold spaces or quotes.
printf -v QINSTALL_WORD '%q' "$QINSTALL"
run_qinstall() { type_line "$QINSTALL_WORD; echo \"status=\$?\"; stty -a | tr ' ' '\n' | grep -E '^-?(icanon|echo)$' | tr '\n' ' '; echo"; }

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
