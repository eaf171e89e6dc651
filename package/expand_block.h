// Block decompression: one compressed block of a package archive, a complete
// stream in the implode format, expanded from memory to memory.
#pragma once

#include <cstdint>

namespace qinstall {

struct Expansion {
  // Bytes placed at the start of the output area, 0 to outputCapacity.
  std::uint16_t produced = 0;
  // Bytes the stream decodes to in all, also past the capacity.
  std::uint32_t expanded = 0;
  // The stream is damaged: a bad header, input that ended before the end
  // code, or a distance reaching before the start. Every byte decoded before
  // the damage is still delivered and counted.
  bool damaged = false;
};

// Expands the stream in input[0 .. inputLength). Never reads past
// inputLength; output bytes past outputCapacity are dropped while decoding
// runs to its end; output bytes beyond `produced` are left as they were.
Expansion ExpandBlock(const std::uint8_t* input, std::uint8_t* output, std::uint16_t inputLength,
                      std::uint16_t outputCapacity);

}  // namespace qinstall
