#!/usr/bin/env bash
# Runs every benchmark program of a build (bench/*_bench), then sums up the
# figures as Markdown tables (from the fastest of the repetitions: the run
# least disturbed by whatever else the machine does; the repetitions of a
# program's benchmarks are interleaved, so that a slow spell of the machine
# falls on all of them alike): the implode codec's
# decoding and encoding speed and stream sizes, ours beside StormLib's, and
# unpacking into a disk image beside unpacking into a host directory.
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
  "$program" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true \
    --benchmark_out="$build/bench/$name.json" --benchmark_out_format=json "$@"
done

if ! command -v python3 >/dev/null; then
  exit 0
fi
python3 - "$build/bench" <<'PYTHON'
import json, os, sys

# The fastest repetition of each run of one program, by run name; nothing
# for a program that was not run, or whose runs a filter left out (its file
# then holds no JSON).
def fastest(program, keep_errors=False):
    try:
        with open(os.path.join(sys.argv[1], program + ".json")) as f:
            benchmarks = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    return {b["run_name"].removesuffix("/real_time"): b for b in benchmarks
            if b.get("aggregate_name") == "min" and (keep_errors or not b.get("error_occurred"))}

SCALE_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
def ms(runs, name, field="real_time"):
    r = runs.get(name)
    return r[field] * SCALE_MS[r["time_unit"]] if r else None

runs = fastest("parallel_bench")
if runs:
    cores = max([int(n.rsplit("/", 1)[1]) for n in runs if n.startswith("pack/ours/jobs/")] or [1])
    print(f"\n### Every core (wall-clock, fastest run; {cores} workers)\n")
    print("| figure | ours | reference | ratio |")
    print("|---|---:|---:|---:|")
    rows = [
        ("pack, default effort, against StormLib's implode", f"pack/ours/jobs/{cores}", "pack/stormlib", True),
        (f"pack --best, -j {cores} against -j 1", f"pack-best/ours/jobs/{cores}", "pack-best/ours/jobs/1", True),
        ("extract of 16 MB, against a plain extractor on StormLib's explode", f"extract/ours/jobs/{cores}", "extract/stormlib", False),
        ("extract of 16 MB, -j 1 against a plain extractor on StormLib's explode", "extract/ours/jobs/1", "extract/stormlib", False),
    ]
    for label, ours, theirs, speedup in rows:
        a, b = ms(runs, ours), ms(runs, theirs)
        if a and b:
            ratio = f"{b / a:.2f}x as fast" if speedup else f"{a / b:.2f}x the time"
            print(f"| {label} | {a:.0f} ms | {b:.0f} ms | {ratio} |")
    sizes = [runs.get(f"pack/ours/jobs/{cores}"), runs.get("pack/stormlib")]
    if all(sizes):
        print(f"\nPacked size: ours {sizes[0]['packed']:.0f} bytes, StormLib {sizes[1]['packed']:.0f} bytes "
              f"({100 * (sizes[0]['packed'] / sizes[1]['packed'] - 1):+.2f} %).")

runs = fastest("image_bench")
if runs:
    print("\n### Unpacking into a disk image, against a host directory (wall-clock, fastest run)\n")
    print("| archive | host directory | FAT16 image | image / host | CPU time, host → image |")
    print("|---|---:|---:|---:|---|")
    for label, name in (("large (10 members)", "LargeArchiveInto"),
                        ("10,000 small members", "SmallMembersInto")):
        host, image = ms(runs, f"{name}/host"), ms(runs, f"{name}/image")
        if host and image:
            r = runs[f"{name}/host"]
            size = f"{r['archive_MB']:.1f} MB, {r['output_MB']:.1f} MB out"
            cpu = lambda n: ms(runs, n, "cpu_time")
            print(f"| {label}, {size} | {host:.0f} ms | {image:.0f} ms | {image / host:.2f}x "
                  f"| {cpu(name + '/host'):.0f} → {cpu(name + '/image'):.0f} ms |")

runs = fastest("small_members_bench")
tar = ms(runs, "small-members/tar")
if tar:
    print("\n### 10,000 small members against tar xf of the same files (fastest run)\n")
    print("| program | wall-clock | against tar | CPU time | against tar |")
    print("|---|---:|---:|---:|---:|")
    names = ["small-members/tar", "small-members/qinstall-E"] + sorted(
        n for n in runs if n.startswith("small-members/qar-extract/")) + [
        "small-members/calls/unnamed-then-linked", "small-members/calls/named-at-once"]
    tarCpu = runs["small-members/tar"]["cpu_ms"]
    for name in names:
        t = ms(runs, name)
        if t:
            # The bare calls run in this process: their CPU time is its own.
            cpu = runs[name].get("cpu_ms") or ms(runs, name, "cpu_time")
            print(f"| {name.removeprefix('small-members/')} | {t:.0f} ms | {t / tar:.2f}x "
                  f"| {cpu:.0f} ms | {cpu / tarCpu:.2f}x |")

implode = {}
for name, b in fastest("implode_bench", keep_errors=True).items():
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    implode[name] = {
        "mbps": b["input"] / (b["cpu_time"] * scale) / 1e6,
        "packed": b.get("packed"),
        "input": b["input"],
    }
get = implode.get
if implode:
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
