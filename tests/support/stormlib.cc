/*
 * Connects memory buffers to StormLib's implode and explode, which fetch input and deliver output
 * through callbacks. Each call passes a struct through the library's untyped `param`, and the
 * callbacks cast it back, so ReadInput and WriteOutput belong with Streams, ReadFixed and
 * WriteFixed with FixedStreams. The first pair appends to a vector, the second fills an area of
 * fixed size.
 */
#include "tests/support/stormlib.h"

#ifdef QI_HAVE_STORMLIB

#include <algorithm>
#include <cstring>
#include <memory>

namespace qinstall::test {
namespace {

// The library's own scratch space; 64 KiB covers both directions.
constexpr std::size_t kWorkSize = 65536;

struct Streams {
  std::span<const std::uint8_t> input;
  std::size_t taken = 0;
  std::vector<std::uint8_t>* output;
};

unsigned int ReadInput(char* buffer, unsigned int* size, void* param) {
  auto& streams = *static_cast<Streams*>(param);
  // Returning 0 marks the end of the input: 10 bytes asked for in fours are handed out as 4, 4, 2
  // and 0.
  const std::size_t count = std::min<std::size_t>(*size, streams.input.size() - streams.taken);
  if (count > 0) std::memcpy(buffer, streams.input.data() + streams.taken, count);
  streams.taken += count;
  return static_cast<unsigned int>(count);
}

void WriteOutput(char* buffer, unsigned int* size, void* param) {
  auto& streams = *static_cast<Streams*>(param);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  streams.output->insert(streams.output->end(), bytes, bytes + *size);
}

struct FixedStreams {
  std::span<const std::uint8_t> input;
  std::size_t taken = 0;
  std::span<std::uint8_t> output;
  std::size_t placed = 0;
};

unsigned int ReadFixed(char* buffer, unsigned int* size, void* param) {
  auto& streams = *static_cast<FixedStreams*>(param);
  const std::size_t count = std::min<std::size_t>(*size, streams.input.size() - streams.taken);
  if (count > 0) std::memcpy(buffer, streams.input.data() + streams.taken, count);
  streams.taken += count;
  return static_cast<unsigned int>(count);
}

void WriteFixed(char* buffer, unsigned int* size, void* param) {
  auto& streams = *static_cast<FixedStreams*>(param);
  // Bytes past the area are dropped without telling the library: with 90 of 100 bytes placed, a
  // block of 30 adds 10.
  const std::size_t count = std::min<std::size_t>(*size, streams.output.size() - streams.placed);
  if (count > 0) std::memcpy(streams.output.data() + streams.placed, buffer, count);
  streams.placed += count;
}

}  // namespace

std::size_t StormExplodeInto(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out,
                             char* work) {
  FixedStreams streams{stream, 0, out, 0};
  explode(ReadFixed, WriteFixed, work, &streams);
  return streams.placed;
}

std::vector<std::uint8_t> StormImplode(std::span<const std::uint8_t> data, unsigned literalMode,
                                       unsigned dictionarySize) {
  std::vector<std::uint8_t> stream;
  Streams streams{data, 0, &stream};
  auto work = std::make_unique<char[]>(kWorkSize);
  // The library takes both settings by pointer, hence the local copies.
  unsigned int type = literalMode;
  unsigned int dictionary = dictionarySize;
  if (implode(ReadInput, WriteOutput, work.get(), &streams, &type, &dictionary) != 0) {
    // Drops what was written before the failure, so that empty means failed.
    stream.clear();
  }
  return stream;
}

bool StormExplode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
  // WriteOutput only appends. After a failure `out` may hold the part expanded so far.
  out.clear();
  Streams streams{stream, 0, &out};
  auto work = std::make_unique<char[]>(kWorkSize);
  return explode(ReadInput, WriteOutput, work.get(), &streams) == 0;
}

}  // namespace qinstall::test

#endif  // QI_HAVE_STORMLIB
