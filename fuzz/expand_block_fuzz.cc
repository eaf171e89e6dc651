// Fuzzes the block decoder with any bytes as the stream and any capacity.
// Besides memory safety (the stream sits in a heap block of exactly its
// length, so a read past it trips the sanitizer) it checks the contract:
// - produced is at most the capacity and equals the expansion cut there;
// - the output area beyond produced is left as it was;
// - a second run over the same stream gives the same result and bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "package/expand_block.h"

namespace {

struct Run {
  qinstall::Expansion result;
  std::vector<std::uint8_t> area;
};

constexpr std::size_t kGuard = 64;

// memcmp, not a loop: the fuzzer would trace every byte compared in a loop
// of this file and spend its time there.
bool AllAre(const std::uint8_t* bytes, std::size_t count, std::uint8_t fill) {
  static const std::vector<std::uint8_t> kFillA5(0x10000 + kGuard, 0xA5);
  static const std::vector<std::uint8_t> kFill5A(0x10000 + kGuard, 0x5A);
  return std::memcmp(bytes, (fill == 0xA5 ? kFillA5 : kFill5A).data(), count) == 0;
}

Run Expand(const std::uint8_t* stream, std::uint16_t length, std::uint16_t capacity,
           std::uint8_t fill) {
  Run run{{}, std::vector<std::uint8_t>(capacity + kGuard, fill)};
  run.result = qinstall::ExpandBlock(stream, run.area.data(), length, capacity);
  const std::size_t produced = run.result.produced;
  if (produced > capacity) std::abort();
  if (produced != std::min<std::uint32_t>(run.result.expanded, capacity)) std::abort();
  if (!AllAre(run.area.data() + produced, run.area.size() - produced, fill)) std::abort();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the capacity; the rest is the stream.
  const auto capacity = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(size - 2, 0xFFFF));
  const auto stream = std::make_unique<std::uint8_t[]>(length);
  std::copy(data + 2, data + 2 + length, stream.get());

  const Run first = Expand(stream.get(), length, capacity, 0xA5);
  const Run second = Expand(stream.get(), length, capacity, 0x5A);
  const std::size_t produced = first.result.produced;
  if (second.result.produced != produced || second.result.expanded != first.result.expanded ||
      second.result.damaged != first.result.damaged ||
      std::memcmp(first.area.data(), second.area.data(), produced) != 0) {
    std::abort();
  }
  return 0;
}
