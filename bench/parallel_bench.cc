// qar's work on every core, side by side in one run with what a plain tool on
// StormLib (the independent implode implementation) does on the same blocks:
//
//   pack/...       qar pack's default effort on the packer's workers, against
//                  StormLib's implode block after block, with the sizes;
//   pack-best/...  qar pack --best with one worker and with one per core;
//   extract/...    qar extract of a 16 MB archive with one worker and with one
//                  per core, against a plain extractor on StormLib's explode.
//
// Times are wall-clock (the point is to use more than one core); with
// repetitions the summary keeps the fastest, the run least disturbed by
// whatever else the machine does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "bench/support.h"
#include "package/archive.h"
#include "package/block_packer.h"
#include "tests/support/stormlib.h"
#include "tools/qar_common.h"

namespace qinstall {
namespace {

namespace fs = std::filesystem;
using bench::Bytes;

// Text and programs, block for block.
const std::vector<Bytes>& MixedBlocks() {
  static const std::vector<Bytes> blocks = [] {
    std::vector<Bytes> all = bench::Blocks(bench::TextCorpus());
    for (Bytes& block : bench::Blocks(bench::ExecutableCorpus())) all.push_back(std::move(block));
    return all;
  }();
  return blocks;
}

void Throughput(benchmark::State& state, std::size_t bytes, std::size_t packed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["input"] = static_cast<double>(bytes);
  if (packed != 0) state.counters["packed"] = static_cast<double>(packed);
}

// --- Packing ------------------------------------------------------------------

// The blocks through the packer as qar pack sends them, into memory.
std::size_t PackOurs(const std::vector<Bytes>& blocks, const PackOptions& options,
                     unsigned workers) {
  std::size_t packed = 0;
  BlockPacker packer(options, workers, [&packed](std::span<const std::uint8_t> bytes) {
    packed += bytes.size();
    return true;
  });
  for (const Bytes& block : blocks) packer.Block(block);
  packer.Finish();
  return packed;
}

void PackWithOurs(benchmark::State& state, PackOptions options, std::size_t blockCount) {
  const unsigned workers = static_cast<unsigned>(state.range(0));
  std::vector<Bytes> blocks(MixedBlocks());
  if (blocks.size() > blockCount) {
    // Text and programs alike: every other block from each end.
    std::vector<Bytes> some;
    for (std::size_t n = 0; some.size() < blockCount; ++n) {
      some.push_back(blocks[n % 2 ? blocks.size() - 1 - n / 2 : n / 2]);
    }
    blocks = some;
  }
  std::size_t packed = 0;
  for (auto _ : state) packed = PackOurs(blocks, options, workers);
  Throughput(state, blocks.size() * kBlockCapacity, packed);
}

void Pack(benchmark::State& state) { PackWithOurs(state, PackOptions{}, 1000); }

void PackBest(benchmark::State& state) {
  PackOptions best;
  best.effort = Effort::kBest;
  best.dictionarySize = PackOptions::kAnyDictionary;
  PackWithOurs(state, best, 1000);
}

#ifdef QI_HAVE_STORMLIB
// StormLib's implode block after block, at the dictionary and literal coding
// qar pack uses by default (4096; binary, the coding a plain packer takes),
// stored where it does not shrink, as an archive would hold it.
void PackStorm(benchmark::State& state) {
  const std::vector<Bytes>& blocks = MixedBlocks();
  std::size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& block : blocks) {
      const Bytes stream = test::StormImplode(block, 0, 4096);
      packed += kBlockHeaderSize + std::min(stream.size(), block.size());
    }
  }
  Throughput(state, blocks.size() * kBlockCapacity, packed);
}
#endif

// --- Extracting ---------------------------------------------------------------

// A 16 MB archive of ten members, made of the corpus's blocks packed once.
class ExtractFixture {
 public:
  ExtractFixture() {
    char pattern[] = "/tmp/qi-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    fs::create_directory(root_ / "out");
    std::vector<Bytes> packed;
    for (const Bytes& block : MixedBlocks()) {
      Bytes bytes;
      AppendDataBlock(block, PackOptions{}, bytes);
      packed.push_back(std::move(bytes));
    }
    Bytes archive;
    constexpr std::size_t kArchiveBytes = 16'000'000;
    for (int member = 0; archive.size() < kArchiveBytes; ++member) {
      MemberHeader header;
      header.name = "MEMBER" + std::to_string(member) + ".DAT";
      AppendMemberHeader(header, archive);
      for (std::size_t b = 0; b < 40 && archive.size() < kArchiveBytes; ++b) {
        const Bytes& block = packed[(member * 7 + b) % packed.size()];
        archive.insert(archive.end(), block.begin(), block.end());
        expanded_ += MixedBlocks()[(member * 7 + b) % packed.size()].size();
      }
      AppendEndBlock(archive);
    }
    archiveBytes_ = archive.size();
    std::ofstream(Archive(), std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
  }
  ~ExtractFixture() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  std::string Archive() const { return root_ / "PACK.QAR"; }
  std::string Output() const { return root_ / "out"; }
  std::size_t ArchiveBytes() const { return archiveBytes_; }
  std::size_t Expanded() const { return expanded_; }

 private:
  fs::path root_;
  std::size_t archiveBytes_ = 0;
  std::size_t expanded_ = 0;
};

const ExtractFixture& Fixture() {
  static const ExtractFixture fixture;
  return fixture;
}

void ExtractCounters(benchmark::State& state) {
  Throughput(state, Fixture().Expanded(), 0);
  state.counters["archive_MB"] = static_cast<double>(Fixture().ArchiveBytes()) / 1e6;
}

void ExtractOurs(benchmark::State& state) {
  const std::string jobs = std::to_string(state.range(0));
  const std::string archive = Fixture().Archive();
  const std::string output = Fixture().Output();
  const std::vector<std::string_view> words = {"-q", "--overwrite", "-j",   jobs,
                                               "-C", output,        archive};
  for (auto _ : state) {
    if (qar::Extract(words) != qar::kSuccess) state.SkipWithError("qar extract failed");
  }
  ExtractCounters(state);
}

#ifdef QI_HAVE_STORMLIB
// A plain extractor: the archive through a stdio buffer, each compressed
// block through StormLib's explode, each member's bytes through stdio into
// its file.
void ExtractStorm(benchmark::State& state) {
  const std::string archivePath = Fixture().Archive();
  const std::string output = Fixture().Output();
  Bytes input(kBlockCapacity);
  Bytes expanded(kBlockCapacity);
  auto work = std::make_unique<char[]>(65536);
  for (auto _ : state) {
    std::FILE* archive = std::fopen(archivePath.c_str(), "rb");
    std::uint8_t header[kMemberHeaderSize];
    while (std::fread(header, 1, sizeof header, archive) == sizeof header) {
      const std::string name(reinterpret_cast<const char*>(header + 30));
      std::FILE* file = std::fopen((output + "/" + name).c_str(), "wb");
      std::uint8_t block[kBlockHeaderSize];
      while (std::fread(block, 1, sizeof block, archive) == sizeof block && block[2] != kEndBlock) {
        const std::size_t length = block[0] | block[1] << 8;
        if (std::fread(input.data(), 1, length, archive) != length) break;
        if (block[2] == kStoredBlock) {
          std::fwrite(input.data(), 1, length, file);
          continue;
        }
        const std::size_t placed =
            test::StormExplodeInto(std::span(input).first(length), expanded, work.get());
        std::fwrite(expanded.data(), 1, placed, file);
      }
      std::fclose(file);
    }
    std::fclose(archive);
  }
  ExtractCounters(state);
}
#endif

void Register() {
  const int cores = static_cast<int>(WorkerCount(0));
  const auto each = [cores](benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (cores > 1) b->Arg(cores);
    bench::WallClock(b);
  };
  each(benchmark::RegisterBenchmark("pack/ours/jobs", Pack));
  each(benchmark::RegisterBenchmark("pack-best/ours/jobs", PackBest));
  each(benchmark::RegisterBenchmark("extract/ours/jobs", ExtractOurs));
#ifdef QI_HAVE_STORMLIB
  bench::WallClock(benchmark::RegisterBenchmark("pack/stormlib", PackStorm));
  bench::WallClock(benchmark::RegisterBenchmark("extract/stormlib", ExtractStorm));
#endif
}

}  // namespace
}  // namespace qinstall

int main(int argc, char** argv) { return qinstall::bench::Main(argc, argv, qinstall::Register); }
