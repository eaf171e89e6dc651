// The cost per member: an archive of 10,000 small files unpacked by
// `qinstall -E` and by `qar extract` (one worker and one per core), side by
// side in one run with `tar xf` of the same files, each into a new empty
// directory of the same file system, each as the program a person runs.
//
// An install is mostly small files, so what counts here is the work around
// each file (looking its name up, creating, stamping and naming it), not the
// decoding. Times are wall-clock, with each program's own CPU time beside
// them; with repetitions the summary keeps the fastest run.
//
// Two baselines make the same files with nothing read or decoded, in this
// process: calls/unnamed-then-linked with the six calls our programs make
// per file (the directory's stat, an unnamed file, the write, the stamp, the
// link that names it, the close), calls/named-at-once with the four of a file
// created under its name, as tar creates it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/support.h"
#include "package/archive.h"
#include "package/ordered_pool.h"

extern char** environ;

namespace qinstall {
namespace {

namespace fs = std::filesystem;
using bench::Bytes;

constexpr int kMembers = 10'000;

// 10,000 members of 100 to 4,000 bytes of text, as a package archive and as
// a tar archive of the same files.
class SmallMembers {
 public:
  SmallMembers() {
    char pattern[] = "/tmp/qi-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    fs::create_directory(root_ / "files");
    const Bytes text = bench::TextCorpus();
    if (text.empty()) std::abort();
    std::vector<std::string> names;
    std::uint32_t seed = 1;
    std::size_t at = 0;
    for (int member = 0; member < kMembers; ++member) {
      seed = seed * 1103515245 + 12345;
      const std::size_t size = 100 + (seed >> 8) % 3901;
      std::string content;
      while (content.size() < size) {
        const std::size_t take = std::min(size - content.size(), text.size() - at);
        content.append(reinterpret_cast<const char*>(text.data()) + at, take);
        at = (at + take) % text.size();
      }
      std::string name = "F" + std::to_string(1000000 + member).substr(1) + ".TXT";
      std::ofstream(root_ / "files" / name, std::ios::binary) << content;
      names.push_back(std::move(name));
      sizes_.push_back(size);
      bytes_ += size;
    }
    std::vector<std::string> pack = {QI_QAR, "pack", "-q", Archive()};
    pack.insert(pack.end(), names.begin(), names.end());
    if (!bench::RunProgram(pack, root_ / "files")) std::abort();
    if (!bench::RunProgram({"tar", "cf", Tar(), "."}, root_ / "files")) std::abort();
  }
  ~SmallMembers() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  std::string Archive() const { return root_ / "SMALL.QAR"; }
  std::string Tar() const { return root_ / "small.tar"; }
  std::size_t TextBytes() const { return bytes_; }
  const std::vector<std::size_t>& Sizes() const { return sizes_; }

  // A new, empty directory beside the files, with `archive` in it if given.
  std::string EmptyOutput(const std::string& archive = "") const {
    const fs::path output = root_ / "out";
    std::error_code error;
    fs::remove_all(output, error);
    fs::create_directory(output);
    if (!archive.empty()) fs::copy_file(archive, output / fs::path(archive).filename());
    // The last run's files written back and their removal done before the
    // next run starts, so that no run pays for the one before it.
    sync();
    return output;
  }

 private:
  fs::path root_;
  std::size_t bytes_ = 0;
  std::vector<std::size_t> sizes_;
};

const SmallMembers& Members() {
  static const SmallMembers members;
  return members;
}

// Runs `words` in a new output directory once per iteration, the setting up
// not timed. Besides the wall-clock time, cpu_ms is the program's own CPU
// time per run: on a machine that others keep busy, wall-clock time is what
// the scheduler gave, CPU time what the work took.
void Unpack(benchmark::State& state, const std::vector<std::string>& words, bool archiveInside) {
  double cpuSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string output = Members().EmptyOutput(archiveInside ? Members().Archive() : "");
    state.ResumeTiming();
    if (!bench::RunProgram(words, output, &cpuSeconds)) state.SkipWithError("the program failed");
  }
  state.counters["cpu_ms"] = benchmark::Counter(
      cpuSeconds * 1e3 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  state.SetItemsProcessed(state.iterations() * kMembers);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Members().TextBytes()));
}

// `qinstall -E` erases the archive it unpacked: each run gets a copy.
void InstallerUnpack(benchmark::State& state) {
  Unpack(state, {QI_QINSTALL, "-E", "SMALL.QAR"}, true);
}

void QarExtract(benchmark::State& state) {
  Unpack(state,
         {QI_QAR, "extract", "-q", "-j", std::to_string(state.range(0)), Members().Archive()},
         false);
}

void TarExtract(benchmark::State& state) { Unpack(state, {"tar", "xf", Members().Tar()}, false); }

// The members' files made with bare system calls, `unnamed` as our programs
// make them or else under their names at once.
bool MakeFiles(const std::string& directory, bool unnamed) {
  static const std::string bytes(4096, 'x');
  const timespec stamp[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  const std::vector<std::size_t>& sizes = Members().Sizes();
  for (std::size_t member = 0; member < sizes.size(); ++member) {
    const std::string path = directory + "/F" + std::to_string(1000000 + member).substr(1) + ".TXT";
    struct stat info;
    int fd = -1;
    if (unnamed) {
      if (stat(directory.c_str(), &info) != 0) return false;
      fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } else {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) return false;
    bool made = write(fd, bytes.data(), sizes[member]) == static_cast<ssize_t>(sizes[member]) &&
                futimens(fd, stamp) == 0;
    if (made && unnamed) {
      made = linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
             linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD,
                    path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    made = close(fd) == 0 && made;
    if (!made) return false;
  }
  return true;
}

void Calls(benchmark::State& state, bool unnamed) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string output = Members().EmptyOutput();
    state.ResumeTiming();
    if (!MakeFiles(output, unnamed)) state.SkipWithError("a system call failed");
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Members().TextBytes()));
}

void Register() {
  bench::WallClock(benchmark::RegisterBenchmark("small-members/tar", TarExtract));
  bench::WallClock(benchmark::RegisterBenchmark("small-members/qinstall-E", InstallerUnpack));
  bench::WallClock(
      benchmark::RegisterBenchmark("small-members/calls/unnamed-then-linked",
                                   [](benchmark::State& state) { Calls(state, true); }));
  bench::WallClock(benchmark::RegisterBenchmark(
      "small-members/calls/named-at-once", [](benchmark::State& state) { Calls(state, false); }));
  const int cores = static_cast<int>(WorkerCount(0));
  auto* qar = benchmark::RegisterBenchmark("small-members/qar-extract/jobs", QarExtract)->Arg(1);
  if (cores > 1) qar->Arg(cores);
  bench::WallClock(qar);
}

}  // namespace
}  // namespace qinstall

int main(int argc, char** argv) { return qinstall::bench::Main(argc, argv, qinstall::Register); }
