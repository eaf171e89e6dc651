// The implode encoder: writes one complete implode stream (the compressed
// block format of package archives) for a run of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qinstall {

enum class LiteralMode : std::uint8_t { kBinary = 0, kAscii = 1 };

enum class Effort {
  kNormal,  // a lazy parse over hash chains
  kBest,    // the smallest output this encoder can find
};

struct ImplodeOptions {
  LiteralMode literals = LiteralMode::kBinary;
  unsigned dictionarySize = 4096;  // 1024, 2048 or 4096
  Effort effort = Effort::kNormal;
};

// Appends the stream for `data` to `out` (header, tokens, end code, padding).
void Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
             std::vector<std::uint8_t>& out);

}  // namespace qinstall
