// Speed and size of the implode codec on real text and executables of this
// machine, cut into blocks as the archives hold them, side by side with
// StormLib's independent implementation in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/support.h"
#include "package/archive.h"
#include "package/expand_block.h"
#include "package/implode.h"
#include "tests/support/stormlib.h"

namespace qinstall {
namespace {

using bench::Bytes;
using bench::Corpus;

// Throughput, and the bytes of one iteration as a counter: with repetitions
// the summary divides them by the fastest run's time.
void SetInput(benchmark::State& state, const Corpus& corpus) {
  // Size() counts the expanded bytes of whole blocks, so the decoding and the encoding runs both
  // report their speed in unpacked bytes and can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.Size()));
  state.counters["input"] = static_cast<double>(corpus.Size());
}

const char* ModeName(LiteralMode mode) { return mode == LiteralMode::kAscii ? "ascii" : "binary"; }

// ---------------------------------------------------------------------------
// Decoding: the same streams (StormLib's, dictionary 4096) through both.

struct DecodeCase {
  // Borrowed: it points into the static array in Register, which outlives the runs. The streams
  // below hold one entry per block of this corpus, in the same order.
  const Corpus* corpus;
  std::vector<Bytes> streams;
};

// Expands each stream over the same buffer. One block of room is enough, since every stream was
// made from exactly kBlockCapacity bytes.
void DecodeOurs(benchmark::State& state, const DecodeCase* c) {
  Bytes out(kBlockCapacity);
  for (auto _ : state) {
    for (const Bytes& stream : c->streams) {
      const Expansion result = ExpandBlock(
          stream.data(), out.data(), static_cast<std::uint16_t>(stream.size()), kBlockCapacity);
      // Nothing else reads the result, so without this the optimizer could drop the call being
      // timed.
      benchmark::DoNotOptimize(result);
    }
    benchmark::ClobberMemory();
  }
  SetInput(state, *c->corpus);
}

#ifdef QI_HAVE_STORMLIB
void DecodeStorm(benchmark::State& state, const DecodeCase* c) {
  Bytes out(kBlockCapacity);
  // Allocated once before the loop, so that the time covers the decoding and not the allocation.
  auto work = std::make_unique<char[]>(65536);
  for (auto _ : state) {
    for (const Bytes& stream : c->streams) {
      benchmark::DoNotOptimize(test::StormExplodeInto(stream, out, work.get()));
    }
    benchmark::ClobberMemory();
  }
  SetInput(state, *c->corpus);
}
#endif

// ---------------------------------------------------------------------------
// Encoding: speed, and the size of the streams as counters.

enum class Encoder { kOurs, kOursBest, kOursSmallerCoding, kStorm };

// One encoding run: a corpus, which is borrowed, and the settings that every block of it is packed
// with.
struct EncodeCase {
  const Corpus* corpus;
  Encoder encoder;
  LiteralMode mode;
  unsigned dictionary;
};

// Replaces the contents of `stream` with the packed block and returns its size. In a build without
// StormLib, kStorm leaves the stream empty and gives 0; Register adds no such case there.
std::size_t EncodeBlock(const EncodeCase& c, const Bytes& block, Bytes& stream) {
  stream.clear();
  switch (c.encoder) {
    case Encoder::kOurs: Implode(block, {c.mode, c.dictionary, Effort::kNormal}, stream); break;
    case Encoder::kOursBest: Implode(block, {c.mode, c.dictionary, Effort::kBest}, stream); break;
    case Encoder::kOursSmallerCoding:
      ImplodeSmaller(block, {c.mode, c.dictionary, Effort::kNormal}, stream);
      break;
    case Encoder::kStorm:
#ifdef QI_HAVE_STORMLIB
      // The mode is passed as its number, so the values of LiteralMode have to agree with the ones
      // StormLib takes.
      stream = test::StormImplode(block, static_cast<unsigned>(c.mode), c.dictionary);
#endif
      break;
  }
  return stream.size();
}

void Encode(benchmark::State& state, const EncodeCase* c) {
  Bytes stream;
  std::size_t packed = 0;
  for (auto _ : state) {
    // Starts again on each pass, so the counter holds the size of one pass over the corpus however
    // many iterations run.
    packed = 0;
    for (const Bytes& block : c->corpus->blocks) packed += EncodeBlock(*c, block, stream);
    benchmark::ClobberMemory();
  }
  SetInput(state, *c->corpus);
  state.counters["packed"] = static_cast<double>(packed);
  // Smaller is better: 400,000 bytes from 1,000,000 give 0.4. The divisor is not zero, because
  // Register skips a corpus without blocks.
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(c->corpus->Size());
}

void Register() {
  static const Corpus corpora[] = {{"text", bench::Blocks(bench::TextCorpus())},
                                   {"exe", bench::Blocks(bench::ExecutableCorpus())}};
  // The benchmarks keep raw pointers to the cases after this function returns, so the vectors are
  // static. Each case has its own allocation, so its address stays put when a vector grows.
  static std::vector<std::unique_ptr<DecodeCase>> decodeCases;
  static std::vector<std::unique_ptr<EncodeCase>> encodeCases;

  for (const Corpus& corpus : corpora) {
    // Goes to stderr to stay out of the results, which the library prints to stdout by default.
    std::fprintf(stderr, "corpus %s: %zu blocks of %u bytes\n", corpus.name.c_str(),
                 corpus.blocks.size(), unsigned{kBlockCapacity});
    // A corpus shorter than one block yields no blocks, as on a machine without the files it is
    // gathered from.
    if (corpus.blocks.empty()) continue;
    for (const LiteralMode mode : {LiteralMode::kBinary, LiteralMode::kAscii}) {
      const std::string suffix = corpus.name + "/" + ModeName(mode);
#ifdef QI_HAVE_STORMLIB
      auto& decode = decodeCases.emplace_back(std::make_unique<DecodeCase>());
      decode->corpus = &corpus;
      // Packed here once, outside the timed loops, and both decoders then read the very same
      // streams.
      for (const Bytes& block : corpus.blocks) {
        decode->streams.push_back(test::StormImplode(block, static_cast<unsigned>(mode), 4096));
      }
      benchmark::RegisterBenchmark(("decode/ours/" + suffix).c_str(), DecodeOurs, decode.get())
          ->ComputeStatistics("min", bench::Fastest);
      benchmark::RegisterBenchmark(("decode/stormlib/" + suffix).c_str(), DecodeStorm, decode.get())
          ->ComputeStatistics("min", bench::Fastest);
#endif
      // With StormLib a corpus gets 3 encoders in 2 modes at 3 dictionaries, and 3 runs of the
      // smaller coding: 21 in all. Without it there are 15.
      for (const unsigned dictionary : {1024u, 2048u, 4096u}) {
        const struct {
          const char* name;
          Encoder encoder;
        } kEncoders[] = {
#ifdef QI_HAVE_STORMLIB
            {"stormlib", Encoder::kStorm},
#endif
            {"ours", Encoder::kOurs},
            {"ours-best", Encoder::kOursBest},
            {"ours-smaller-coding", Encoder::kOursSmallerCoding},
        };
        for (const auto& encoder : kEncoders) {
          // The smaller coding chooses the mode itself: one run per dictionary.
          const bool choosing = encoder.encoder == Encoder::kOursSmallerCoding;
          if (choosing && mode == LiteralMode::kAscii) continue;
          auto& c = encodeCases.emplace_back(
              std::make_unique<EncodeCase>(EncodeCase{&corpus, encoder.encoder, mode, dictionary}));
          // Gives names such as encode/ours-best/text/ascii/2048, or
          // encode/ours-smaller-coding/exe/either/4096 where the encoder picks the mode.
          const std::string name = std::string("encode/") + encoder.name + "/" + corpus.name + "/" +
                                   (choosing ? "either" : ModeName(mode)) + "/" +
                                   std::to_string(dictionary);
          benchmark::RegisterBenchmark(name.c_str(), Encode, c.get())
              ->Unit(benchmark::kMillisecond)
              ->ComputeStatistics("min", bench::Fastest);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qinstall

int main(int argc, char** argv) { return qinstall::bench::Main(argc, argv, qinstall::Register); }
