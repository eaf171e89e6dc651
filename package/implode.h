// The implode encoder: writes one complete implode stream (the compressed
// block format of package archives) for a run of bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qinstall {

enum class LiteralMode : std::uint8_t { kBinary = 0, kAscii = 1 };

enum class Effort {
  kNormal,  // a cheapest-path parse over short hash-chain searches
  kBest,    // every match in reach, priced exactly: the smallest stream the
            // format allows for the data, whatever it costs in time
};

struct ImplodeOptions {
  LiteralMode literals = LiteralMode::kBinary;
  unsigned dictionarySize = 4096;  // 1024, 2048 or 4096 (others: the next up, 4096 at most)
  Effort effort = Effort::kNormal;
};

// The encoder's tables (about 2 MB for a block), kept from one stream to the
// next: taking them from the system and giving them back for every block
// costs more system time than the encoding takes user time. One per thread.
class ImplodeScratch {
 public:
  ImplodeScratch();
  ~ImplodeScratch();
  ImplodeScratch(ImplodeScratch&&) noexcept;
  ImplodeScratch& operator=(ImplodeScratch&&) noexcept;

  struct Tables;

 private:
  friend void Implode(std::span<const std::uint8_t>, const ImplodeOptions&,
                      std::vector<std::uint8_t>&, ImplodeScratch&);
  friend LiteralMode ImplodeSmaller(std::span<const std::uint8_t>, const ImplodeOptions&,
                                    std::vector<std::uint8_t>&, ImplodeScratch&);
  std::unique_ptr<Tables> tables_;
};

// Appends the stream for `data` to `out` (header, tokens, end code, padding).
// Made for a block, but any length below 2 GiB will do.
void Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
             std::vector<std::uint8_t>& out);
void Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
             std::vector<std::uint8_t>& out, ImplodeScratch& scratch);

// Like Implode, but with whichever literal mode gives the smaller stream
// (`options.literals` is not looked at); returns the mode it chose. Cheaper
// than two Implode calls: the matches are searched once for both.
LiteralMode ImplodeSmaller(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                           std::vector<std::uint8_t>& out);
LiteralMode ImplodeSmaller(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                           std::vector<std::uint8_t>& out, ImplodeScratch& scratch);

}  // namespace qinstall
