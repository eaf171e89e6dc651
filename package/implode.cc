#include "package/implode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "package/implode_codes.h"

namespace qinstall {
namespace {

using implode_codes::kDistanceCodes;
using implode_codes::kEndLength;
using implode_codes::kLengthSymbols;
using implode_codes::kLiteralCodes;
using implode_codes::kMaxDistanceOfTwo;
using implode_codes::kMaxLength;
using implode_codes::StreamOrder;

// ---------------------------------------------------------------------------
// Codes in the order they are written: bit 0 goes out first.

struct BitCode {
  std::uint32_t value;
  std::uint8_t bits;
};

// A literal token: the flag 0, then the byte plain or coded.
constexpr std::array<BitCode, 256> LiteralTokens(LiteralMode mode) {
  std::array<BitCode, 256> tokens{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (mode == LiteralMode::kBinary) {
      tokens[byte] = {byte << 1, 9};
    } else {
      const auto code = kLiteralCodes[byte];
      tokens[byte] = {StreamOrder(code) << 1, static_cast<std::uint8_t>(code.bits + 1)};
    }
  }
  return tokens;
}

// The head of a match token: the flag 1, the length code and its extra bits.
// Indexed by the length, 2 to 519 (the end code).
constexpr std::array<BitCode, kEndLength + 1> LengthTokens() {
  std::array<BitCode, kEndLength + 1> tokens{};
  for (const auto& symbol : kLengthSymbols) {
    for (unsigned extra = 0; extra < (1u << symbol.extraBits); ++extra) {
      const unsigned length = symbol.base + extra;
      const std::uint32_t value =
          1u | (StreamOrder(symbol.code) << 1) | (extra << (1 + symbol.code.bits));
      tokens[length] = {value, static_cast<std::uint8_t>(1 + symbol.code.bits + symbol.extraBits)};
    }
  }
  return tokens;
}

constexpr auto kBinaryLiterals = LiteralTokens(LiteralMode::kBinary);
constexpr auto kAsciiLiterals = LiteralTokens(LiteralMode::kAscii);
constexpr auto kLengthTokens = LengthTokens();

const std::array<BitCode, 256>& LiteralTokensFor(LiteralMode mode) {
  return mode == LiteralMode::kAscii ? kAsciiLiterals : kBinaryLiterals;
}

int DictionaryBits(unsigned dictionarySize) {
  if (dictionarySize <= 1024) return 4;
  if (dictionarySize <= 2048) return 5;
  return 6;
}

// A length-2 match keeps only 2 low distance bits; longer ones keep `d`.
int LowBits(unsigned length, int dictionaryBits) { return length == 2 ? 2 : dictionaryBits; }

unsigned DistanceBits(unsigned length, unsigned distance, int dictionaryBits) {
  const int low = LowBits(length, dictionaryBits);
  return kDistanceCodes[(distance - 1) >> low].bits + low;
}

// ---------------------------------------------------------------------------
// The bit writer.

class BitWriter {
 public:
  // Writes at the end of `out`, which it grows by at most `bytes`.
  BitWriter(std::vector<std::uint8_t>& out, std::size_t bytes) : out_(out), next_(out.size()) {
    out_.resize(next_ + bytes + 4);
  }

  void Put(std::uint32_t value, int bits) {  // bits <= 16
    buffer_ |= std::uint64_t{value} << count_;
    count_ += bits;
    if (count_ >= 32) {
      for (int i = 0; i < 4; ++i) out_[next_++] = static_cast<std::uint8_t>(buffer_ >> (8 * i));
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  void Put(BitCode code) { Put(code.value, code.bits); }

  // Writes out the rest, the last byte padded with zero bits.
  void Finish() {
    for (; count_ > 0; count_ -= 8, buffer_ >>= 8) {
      out_[next_++] = static_cast<std::uint8_t>(buffer_);
    }
    out_.resize(next_);
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t next_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Match finding: hash chains over three bytes for lengths from 3, and the
// last place of every byte pair for length 2, whose reach is short.

struct Match {
  std::uint16_t length;
  std::uint16_t distance;
};

// How hard the match finder looks.
struct Search {
  int maxChain;       // chain links followed per position
  unsigned enough;    // a match this long is taken without looking further
  unsigned skipFrom;  // inside a match this long only the first two positions
                      // and the last are searched
};

constexpr Search SearchFor(Effort effort) {
  // The best effort searches every position and follows every chain to the
  // window's end: with exact prices, its parse is the cheapest there is.
  return effort == Effort::kBest ? Search{1 << 16, kMaxLength + 1, kMaxLength + 1}
                                 : Search{32, 128, 6};
}

// Bytes x and y have in common, up to `limit`.
unsigned CommonLength(const std::uint8_t* x, const std::uint8_t* y, unsigned limit) {
  unsigned length = 0;
  while (length + 8 <= limit) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, x + length, 8);
    std::memcpy(&b, y + length, 8);
    if (a != b) {
      const std::uint64_t differ = a ^ b;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                 : std::countl_zero(differ);
      return length + static_cast<unsigned>(bit) / 8;
    }
    length += 8;
  }
  while (length < limit && x[length] == y[length]) ++length;
  return length;
}

class MatchFinder {
 public:
  // The tables are the caller's, so that their memory outlives one stream.
  MatchFinder(std::span<const std::uint8_t> data, unsigned window, Search search,
              std::vector<std::int32_t>& previous, std::vector<std::int32_t>& heads,
              std::vector<std::int32_t>& pairs)
      : data_(data),
        window_(window),
        search_(search),
        previous_(previous),
        heads_(heads),
        pairs_(pairs) {
    previous_.assign(data.size(), kNone);
    heads_.assign(std::size_t{1} << kHashBits, kNone);
    pairs_.assign(std::size_t{1} << 16, kNone);
  }

  // Writes the matches at `position` to `matches`, nearest first, each one
  // longer than the one before (the nearest distance is the cheapest for a
  // length), and returns how many. Positions are entered in order.
  int Find(std::size_t position, Match* matches) const {
    const std::size_t left = data_.size() - position;
    if (left < 2) return 0;
    const std::uint8_t* here = data_.data() + position;
    int count = 0;
    unsigned best = 1;
    const std::int32_t pair = pairs_[PairOf(here)];
    if (pair != kNone && position - pair <= kMaxDistanceOfTwo) {
      matches[count++] = {2, static_cast<std::uint16_t>(position - pair)};
      best = 2;
    }
    if (left < 3) return count;
    const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(kMaxLength, left));
    int chain = search_.maxChain;
    for (std::int32_t candidate = heads_[HashOf(here)];
         candidate != kNone && position - candidate <= window_ && chain-- > 0;
         candidate = previous_[candidate]) {
      const std::uint8_t* there = data_.data() + candidate;
      if (there[best] != here[best]) continue;
      const unsigned length = CommonLength(there, here, limit);
      if (length <= best || length < 3) continue;
      matches[count++] = {static_cast<std::uint16_t>(length),
                          static_cast<std::uint16_t>(position - candidate)};
      best = length;
      if (length >= search_.enough || length == limit) break;
    }
    return count;
  }

  void Insert(std::size_t position) {
    const std::size_t left = data_.size() - position;
    if (left < 2) return;
    const std::uint8_t* here = data_.data() + position;
    pairs_[PairOf(here)] = static_cast<std::int32_t>(position);
    if (left < 3) return;
    std::int32_t& head = heads_[HashOf(here)];
    previous_[position] = head;
    head = static_cast<std::int32_t>(position);
  }

 private:
  static constexpr std::int32_t kNone = -1;
  static constexpr int kHashBits = 15;

  static unsigned PairOf(const std::uint8_t* p) { return p[0] | (p[1] << 8u); }
  static unsigned HashOf(const std::uint8_t* p) {
    const std::uint32_t three = p[0] | (p[1] << 8u) | (p[2] << 16u);
    return (three * 2654435761u) >> (32 - kHashBits);
  }

  std::span<const std::uint8_t> data_;
  std::size_t window_;
  Search search_;
  // Positions: the one before with the same hash, the latest of each hash,
  // the latest of each byte pair.
  std::vector<std::int32_t>& previous_;
  std::vector<std::int32_t>& heads_;
  std::vector<std::int32_t>& pairs_;
};

// ---------------------------------------------------------------------------
// The parse: the cheapest way in bits from the start to every position, over
// literals and the matches found. The codes are fixed, so the prices are
// exact and the cheapest path is the smallest stream for those matches. All
// steps lead forward, so a position's price is final once it is reached and
// the matches found there can be priced at once.

struct Step {
  std::uint16_t length;  // 1 for a literal
  std::uint16_t distance;
};

class Parser {
 public:
  Parser(std::span<const std::uint8_t> data, LiteralMode mode, int dictionaryBits,
         std::vector<std::uint32_t>& cost, std::vector<Step>& arrival)
      : data_(data),
        literals_(LiteralTokensFor(mode)),
        dictionaryBits_(dictionaryBits),
        cost_(cost),
        arrival_(arrival) {
    cost_.assign(data.size() + 1, kUnreached);
    arrival_.assign(data.size() + 1, Step{0, 0});
    cost_[0] = 0;
  }

  // Prices the steps from `position`: its literal and its matches.
  void Leave(std::size_t position, const Match* matches, int count) {
    const std::uint32_t here = cost_[position];
    Relax(position + 1, here + literals_[data_[position]].bits, Step{1, 0});
    unsigned length = 3;
    for (int m = 0; m < count; ++m) {
      const Match match = matches[m];
      if (match.length == 2) {
        Relax(position + 2,
              here + kLengthTokens[2].bits + DistanceBits(2, match.distance, dictionaryBits_),
              match);
        continue;
      }
      const std::uint32_t price = here + DistanceBits(3, match.distance, dictionaryBits_);
      for (; length <= match.length; ++length) {
        Relax(position + length, price + kLengthTokens[length].bits,
              Step{static_cast<std::uint16_t>(length), match.distance});
      }
    }
  }

  // Bits of all tokens but the end code.
  std::uint64_t Bits() const { return cost_.back(); }

  // The steps of the cheapest path, in stream order, into `steps`.
  void Steps(std::vector<Step>& steps) const {
    steps.clear();
    for (std::size_t position = data_.size(); position > 0; position -= arrival_[position].length) {
      steps.push_back(arrival_[position]);
    }
    std::reverse(steps.begin(), steps.end());
  }

 private:
  static constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();

  void Relax(std::size_t to, std::uint32_t price, Step step) {
    if (price < cost_[to]) {
      cost_[to] = price;
      arrival_[to] = step;
    }
  }
  void Relax(std::size_t to, std::uint32_t price, Match match) {
    Relax(to, price, Step{match.length, match.distance});
  }

  std::span<const std::uint8_t> data_;
  const std::array<BitCode, 256>& literals_;
  int dictionaryBits_;
  std::vector<std::uint32_t>& cost_;
  std::vector<Step>& arrival_;
};

}  // namespace

struct ImplodeScratch::Tables {
  std::vector<std::int32_t> previous, heads, pairs;
  std::vector<std::uint32_t> cost[2];
  std::vector<Step> arrival[2];
  std::vector<Step> steps;
};

namespace {

// Runs the match finder over `data` and hands each position's matches to
// every parser.
template <typename... Parsers>
void ParseAll(std::span<const std::uint8_t> data, int dictionaryBits, Effort effort,
              ImplodeScratch::Tables& tables, Parsers&... parsers) {
  const Search search = SearchFor(effort);
  MatchFinder finder(data, 64u << dictionaryBits, search, tables.previous, tables.heads,
                     tables.pairs);
  std::array<Match, kMaxLength + 1> found;
  std::size_t coveredUntil = 0;  // positions inside a long match go unsearched
  std::size_t matchStart = 0;    // but the one after its start is searched
  for (std::size_t position = 0; position < data.size(); ++position) {
    int count = 0;
    if (position >= coveredUntil || position == matchStart + 1) {
      count = finder.Find(position, found.data());
      const unsigned longest = count > 0 ? found[count - 1].length : 0;
      if (longest >= search.enough) {
        coveredUntil = position + longest;
        matchStart = position;  // the next position has its chance too
      } else if (longest >= search.skipFrom) {
        if (position >= coveredUntil) matchStart = position;
        coveredUntil = std::max(coveredUntil, position + longest - 1);
      }
    }
    finder.Insert(position);
    (parsers.Leave(position, found.data(), count), ...);
  }
}

void WriteStream(std::span<const std::uint8_t> data, const Parser& parser, LiteralMode mode,
                 int dictionaryBits, std::vector<Step>& steps, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(mode));
  out.push_back(static_cast<std::uint8_t>(dictionaryBits));
  BitWriter writer(out, (parser.Bits() + kLengthTokens[kEndLength].bits + 7) / 8);
  const auto& literals = LiteralTokensFor(mode);
  std::size_t position = 0;
  parser.Steps(steps);
  for (const Step step : steps) {
    if (step.length == 1) {
      writer.Put(literals[data[position]]);
    } else {
      writer.Put(kLengthTokens[step.length]);
      const int low = LowBits(step.length, dictionaryBits);
      const unsigned distance = step.distance - 1u;
      const auto high = kDistanceCodes[distance >> low];
      writer.Put(StreamOrder(high), high.bits);
      writer.Put(distance & ((1u << low) - 1), low);
    }
    position += step.length;
  }
  writer.Put(kLengthTokens[kEndLength]);
  writer.Finish();
}

}  // namespace

ImplodeScratch::ImplodeScratch() : tables_(std::make_unique<Tables>()) {}
ImplodeScratch::~ImplodeScratch() = default;
ImplodeScratch::ImplodeScratch(ImplodeScratch&&) noexcept = default;
ImplodeScratch& ImplodeScratch::operator=(ImplodeScratch&&) noexcept = default;

void Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
             std::vector<std::uint8_t>& out, ImplodeScratch& scratch) {
  ImplodeScratch::Tables& t = *scratch.tables_;
  const int dictionaryBits = DictionaryBits(options.dictionarySize);
  Parser parser(data, options.literals, dictionaryBits, t.cost[0], t.arrival[0]);
  ParseAll(data, dictionaryBits, options.effort, t, parser);
  WriteStream(data, parser, options.literals, dictionaryBits, t.steps, out);
}

LiteralMode ImplodeSmaller(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                           std::vector<std::uint8_t>& out, ImplodeScratch& scratch) {
  ImplodeScratch::Tables& t = *scratch.tables_;
  const int dictionaryBits = DictionaryBits(options.dictionarySize);
  Parser binary(data, LiteralMode::kBinary, dictionaryBits, t.cost[0], t.arrival[0]);
  Parser ascii(data, LiteralMode::kAscii, dictionaryBits, t.cost[1], t.arrival[1]);
  ParseAll(data, dictionaryBits, options.effort, t, binary, ascii);
  const bool useAscii = ascii.Bits() < binary.Bits();
  const LiteralMode mode = useAscii ? LiteralMode::kAscii : LiteralMode::kBinary;
  WriteStream(data, useAscii ? ascii : binary, mode, dictionaryBits, t.steps, out);
  return mode;
}

void Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
             std::vector<std::uint8_t>& out) {
  ImplodeScratch scratch;
  Implode(data, options, out, scratch);
}

LiteralMode ImplodeSmaller(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                           std::vector<std::uint8_t>& out) {
  ImplodeScratch scratch;
  return ImplodeSmaller(data, options, out, scratch);
}

}  // namespace qinstall
