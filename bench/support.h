// What the benchmark programs share: the statistic that
// scripts/run-benchmarks.sh compares, the setting of the wall-clock runs,
// and the console the extractor writes its progress to.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "dialogs/dialog.h"
#include "platform/console.h"
#include "platform/headless_terminal.h"

namespace qinstall::bench {

// With repetitions, the fastest run: the one least disturbed by the rest of
// the machine.
inline double Fastest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Milliseconds of wall-clock time, with the fastest run among the
// statistics; also for Apply.
inline void WallClock(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Fastest);
}

// The main of a program whose benchmarks `registerAll` registers at run
// time, once the options are read.
inline int Main(int argc, char** argv, void (*registerAll)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A headless console with the "Expanding" window open, as the extractor's
// callers leave it; the screens are not looked at.
struct ExpandingConsole {
  ExpandingConsole() { OpenDialog(console, "Expanding", 25, 5, 30, 10); }
  std::istringstream keys;
  std::ostream discard{nullptr};
  HeadlessTerminal terminal{keys, discard};
  Console console{terminal};
};

}  // namespace qinstall::bench
