// The best effort's claim, checked from outside the encoder: for a block at a
// given literal coding and dictionary size, no stream the format allows is
// smaller. The codes are fixed, so the smallest stream is a shortest path
// over positions where every literal and every match in reach (every
// distance, every length) is a step priced by its code lengths. This
// calculation is written apart from the encoder: no match finder, no chains,
// every distance tried at every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "package/implode.h"
#include "package/implode_codes.h"

namespace qinstall {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace codes = implode_codes;

unsigned LiteralBits(std::uint8_t byte, LiteralMode mode) {
  return 1 + (mode == LiteralMode::kBinary ? 8u : codes::kLiteralCodes[byte].bits);
}

unsigned LengthBits(unsigned length) {
  for (const codes::LengthSymbol& symbol : codes::kLengthSymbols) {
    if (length >= symbol.base && length < symbol.base + (1u << symbol.extraBits)) {
      return 1 + symbol.code.bits + symbol.extraBits;
    }
  }
  ADD_FAILURE() << "no length symbol for " << length;
  return 0;
}

// A distance keeps 2 low bits after a length-2 match, `dictionaryBits` after
// a longer one; its high bits take a code.
unsigned DistanceBits(unsigned length, unsigned distance, unsigned dictionaryBits) {
  const unsigned low = length == 2 ? 2 : dictionaryBits;
  return codes::kDistanceCodes[(distance - 1) >> low].bits + low;
}

// The size in bytes of the smallest stream for `data`: two header bytes, the
// cheapest path's bits and the end code, padded to a byte.
std::size_t SmallestStream(const Bytes& data, LiteralMode mode, unsigned dictionarySize) {
  const unsigned dictionaryBits = dictionarySize == 1024 ? 4 : dictionarySize == 2048 ? 5 : 6;
  const std::size_t window = std::size_t{64} << dictionaryBits;
  const std::size_t n = data.size();
  std::vector<std::uint64_t> cost(n + 1, std::numeric_limits<std::uint64_t>::max());
  cost[0] = 0;
  for (std::size_t at = 0; at < n; ++at) {
    const std::uint64_t here = cost[at];
    cost[at + 1] = std::min(cost[at + 1], here + LiteralBits(data[at], mode));
    for (std::size_t distance = 1; distance <= std::min(at, window); ++distance) {
      const std::size_t longest = std::min<std::size_t>(codes::kMaxLength, n - at);
      std::size_t common = 0;
      while (common < longest && data[at + common] == data[at + common - distance]) ++common;
      for (std::size_t length = 2; length <= common; ++length) {
        if (length == 2 && distance > codes::kMaxDistanceOfTwo) continue;
        const std::uint64_t price = here + LengthBits(static_cast<unsigned>(length)) +
                                    DistanceBits(static_cast<unsigned>(length),
                                                 static_cast<unsigned>(distance), dictionaryBits);
        cost[at + length] = std::min(cost[at + length], price);
      }
    }
  }
  return 2 + (cost[n] + LengthBits(codes::kEndLength) + 7) / 8;
}

Bytes Text(std::size_t size) {
  std::mt19937 random(21);
  const std::string words[] = {"DEVICE=", "C:\\TAVIMO\\", "COMDRV.SYS", " the ", "remote ",
                               "access ", "\r\n",         "SET PATH=",  ";",     "group "};
  Bytes text;
  while (text.size() < size) {
    const std::string& word = words[random() % std::size(words)];
    text.insert(text.end(), word.begin(), word.end());
  }
  text.resize(size);
  return text;
}

// Instructions and addresses: short repeats at all distances.
Bytes Program(std::size_t size) {
  std::mt19937 random(22);
  Bytes code;
  while (code.size() < size) {
    const unsigned kind = random() % 3;
    if (kind == 0 && code.size() > 8) {
      const std::size_t back = 1 + random() % std::min<std::size_t>(code.size(), 4500);
      for (int i = 0, length = 2 + static_cast<int>(random() % 12); i < length; ++i) {
        code.push_back(code[code.size() - back]);
      }
    } else if (kind == 1) {
      code.insert(code.end(), {0x8B, 0x45, static_cast<std::uint8_t>(random() % 16), 0xE8});
    } else {
      code.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  code.resize(size);
  return code;
}

// Records of a table, runs of one byte, and matches longer than a length code reaches.
Bytes Table(std::size_t size) {
  Bytes table;
  for (unsigned row = 0; table.size() < size; ++row) {
    for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>((row * 37) >> (8 * i)));
    table.insert(table.end(), row == 20 ? 600 : 12, static_cast<std::uint8_t>(row % 3));
  }
  table.resize(size);
  return table;
}

TEST(ImplodeBest, NoStreamTheFormatAllowsIsSmaller) {
  const struct {
    const char* kind;
    Bytes data;
  } samples[] = {{"text", Text(3000)}, {"program", Program(4800)}, {"table", Table(2000)}};
  for (const auto& sample : samples) {
    for (const LiteralMode mode : {LiteralMode::kBinary, LiteralMode::kAscii}) {
      for (const unsigned dictionary : {1024u, 2048u, 4096u}) {
        Bytes stream;
        Implode(sample.data, {mode, dictionary, Effort::kBest}, stream);
        const std::size_t smallest = SmallestStream(sample.data, mode, dictionary);
        EXPECT_EQ(stream.size(), smallest)
            << sample.kind << ", " << (mode == LiteralMode::kAscii ? "ASCII" : "binary")
            << ", dictionary " << dictionary;
        // The default effort may miss matches, never beat the shortest path.
        stream.clear();
        Implode(sample.data, {mode, dictionary, Effort::kNormal}, stream);
        EXPECT_GE(stream.size(), smallest) << sample.kind;
      }
    }
  }
}

}  // namespace
}  // namespace qinstall
