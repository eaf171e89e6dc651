#!/usr/bin/env bash
# The shell completion that the package installs for qar and qinstall, run
# in an interactive bash (and in zsh through bashcompinit) as a person's TAB
# runs it: the function that `complete` names for the command, called with
# the words of a line, gives the candidates.
set -uo pipefail
source "$(dirname "$0")/lib.bash" "$1"
COMPLETIONS=$(cd "$(dirname "$0")/../../packaging/completion" && pwd)

cd "$SANDBOX"
# The completion lists an archive's members with the qar it completes for.
export PATH="$BUILD_DIR:$PATH"
mkdir -p "sub dir" out
printf 'readme' > README.TXT
"$QAR" pack -q VELONIX.QAR README.TXT
cp VELONIX.QAR lower.qar
"$QAR" pack -q "sub dir/INNER.QAR" README.TXT
printf 'text' > notes.txt

# The candidates for the words given (the last one is being completed), one
# a line, sorted. In bash, the function that `complete` names for the
# command; with `zsh` first, in zsh, through what compinit and bashcompinit
# registered for it.
candidates() {
  local shell=bash
  if [ "$1" = zsh ]; then
    shell=zsh
    shift
  fi
  local script="$COMPLETIONS/$1"
  shift
  if [ "$shell" = zsh ]; then
    zsh -f -c '
      autoload -U compinit && compinit -u -D
      autoload -U +X bashcompinit && bashcompinit
      source "$0"
      words=("$@")
      CURRENT=$#
      COMP_WORDS=("${words[@]}")
      COMP_CWORD=$((CURRENT - 1))
      COMP_LINE="$*"
      COMP_POINT=${#COMP_LINE}
      completer=${_comps[$words[1]]}
      eval "compgen ${completer#_bash_complete } -- \"\${words[CURRENT]}\""' "$script" "$@" 2>/dev/null |
      sort
  else
    bash --norc --noprofile -i -c '
      source "$0"
      COMP_WORDS=("$@")
      COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"
      COMP_POINT=${#COMP_LINE}
      function=$(complete -p "$1" | sed -E "s/.* -F ([^ ]+) .*/\1/")
      "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}"' "$script" "$@" 2>/dev/null | sort
  fi
}
expect() {  # expect DESCRIPTION 'EXPECTED|...' [zsh] SCRIPT WORD...
  local what=$1 expected
  expected=$(printf '%s' "$2" | tr '|' '\n' | sort)
  shift 2
  local got
  got=$(candidates "$@")
  if [ "$got" = "$expected" ]; then
    echo "ok: $what"
  else
    fail "$what: got [$(echo "$got" | paste -sd '|')], expected [$(echo "$expected" | paste -sd '|')]"
  fi
}

expect "qar: the commands" "pack" qar qar p
expect "qar: commands and short commands" "list|l" qar qar l
expect "qar: help names the commands" "test" qar qar help te
expect "qar list: its options" "--names" qar qar list --na
expect "qar extract: its options" "--salvage|--skip-existing|--stdout" qar qar x --s
expect "qar pack: dictionary sizes" "1024|2048|4096" qar qar pack --dict ""
expect "qar pack: dictionary sizes after =" "2048" qar qar pack --dict = 2
expect "qar list: archives in any case, and directories" "VELONIX.QAR|lower.qar|out|sub dir" \
  qar qar list ""
expect "qar test: archives below a directory" "sub dir/INNER.QAR" qar qar t "sub dir/"
expect "qar pack: the archive, then any file" \
  "README.TXT|VELONIX.QAR|lower.qar|notes.txt|out|sub dir" qar qar pack NEW.QAR ""
expect "qar extract: -C takes a directory" "out" qar qar extract -C o
expect "qar extract: members of the archive after it" "README.TXT" qar qar x VELONIX.QAR r
expect "qar delete: members of the archive" "README.TXT" qar qar delete VELONIX.QAR R
expect "qar extract: after -- only operands" "" qar qar x VELONIX.QAR -- --s
expect "qinstall: its options" "--dry-run" qinstall qinstall --dr
expect "qinstall -E: archives" "VELONIX.QAR|lower.qar|out|sub dir" qinstall qinstall -E ""
expect "qinstall: answers" "in-place" qinstall qinstall --config-sys i
expect "qinstall: --velonix=" "no" qinstall qinstall --velonix = n

expect "zsh: qar's commands" "extract" zsh qar qar ex
expect "zsh: qar list's archives" "VELONIX.QAR|lower.qar|out|sub dir" zsh qar qar list ""
expect "zsh: qar extract: archives and members" "README.TXT|VELONIX.QAR|lower.qar|out|sub dir" \
  zsh qar qar x VELONIX.QAR ""
expect "zsh: qinstall's options" "--version|--velonix" zsh qinstall qinstall --ve
finish
