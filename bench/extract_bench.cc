// Extraction of large archives through the real file layer and a headless
// console, beside the limit it approaches: moving the same bytes (reading
// the archive, writing the members' bytes) with plain host calls. The peak
// memory the extraction adds is a counter: it must not grow with the archive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/console.h"
#include "bench/corpus.h"
#include "bench/support.h"
#include "console/console.h"
#include "files/file_system.h"
#include "installer/extract_archive.h"
#include "package/archive.h"

namespace qinstall {
namespace {

namespace fs = std::filesystem;
using bench::Bytes;

constexpr int kMembers = 10;
constexpr const char* kArchiveName = "PACK.QAR";

// Memory of the process in KiB from /proc/self/status, e.g. "VmHWM".
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Starts a new peak: the kernel lowers the high-water mark to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An archive of kMembers members that expand to `megabytes` MB together,
// written once into its own directory and copied in place for every run
// (extraction erases it). Its blocks are the corpus's blocks, packed once
// and used over and over.
class Fixture {
 public:
  explicit Fixture(int megabytes) {
    char pattern[] = "/tmp/qi-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    fs::create_directory(Master());
    fs::create_directory(Drive());

    std::vector<Bytes> corpus = bench::Blocks(bench::TextCorpus());
    for (Bytes& block : bench::Blocks(bench::ExecutableCorpus())) {
      corpus.push_back(std::move(block));
    }
    std::vector<Bytes> packed;
    for (const Bytes& block : corpus) {
      Bytes bytes;
      AppendDataBlock(block, PackOptions{}, bytes);
      packed.push_back(std::move(bytes));
    }

    const std::size_t blocksPerMember =
        (static_cast<std::size_t>(megabytes) * 1000000 / kMembers + kBlockCapacity - 1) /
        kBlockCapacity;
    std::ofstream archive(Master() / kArchiveName, std::ios::binary);
    for (int member = 0; member < kMembers; ++member) {
      MemberHeader header;
      header.name = "MEMBER" + std::to_string(member) + ".DAT";
      header.size = static_cast<std::uint32_t>(blocksPerMember * kBlockCapacity);
      Bytes bytes;
      AppendMemberHeader(header, bytes);
      Bytes& content = contents_.emplace_back();
      for (std::size_t b = 0; b < blocksPerMember; ++b) {
        const std::size_t which = (member + b) % corpus.size();
        bytes.insert(bytes.end(), packed[which].begin(), packed[which].end());
        content.insert(content.end(), corpus[which].begin(), corpus[which].end());
      }
      AppendEndBlock(bytes);
      archive.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
    }
    archive.close();
    archiveBytes_ = fs::file_size(Master() / kArchiveName);
  }
  ~Fixture() {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  fs::path Master() const { return root_ / "master"; }
  fs::path Drive() const { return root_ / "C"; }
  std::size_t ArchiveBytes() const { return archiveBytes_; }
  std::size_t OutputBytes() const { return contents_.size() * contents_.front().size(); }
  const std::vector<Bytes>& Contents() const { return contents_; }

  // The drive as a run finds it: the archive and nothing else.
  void Prepare() const {
    for (const auto& entry : fs::directory_iterator(Drive())) fs::remove(entry.path());
    fs::copy_file(Master() / kArchiveName, Drive() / kArchiveName);
  }

 private:
  fs::path root_;
  std::vector<Bytes> contents_;
  std::size_t archiveBytes_ = 0;
};

const Fixture& FixtureOf(int megabytes) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& fixture = fixtures[megabytes];
  if (!fixture) fixture = std::make_unique<Fixture>(megabytes);
  return *fixture;
}

void Counters(benchmark::State& state, const Fixture& fixture) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.OutputBytes()));
  state.counters["archive_MB"] = static_cast<double>(fixture.ArchiveBytes()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(fixture.OutputBytes()) / 1e6;
}

void Extract(benchmark::State& state) {
  const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
  DriveMap drives;
  drives.Map('C', fixture.Drive().string());
  FileSystem files(drives, fixture.Drive().string());
  bench::ExpandingConsole screen;
  Console& console = screen.console;

  long peakGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.Prepare();
    ResetPeak();
    const long before = StatusKiB("VmRSS");
    state.ResumeTiming();

    const Outcome<ExtractResult> outcome = ExtractArchive(files, console, kArchiveName);

    state.PauseTiming();
    peakGrowth = std::max(peakGrowth, StatusKiB("VmHWM") - before);
    if (outcome.Stopped() || *outcome != ExtractResult::kExtracted) {
      state.SkipWithError("the archive did not extract");
    }
    state.ResumeTiming();
  }
  Counters(state, fixture);
  state.counters["peak_growth_KiB"] = static_cast<double>(peakGrowth);
}

// The limit: read the archive and write the members' bytes, block by block,
// with nothing in between.
void MoveBytes(benchmark::State& state) {
  const Fixture& fixture = FixtureOf(static_cast<int>(state.range(0)));
  Bytes buffer(kBlockCapacity);
  for (auto _ : state) {
    state.PauseTiming();
    fixture.Prepare();
    state.ResumeTiming();

    const int archive = open((fixture.Drive() / kArchiveName).c_str(), O_RDONLY);
    while (read(archive, buffer.data(), buffer.size()) > 0) {
    }
    close(archive);
    int member = 0;
    for (const Bytes& content : fixture.Contents()) {
      const fs::path path = fixture.Drive() / ("MEMBER" + std::to_string(member++) + ".DAT");
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (std::size_t at = 0; at < content.size(); at += kBlockCapacity) {
        if (write(file, content.data() + at, kBlockCapacity) < 0) state.SkipWithError("write");
      }
      close(file);
    }
  }
  Counters(state, fixture);
}

// Many small members into one directory: the time per member must stay flat
// as the directory fills (name lookups must not rescan it per file).
void ManyMembers(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/qi-bench-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  const fs::path root = pattern;
  std::vector<std::uint8_t> archive;
  const std::uint8_t content[] = {'m', 'e', 'm', 'b', 'e', 'r'};
  for (int n = 0; n < members; ++n) {
    MemberHeader header;
    char name[16];
    std::snprintf(name, sizeof name, "F%07u.DAT", static_cast<unsigned>(n) % 10000000u);
    header.name = name;
    AppendMemberHeader(header, archive);
    AppendBlock(kStoredBlock, content, archive);
    AppendEndBlock(archive);
  }
  DriveMap drives;
  drives.Map('C', root.string());
  bench::ExpandingConsole screen;
  Console& console = screen.console;

  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directory(root);
    std::ofstream(root / kArchiveName, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    FileSystem files(drives, root.string());
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const Outcome<ExtractResult> outcome = ExtractArchive(files, console, kArchiveName);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (outcome.Stopped() || *outcome != ExtractResult::kExtracted) {
      state.SkipWithError("the archive did not extract");
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["us_per_member"] = seconds * 1e6 / (runs * members);
  std::error_code error;
  fs::remove_all(root, error);
}

BENCHMARK(Extract)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManyMembers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MoveBytes)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qinstall

BENCHMARK_MAIN();
