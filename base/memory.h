// Memory that the system may refuse.
//
// The program's allocator reports a refusal as "FarAllocate: Out Of
// Memory". Large buffers are asked for through Allocate, and a program's
// whole body runs under RunUnlessMemoryRefused, so that a refusal anywhere
// (a thread refused its stack too) ends the run with that message rather
// than an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qinstall {

inline constexpr std::string_view kOutOfMemoryMessage = "FarAllocate: Out Of Memory";

// Fills `buffer` with `size` zero bytes, or returns false (leaving it empty)
// when the memory is refused.
bool Allocate(std::vector<std::uint8_t>& buffer, std::size_t size);

// Runs a program's whole body. Memory refused anywhere in it gives no value,
// once the ending cleanup ran (process.h: the noted temporary files are
// gone); the files being written were dropped on the way out. The caller
// says kOutOfMemoryMessage in its own way.
std::optional<int> RunUnlessMemoryRefused(const std::function<int()>& body);

}  // namespace qinstall
