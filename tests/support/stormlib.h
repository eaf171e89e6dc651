// StormLib's implode and explode, an independent implementation of the
// implode format, called as an oracle by tests and benchmarks. Its header does
// not declare them; the library exports them with C linkage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#ifdef QI_HAVE_STORMLIB

extern "C" {
unsigned int implode(unsigned int (*read)(char* buf, unsigned int* size, void* param),
                     void (*write)(char* buf, unsigned int* size, void* param), char* work,
                     void* param, unsigned int* type, unsigned int* dict_size);
unsigned int explode(unsigned int (*read)(char* buf, unsigned int* size, void* param),
                     void (*write)(char* buf, unsigned int* size, void* param), char* work,
                     void* param);
}

namespace qinstall::test {

// StormLib's stream for `data`: literal mode 0 binary, 1 ASCII; dictionary
// size 1024, 2048 or 4096 bytes. Empty when it reports a failure.
std::vector<std::uint8_t> StormImplode(std::span<const std::uint8_t> data, unsigned literalMode,
                                       unsigned dictionarySize);

// StormLib's expansion of `stream` into `out`; false when it reports bad data.
bool StormExplode(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out);

// The same into a fixed area, cut at its size, with the library's scratch
// space (64 KiB) given: nothing allocated, as a tool's inner loop would do
// it. The bytes placed.
std::size_t StormExplodeInto(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out,
                             char* work);

}  // namespace qinstall::test

#endif  // QI_HAVE_STORMLIB
