// Salvage on the archive built to make it work hardest: small members
// without end blocks whose headers also read as blocks, so that every
// member's blocks run on through all the members behind it, ending in a cut
// block. `qar test --salvage` and `qar extract --salvage` at 1,000, 4,000 and
// 16,000 members: the time, the bytes written and the members brought back
// must grow with the archive, not with its square (each byte is tried as a
// member header at most once, and none expands into two members).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support.h"
#include "tools/qar_common.h"

namespace qinstall {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kData = 82;  // each member: 43 + 3 + 82 = 128 bytes

void Word(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

// The members: a header whose attribute and time, after its 21 zero bytes
// (seven empty stored blocks), make a stored block that covers the rest of
// the header and the member's own block; that block; no end block.
std::string Adversarial(int members) {
  std::string out;
  constexpr std::uint16_t kRunOn = 19 + 3 + kData;
  for (int n = 0; n < members; ++n) {
    out.append(21, '\0');
    out += static_cast<char>(kRunOn & 0xFF);  // attribute: the low byte of the run
    Word(out, kRunOn >> 8);                   // time: its high byte, kind 0
    Word(out, static_cast<std::uint16_t>((14 << 9) | (6 << 5) | 15));
    Word(out, kData);
    Word(out, 0);
    std::string name = "M" + std::to_string(1000000 + n).substr(1) + ".DAT";
    name.resize(13, '\0');
    out += name;
    Word(out, kData);
    out += '\0';
    out.append(kData, static_cast<char>('A' + n % 26));
  }
  out.resize(out.size() - 10);  // the last block cut short
  return out;
}

class Fixture {
 public:
  explicit Fixture(int members) {
    char pattern[] = "/tmp/qi-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    const std::string bytes = Adversarial(members);
    std::ofstream(Archive(), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    archiveBytes_ = bytes.size();
  }
  ~Fixture() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  std::string Archive() const { return root_ / "ADVERSE.QAR"; }
  std::string Output() const { return root_ / "out"; }
  std::size_t ArchiveBytes() const { return archiveBytes_; }

 private:
  fs::path root_;
  std::size_t archiveBytes_ = 0;
};

void Counters(benchmark::State& state, const Fixture& fixture) {
  state.counters["archive_KB"] = static_cast<double>(fixture.ArchiveBytes()) / 1e3;
  state.counters["members"] = static_cast<double>(state.range(0));
}

// What the commands say (every member is reported) goes nowhere.
struct QuietErrors {
  QuietErrors() : output(std::cout.rdbuf(nullptr)), errors(std::cerr.rdbuf(nullptr)) {}
  ~QuietErrors() {
    std::cout.rdbuf(output);
    std::cerr.rdbuf(errors);
  }
  std::streambuf* output;
  std::streambuf* errors;
};

void TestSalvage(benchmark::State& state) {
  const Fixture fixture(static_cast<int>(state.range(0)));
  const std::string archive = fixture.Archive();
  const std::vector<std::string_view> words = {"-q", "--salvage", archive};
  const QuietErrors quiet;
  for (auto _ : state) {
    // The archive is damaged: status 1 is what a finished run gives.
    if (qar::Test(words) != qar::kDamaged) state.SkipWithError("qar test failed");
  }
  Counters(state, fixture);
}

void ExtractSalvage(benchmark::State& state) {
  const Fixture fixture(static_cast<int>(state.range(0)));
  const std::string archive = fixture.Archive();
  const std::string output = fixture.Output();
  const std::vector<std::string_view> words = {"-q", "--salvage", "-j", "1", "-C", output, archive};
  const QuietErrors quiet;
  std::uintmax_t written = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code error;
    fs::remove_all(output, error);
    fs::create_directory(output);
    state.ResumeTiming();
    if (qar::Extract(words) != qar::kDamaged) state.SkipWithError("qar extract failed");
    state.PauseTiming();
    written = 0;
    files = 0;
    for (const auto& entry : fs::directory_iterator(output)) {
      written += entry.file_size();
      ++files;
    }
    state.ResumeTiming();
  }
  Counters(state, fixture);
  state.counters["written_KB"] = static_cast<double>(written) / 1e3;
  state.counters["files"] = static_cast<double>(files);
}

BENCHMARK(TestSalvage)->Arg(1000)->Arg(4000)->Arg(16000)->Apply(bench::WallClock);
BENCHMARK(ExtractSalvage)->Arg(1000)->Arg(4000)->Arg(16000)->Apply(bench::WallClock);

}  // namespace
}  // namespace qinstall

BENCHMARK_MAIN();
