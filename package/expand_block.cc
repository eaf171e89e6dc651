// The block decoder, in the order a reader meets it: decoding tables built at
// compile time, a bit reader that never reads past its input, and the two
// ways bytes are placed. While the output fits, tokens are read whole from a
// 64-bit buffer and written straight into the caller's area; near the end of
// the input, and at the capacity and past it, a careful path reads field by
// field and keeps the bytes it must drop in a ring of the largest window, so
// that decoding runs to the stream's end.
#include "package/expand_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "package/implode_codes.h"

namespace qinstall {
namespace {

using implode_codes::Code;
using implode_codes::StreamOrder;

// ---------------------------------------------------------------------------
// Decoding tables. Each is indexed by the next bits of the stream (the first
// bit to be read in bit 0) and tells which symbol they start with and how many
// bits its code takes. The codes are complete, so every entry is filled.

// Two bytes an entry: the literal table, indexed by 13 bits, stays within
// 16 KiB of cache.
struct Entry {
  std::uint8_t symbol;
  std::uint8_t bits;
};

// kIndexBits is the longest code's length.
template <int kIndexBits, std::size_t kSymbols>
constexpr std::array<Entry, (1u << kIndexBits)> BuildTable(
    const std::array<Code, kSymbols>& codes) {
  std::array<Entry, (1u << kIndexBits)> table{};
  for (std::size_t symbol = 0; symbol < kSymbols; ++symbol) {
    const Code code = codes[symbol];
    const std::uint32_t first = StreamOrder(code);
    // Every index that starts with the code's bits, whatever follows.
    for (std::uint32_t rest = 0; rest < (1u << (kIndexBits - code.bits)); ++rest) {
      table[first | (rest << code.bits)] = {static_cast<std::uint8_t>(symbol), code.bits};
    }
  }
  return table;
}

constexpr std::array<Code, 16> LengthCodes() {
  std::array<Code, 16> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = implode_codes::kLengthSymbols[i].code;
  return codes;
}

constexpr int kLengthIndexBits = 7;
constexpr int kDistanceIndexBits = 8;
constexpr int kLiteralIndexBits = 13;

constexpr auto kLengthTable = BuildTable<kLengthIndexBits>(LengthCodes());

// The length table with each symbol's base and extra bits at hand, saving
// the hot loop a dependent load.
struct LengthEntry {
  std::uint16_t base;
  std::uint8_t codeBits;
  std::uint8_t extraBits;
};

constexpr std::array<LengthEntry, kLengthTable.size()> BuildLengthEntries() {
  std::array<LengthEntry, kLengthTable.size()> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& symbol = implode_codes::kLengthSymbols[kLengthTable[i].symbol];
    entries[i] = {symbol.base, kLengthTable[i].bits, symbol.extraBits};
  }
  return entries;
}

constexpr auto kLengthEntries = BuildLengthEntries();
constexpr auto kDistanceTable = BuildTable<kDistanceIndexBits>(implode_codes::kDistanceCodes);
constexpr auto kLiteralTable = BuildTable<kLiteralIndexBits>(implode_codes::kLiteralCodes);

// ---------------------------------------------------------------------------
// The bit reader: least significant bit of each byte first. It never touches
// a byte at or beyond the end it was given; a field it cannot complete is
// reported as the end of the input.

std::uint64_t LoadLittle64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

class BitReader {
 public:
  BitReader(const std::uint8_t* begin, const std::uint8_t* end) : next_(begin), end_(end) {}

  // Tops the buffer up to at least 56 bits, or to what is left of the input.
  void Refill() {
    if (end_ - next_ >= 8) {
      LoadWord();
      return;
    }
    while (count_ <= 56 && next_ < end_) {
      buffer_ |= std::uint64_t{*next_++} << count_;
      count_ += 8;
    }
  }

  // Makes sure the buffer holds `n` bits (n <= 56), with whole-word loads
  // only: false when the input is too near its end for that. It loads
  // whether or not the bits are needed: a load costs less than a branch
  // that cannot be foretold.
  bool Holds(int n) {
    if (end_ - next_ < 8) return count_ >= n;
    LoadWord();
    return true;
  }

  // The next `n` bits (n < 32); those past the available ones are meaningless.
  std::uint32_t Peek(int n) const { return static_cast<std::uint32_t>(buffer_) & ((1u << n) - 1); }
  bool Has(int n) const { return n <= count_; }
  std::uint64_t Bits() const { return buffer_; }
  void Skip(int n) {
    buffer_ >>= n;
    count_ -= n;
  }

 private:
  // Eight bytes at once, of which whole bytes are taken: the bits above
  // `count_` that the load also sets are the ones the next load puts there.
  void LoadWord() {
    buffer_ |= LoadLittle64(next_) << count_;
    next_ += (63 - count_) >> 3;
    count_ |= 56;
  }

  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Tokens.

constexpr std::uint32_t kLargestWindow = 4096;
// Header, the shortest literal (a coded blank) and the end code, in bytes.
constexpr int kShortestFilledStream = 2 + (1 + 4 + 16 + 7) / 8;
// Flag, length code and extra bits, distance code and low bits.
constexpr int kLongestToken = 1 + 7 + 8 + 8 + 6;

struct Token {
  std::uint16_t length;    // 0 for a literal
  std::uint16_t distance;  // the literal's byte when length is 0
};

enum class Read { kToken, kEnd, kShort };

// A prefix code from `table`, or false when the input ends inside it.
template <int kIndexBits, std::size_t kSize>
bool Decode(BitReader& in, const std::array<Entry, kSize>& table, Entry& entry) {
  entry = table[in.Peek(kIndexBits)];
  if (!in.Has(entry.bits)) return false;
  in.Skip(entry.bits);
  return true;
}

bool TakeBits(BitReader& in, int n, std::uint32_t& value) {
  if (!in.Has(n)) return false;
  value = in.Peek(n);
  in.Skip(n);
  return true;
}

// Reads one token. A token is at most 30 bits, so one refill serves it.
inline Read NextToken(BitReader& in, bool asciiLiterals, int dictionaryBits, Token& token) {
  in.Refill();
  std::uint32_t flag;
  if (!TakeBits(in, 1, flag)) return Read::kShort;
  if (flag == 0) {
    std::uint32_t byte;
    if (asciiLiterals) {
      Entry literal;
      if (!Decode<kLiteralIndexBits>(in, kLiteralTable, literal)) return Read::kShort;
      byte = literal.symbol;
    } else if (!TakeBits(in, 8, byte)) {
      return Read::kShort;
    }
    token = {0, static_cast<std::uint16_t>(byte)};
    return Read::kToken;
  }

  Entry symbol;
  if (!Decode<kLengthIndexBits>(in, kLengthTable, symbol)) return Read::kShort;
  const implode_codes::LengthSymbol& lengthSymbol = implode_codes::kLengthSymbols[symbol.symbol];
  std::uint32_t extra = 0;
  if (!TakeBits(in, lengthSymbol.extraBits, extra)) return Read::kShort;
  const std::uint32_t length = lengthSymbol.base + extra;
  if (length == implode_codes::kEndLength) return Read::kEnd;

  Entry high;
  if (!Decode<kDistanceIndexBits>(in, kDistanceTable, high)) return Read::kShort;
  const int lowBits = length == 2 ? 2 : dictionaryBits;
  std::uint32_t low;
  if (!TakeBits(in, lowBits, low)) return Read::kShort;
  token = {static_cast<std::uint16_t>(length),
           static_cast<std::uint16_t>((std::uint32_t{high.symbol} << lowBits) + low + 1)};
  return Read::kToken;
}

// Copies a match inside one buffer, writing no byte past its end (the area
// behind the output belongs to the caller). When the source lies wholly
// before the destination, two overlapping fixed-size moves cover any length
// of a size class without a loop.
inline void CopyMatch(std::uint8_t* to, std::size_t distance, std::size_t length) {
  const std::uint8_t* from = to - distance;
  if (distance >= length) {
    auto cover = [&](auto word) {
      constexpr std::size_t kSize = sizeof word;
      auto head = word;
      auto tail = word;
      std::memcpy(&head, from, kSize);
      std::memcpy(&tail, from + length - kSize, kSize);
      std::memcpy(to, &head, kSize);
      std::memcpy(to + length - kSize, &tail, kSize);
    };
    if (length <= 4) return cover(std::uint16_t{});
    if (length <= 8) return cover(std::uint32_t{});
    if (length <= 16) return cover(std::uint64_t{});
    std::size_t done = 0;
    for (; done + 16 < length; done += 16) std::memcpy(to + done, from + done, 16);
    std::memcpy(to + length - 16, from + length - 16, 16);
    return;
  }
  // The match repeats bytes it is itself writing.
  if (distance == 1) {
    std::memset(to, *from, length);
    return;
  }
  if (distance >= 8) {
    for (; length >= 8; length -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
  }
  for (; length > 0; --length) *to++ = *from++;
}

// A short match is copied as one 16-byte move, whatever its length: fast,
// but the move may run up to 15 bytes past the match into the area behind
// the output so far. Those bytes are the caller's until the output reaches
// them, so their first contents are kept here, in a window that follows the
// output, and put back over whatever is left past the end.
class Originals {
 public:
  static constexpr std::uint32_t kMove = 16;

  Originals(const std::uint8_t* output, std::uint32_t capacity) : capacity_(capacity) {
    std::memcpy(bytes_.data(), output, std::min(kSpan, capacity));
  }

  // Makes sure the bytes a move at `position` may touch are kept.
  void Cover(const std::uint8_t* output, std::uint32_t position) {
    if (position + kMove > base_ + kSpan) Keep(output, position);
  }

  // Puts back the bytes from `end` on that a move may have touched.
  void Restore(std::uint8_t* output, std::uint32_t end) const {
    const std::uint32_t kept = std::min(base_ + kSpan, capacity_);
    if (end < kept) std::memcpy(output + end, bytes_.data() + (end - base_), kept - end);
  }

 private:
  static constexpr std::uint32_t kSpan = 256;

  // Moves the window to start at `position`. Bytes the old window held may
  // have been touched since, so they come from it; the rest are untouched.
  void Keep(const std::uint8_t* output, std::uint32_t position) {
    std::array<std::uint8_t, kSpan> fresh;
    const std::uint32_t end = std::min(position + kSpan, capacity_);
    const std::uint32_t oldEnd = std::min(base_ + kSpan, capacity_);
    std::uint32_t at = position;
    if (at < oldEnd) {
      const std::uint32_t count = std::min(oldEnd, end) - at;
      std::memcpy(fresh.data(), bytes_.data() + (at - base_), count);
      at += count;
    }
    if (at < end) std::memcpy(fresh.data() + (at - position), output + at, end - at);
    bytes_ = fresh;
    base_ = position;
  }

  std::uint32_t capacity_;
  std::uint32_t base_ = 0;
  std::array<std::uint8_t, kSpan> bytes_;
};

// One call's decoding: where it reads, where it writes, how far it got.
struct Decoding {
  BitReader in;
  bool asciiLiterals;
  int dictionaryBits;
  std::uint8_t* output;
  std::uint32_t capacity;
  std::uint32_t position = 0;  // in the whole expansion, also past the capacity
  bool ended = false;          // the end code was read
  bool stopped = false;        // the end code or damage: nothing more to decode
  // A match read but not yet copied because it runs past the capacity.
  Token pending{0, 0};
  Originals originals;
};

// The fast readers take a whole token from the buffer alone; the caller made
// sure it holds the longest token. A literal takes at most 14 bits.
constexpr int kLongestLiteral = 1 + 13;

template <bool kAsciiLiterals>
inline std::uint8_t FastLiteral(BitReader& in) {
  const std::uint64_t bits = in.Bits();
  if constexpr (kAsciiLiterals) {
    const Entry literal = kLiteralTable[(bits >> 1) & ((1u << kLiteralIndexBits) - 1)];
    in.Skip(1 + literal.bits);
    return literal.symbol;
  } else {
    in.Skip(9);
    return static_cast<std::uint8_t>(bits >> 1);
  }
}

// A match, or the end code as its length.
inline Token FastMatch(BitReader& in, int dictionaryBits) {
  const std::uint64_t bits = in.Bits();
  const LengthEntry symbol = kLengthEntries[(bits >> 1) & ((1u << kLengthIndexBits) - 1)];
  int used = 1 + symbol.codeBits;
  const std::uint32_t length =
      symbol.base + static_cast<std::uint32_t>((bits >> used) & ((1u << symbol.extraBits) - 1));
  used += symbol.extraBits;
  if (length == implode_codes::kEndLength) return {implode_codes::kEndLength, 0};
  const Entry high = kDistanceTable[(bits >> used) & ((1u << kDistanceIndexBits) - 1)];
  used += high.bits;
  const int lowBits = length == 2 ? 2 : dictionaryBits;
  const std::uint32_t low = static_cast<std::uint32_t>((bits >> used) & ((1u << lowBits) - 1));
  in.Skip(used + lowBits);
  return {static_cast<std::uint16_t>(length),
          static_cast<std::uint16_t>((std::uint32_t{high.symbol} << lowBits) + low + 1)};
}

// Up to the capacity, bytes go straight into the output area. The state
// lives in locals here: stores through the output pointer could alias
// anything reached by reference, which would keep it out of registers.
template <bool kAsciiLiterals>
void ExpandDirectly(Decoding& d) {
  BitReader in = d.in;
  std::uint8_t* const output = d.output;
  const int dictionaryBits = d.dictionaryBits;
  const std::uint32_t capacity = d.capacity;
  std::uint32_t position = d.position;
  Originals originals = d.originals;
  // Near the end of the input the careful reader of the ring phase takes over.
  while (position < capacity) {
    if (!in.Holds(kLongestToken)) break;
    if ((in.Bits() & 1) == 0) {
      output[position++] = FastLiteral<kAsciiLiterals>(in);
      // Literals come in runs, and the bits in hand hold a second one.
      static_assert(2 * kLongestLiteral <= kLongestToken);
      if (position < capacity && (in.Bits() & 1) == 0) {
        output[position++] = FastLiteral<kAsciiLiterals>(in);
      }
      continue;
    }
    const Token token = FastMatch(in, dictionaryBits);
    if (token.length == implode_codes::kEndLength) {
      d.ended = true;
      d.stopped = true;
      break;
    }
    if (token.distance > position) {
      d.stopped = true;
      break;
    }
    if (token.length > capacity - position) {
      d.pending = token;
      break;
    }
    if (token.length <= Originals::kMove && token.distance >= Originals::kMove &&
        capacity - position >= Originals::kMove) {
      originals.Cover(output, position);
      std::memcpy(output + position, output + position - token.distance, Originals::kMove);
    } else {
      CopyMatch(output + position, token.distance, token.length);
    }
    position += token.length;
  }
  d.in = in;
  d.position = position;
  d.originals = originals;
}

// The careful path, a field at a time: for the last bits of the input, and
// at and past the capacity, where bytes are dropped but the last window of
// them is kept in a ring so that later matches find their source.
void ExpandThroughRing(Decoding& d) {
  std::array<std::uint8_t, kLargestWindow> ring;
  auto at = [&](std::uint32_t position) {
    return position < d.capacity ? d.output[position] : ring[position % kLargestWindow];
  };
  auto put = [&](std::uint8_t byte) {
    if (d.position < d.capacity) {
      d.output[d.position] = byte;
    } else {
      ring[d.position % kLargestWindow] = byte;
    }
    ++d.position;
  };
  Token token = d.pending;
  bool ready = token.length != 0;  // the match the direct phase could not place
  for (;;) {
    if (!ready) {
      const Read read = NextToken(d.in, d.asciiLiterals, d.dictionaryBits, token);
      if (read != Read::kToken) {
        d.ended = read == Read::kEnd;
        return;
      }
      if (token.length != 0 && token.distance > d.position) return;
    }
    ready = false;
    if (token.length == 0) {
      put(static_cast<std::uint8_t>(token.distance));
    } else {
      for (std::uint32_t i = 0; i < token.length; ++i) put(at(d.position - token.distance));
    }
  }
}

}  // namespace

Expansion ExpandBlock(const std::uint8_t* input, std::uint8_t* output, std::uint16_t inputLength,
                      std::uint16_t outputCapacity) {
  Expansion result;
  result.damaged = true;
  if (inputLength < 2) return result;
  const std::uint8_t literalMode = input[0];
  const std::uint8_t dictionaryBits = input[1];
  if (literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6) return result;

  Decoding d{BitReader(input + 2, input + inputLength),
             literalMode == 1,
             dictionaryBits,
             output,
             outputCapacity,
             0,
             false,
             false,
             {0, 0},
             Originals(output, outputCapacity)};
  if (inputLength < kShortestFilledStream) {
    // Only the empty stream is complete here; a scrap of a longer one
    // delivers nothing, not even a literal it happens to hold.
    d.capacity = 0;
    ExpandThroughRing(d);
    result.damaged = !d.ended;
    return result;
  }
  if (d.asciiLiterals) {
    ExpandDirectly<true>(d);
  } else {
    ExpandDirectly<false>(d);
  }
  if (!d.stopped) ExpandThroughRing(d);
  d.originals.Restore(output, d.position);

  result.expanded = d.position;
  result.produced = static_cast<std::uint16_t>(d.position < d.capacity ? d.position : d.capacity);
  result.damaged = !d.ended;
  return result;
}

}  // namespace qinstall
