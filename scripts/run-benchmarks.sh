#!/usr/bin/env bash
# Runs every benchmark program of a build (bench/*_bench), then sums up the
# implode codec's figures as Markdown tables: decoding and encoding speed
# (from the fastest of the repetitions: the run least disturbed by whatever
# else the machine does) and stream sizes, ours beside StormLib's.
#
#   scripts/run-benchmarks.sh BUILD_DIR [benchmark options...]
#
# BENCH_REPETITIONS (default 3) sets the repetitions. Raw results are kept in
# BUILD_DIR/bench/NAME.json.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [benchmark options...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift

programs=()
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] && programs+=("$program")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmark programs in $build/bench (is libbenchmark-dev installed?)" >&2
  exit 1
fi

for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  "$program" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
    --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true \
    --benchmark_out="$build/bench/$name.json" --benchmark_out_format=json "$@"
done

results="$build/bench/implode_bench.json"
if [ ! -f "$results" ] || ! command -v python3 >/dev/null; then
  exit 0
fi
python3 - "$results" <<'PYTHON'
import json, sys

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "min":
        continue
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    runs[b["run_name"]] = {
        "mbps": b["input"] / (b["cpu_time"] * scale) / 1e6,
        "packed": b.get("packed"),
        "input": b["input"],
    }

def get(name):
    return runs.get(name)

print("\n### Decoding, dictionary 4096 (MB/s of output, StormLib's streams)\n")
print("| corpus | literals | ours | StormLib | ours / StormLib |")
print("|---|---|---:|---:|---:|")
for corpus in ("text", "exe"):
    for mode in ("binary", "ascii"):
        ours, theirs = get(f"decode/ours/{corpus}/{mode}"), get(f"decode/stormlib/{corpus}/{mode}")
        if ours and theirs:
            print(f"| {corpus} | {mode} | {ours['mbps']:.0f} | {theirs['mbps']:.0f} "
                  f"| {ours['mbps'] / theirs['mbps']:.2f}x |")

print("\n### Encoding (MB/s of input; size of the streams as % of the input)\n")
print("| corpus | literals | dictionary | StormLib | ours | ours best | "
      "ours vs StormLib size | best vs StormLib size |")
print("|---|---|---:|---|---|---|---:|---:|")
for corpus in ("text", "exe"):
    for mode in ("binary", "ascii"):
        for dictionary in (1024, 2048, 4096):
            key = f"{corpus}/{mode}/{dictionary}"
            storm, ours, best = (get(f"encode/{e}/{key}") for e in ("stormlib", "ours", "ours-best"))
            if not (storm and ours and best):
                continue
            cell = lambda r: f"{r['mbps']:.1f} MB/s, {100 * r['packed'] / r['input']:.2f} %"
            delta = lambda r: f"{100 * (r['packed'] / storm['packed'] - 1):+.2f} %"
            print(f"| {corpus} | {mode} | {dictionary} | {cell(storm)} | {cell(ours)} | "
                  f"{cell(best)} | {delta(ours)} | {delta(best)} |")
PYTHON
