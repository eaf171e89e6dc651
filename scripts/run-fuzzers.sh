#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build (configured with -DQI_FUZZ=ON,
# see the Makefile's fuzz target) without limit, all at once, until Ctrl-C.
# With FUZZ_SECONDS=N they run one after another for N seconds each instead.
#
#   scripts/run-fuzzers.sh BUILD_DIR
#
# Each works on its own corpus in BUILD_DIR/fuzz-work/NAME/corpus, started
# from the seeds in fuzz/corpus/NAME; inputs that make one fail are kept in
# BUILD_DIR/fuzz-work/NAME/ as crash-*, leak-* or timeout-* files.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)

programs=()
for program in "$build"/fuzz/*_fuzz; do
  [ -x "$program" ] && programs+=("$program")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "no fuzz programs in $build/fuzz: configure with CC=clang CXX=clang++ -DQI_FUZZ=ON and build" >&2
  exit 1
fi

prepare() {  # program -> prints the work directory
  local name
  name=$(basename "$1" _fuzz)
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  if [ -d "$source_dir/fuzz/corpus/$name" ]; then
    cp -Rn "$source_dir/fuzz/corpus/$name/." "$work/corpus/"
  fi
  echo "$work"
}

if [ -n "${FUZZ_SECONDS:-}" ]; then
  for program in "${programs[@]}"; do
    work=$(prepare "$program")
    echo "== $(basename "$program") for $FUZZ_SECONDS s"
    (cd "$work" && "$program" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 corpus)
  done
  exit 0
fi

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop INT TERM
for program in "${programs[@]}"; do
  work=$(prepare "$program")
  echo "== $(basename "$program") in $work (log: $work/fuzz.log)"
  (cd "$work" && exec "$program" corpus >"$work/fuzz.log" 2>&1) &
  pids+=($!)
done
echo "Fuzzing; Ctrl-C stops."
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=$?
done
exit "$status"
