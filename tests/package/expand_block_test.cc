/*
 * Drives ExpandBlock with recorded streams (an .imp file beside the .out file it should give) and
 * with damaged or odd streams that StreamWriter builds token by token. In most tests the stream
 * goes through Expand into a fresh Area, and ExpectArea then compares the delivered bytes and
 * looks for changes behind them. Two counts are told apart throughout: produced stops at the
 * capacity, while expanded goes on counting all that was decoded. An Area serves one expansion
 * only, since ExpectArea needs the bytes past the output to hold their fill value still.
 */
#include "package/expand_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/implode_codes.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ReadVector;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUntouched = 0xA5;

// An output area with room past the capacity, so that a write beyond it
// shows as a changed byte.
struct Area {
  // The 64 bytes past the capacity belong to the vector, so an overrun that short lands in valid
  // memory and is caught by ExpectArea. The expander is told only of the capacity.
  explicit Area(std::size_t capacity) : capacity(capacity), bytes(capacity + 64, kUntouched) {}
  std::size_t capacity;
  Bytes bytes;
};

// Expands `stream` from a heap block of exactly its size: a read past the
// end trips AddressSanitizer.
Expansion Expand(const Bytes& stream, Area& area) {
  // An empty stream still gets a valid pointer here, to an array of no bytes, so the case without
  // input passes no null.
  const auto input = std::make_unique<std::uint8_t[]>(stream.size());
  std::copy(stream.begin(), stream.end(), input.get());
  // Both sizes travel as 16 bits, so streams and capacities must stay below 65536 or they would
  // wrap; the full block capacity of 65001 fits.
  return ExpandBlock(input.get(), area.bytes.data(), static_cast<std::uint16_t>(stream.size()),
                     static_cast<std::uint16_t>(area.capacity));
}

// The produced bytes are `expected`'s first ones and nothing else changed.
void ExpectArea(const Area& area, const Expansion& result, const Bytes& expected) {
  // With 1000 bytes expected and a capacity of 517, the first 517 are compared and the 64 behind
  // them must be unchanged.
  const std::size_t produced = std::min(expected.size(), area.capacity);
  // A wrong count ends this helper before the iterators below rely on it. It leaves only the
  // helper: a caller that must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(result.produced, produced);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + produced, area.bytes.begin()));
  EXPECT_TRUE(std::all_of(area.bytes.begin() + produced, area.bytes.end(),
                          [](std::uint8_t b) { return b == kUntouched; }));
}

// Writes streams token by token, for the damaged and odd ones no encoder makes.
class StreamWriter {
 public:
  // The two header bytes go in whole. As count_ starts at 0, the first bit put afterwards opens a
  // third byte.
  StreamWriter(std::uint8_t mode, std::uint8_t dictionaryBits) : bytes_{mode, dictionaryBits} {}

  // A 0 bit marks a literal and its eight bits follow unencoded, which holds for mode 0 only. The
  // mode 1 writer in these tests therefore writes nothing but an end code.
  StreamWriter& Literal(std::uint8_t byte) {  // binary mode
    Put(0, 1);
    Put(byte, 8);
    return *this;
  }
  // Distances count from 1 but are stored less one, split into a coded high part and plain low
  // bits. With 5 dictionary bits, distance 601 is stored as 600: high part 18, low bits 24.
  // Nothing checks that the distance lies within the output so far, which is how the tests make
  // bad streams.
  StreamWriter& Match(unsigned length, unsigned distance) {
    Length(length);
    // Matches of length 2 carry two low distance bits whatever the dictionary size; the others
    // carry as many as the second header byte says.
    const int low = length == 2 ? 2 : bytes_[1];
    const auto high = implode_codes::kDistanceCodes[(distance - 1) >> low];
    Put(implode_codes::StreamOrder(high), high.bits);
    Put((distance - 1) & ((1u << low) - 1), low);
    return *this;
  }
  // Writes into the writer itself, so no token may follow. Tests that need several endings for one
  // beginning copy the writer first.
  Bytes End() {
    Length(implode_codes::kEndLength);
    // Fills the last byte with zero bits. When count_ is 0 that byte is already full, and padding
    // would append a whole extra byte.
    if (count_ > 0) Put(0, 8 - count_);
    return bytes_;
  }

 private:
  // The leading 1 bit marks a match or the end code, which is just a length no match uses. The
  // symbol chosen is the one whose range, base to base + 2^extraBits - 1, holds the length; a
  // length outside all ranges would leave the lone 1 bit behind.
  void Length(unsigned length) {
    Put(1, 1);
    for (const auto& symbol : implode_codes::kLengthSymbols) {
      if (length >= symbol.base && length < symbol.base + (1u << symbol.extraBits)) {
        Put(implode_codes::StreamOrder(symbol.code), symbol.code.bits);
        Put(length - symbol.base, symbol.extraBits);
        return;
      }
    }
  }
  // Bits fill each byte from the lowest up, so the 0 flag and 'A' (0x41) give 0x82, with the
  // letter's top bit opening the next byte.
  void Put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (count_ == 0) bytes_.push_back(0);
      bytes_.back() |= ((value >> i) & 1u) << count_;
      // Back at 0 means the byte is full; the next bit then appends a new one.
      count_ = (count_ + 1) % 8;
    }
  }

  Bytes bytes_;
  int count_ = 0;
};

TEST(ExpandBlockTest, ExpandsEverySharedVector) {
  const struct {
    const char* name;
    bool damaged;
  } kVectors[] = {
      {"text-bin-1024", false},
      {"data-bin-1024", false},
      {"text-bin-2048", false},
      {"data-bin-2048", false},
      {"text-bin-4096", false},
      {"data-bin-4096", false},
      {"text-ascii-1024", false},
      {"data-ascii-1024", false},
      {"text-ascii-2048", false},
      {"data-ascii-2048", false},
      {"text-ascii-4096", false},
      {"data-ascii-4096", false},
      {"allbytes-ascii-4096", false},
      {"empty-bin-1024", false},
      {"one-ascii-2048", false},
      {"run70000-bin-4096", false},
      {"pairs-bin-1024", false},
      {"example", false},
      {"trailing-bytes", false},
      {"cut-half", true},
      {"cut-header", true},
      {"bad-mode", true},
      {"bad-dict", true},
      {"too-far", true},
  };
  for (const auto& vector : kVectors) {
    SCOPED_TRACE(vector.name);
    const Bytes stream = ReadVector(std::string(vector.name) + ".imp");
    const Bytes expected = ReadVector(std::string(vector.name) + ".out");
    Area area(kBlockCapacity);
    // Damaged vectors have an .out file too: it holds what is delivered before the damage is met.
    const Expansion result = Expand(stream, area);
    ExpectArea(area, result, expected);
    EXPECT_EQ(result.expanded, expected.size());
    EXPECT_EQ(result.damaged, vector.damaged);
  }
}

// Cutting the output anywhere, also inside a match and past the last window,
// keeps the first bytes and still decodes and counts to the end.
TEST(ExpandBlockTest, CutsTheOutputAtAnyCapacity) {
  const struct {
    const char* name;
    bool damaged;
  } kStreams[] = {{"text-ascii-4096", false},
                  {"data-bin-1024", false},
                  {"run70000-bin-4096", false},
                  {"cut-half", true}};
  // 517 to 519 lie around the longest match, 518 bytes, and 4095 to 4097 around the largest
  // window. At 0 nothing may be written, yet the count must still be complete.
  const std::size_t kCapacities[] = {0, 1, 2, 517, 518, 519, 4095, 4096, 4097, 19714, 39999, 40000};
  for (const auto& name : kStreams) {
    const Bytes stream = ReadVector(std::string(name.name) + ".imp");
    const Bytes expected = ReadVector(std::string(name.name) + ".out");
    for (const std::size_t capacity : kCapacities) {
      SCOPED_TRACE(std::string(name.name) + " capacity " + std::to_string(capacity));
      Area area(capacity);
      const Expansion result = Expand(stream, area);
      ExpectArea(area, result, expected);
      // The full size is expected even when the capacity cut the output short.
      EXPECT_EQ(result.expanded, expected.size());
      EXPECT_EQ(result.damaged, name.damaged);
    }
  }
}

TEST(ExpandBlockTest, FillsTheBlockCapacityExactly) {
  // 65001 bytes: a literal, then 125 matches of 518 and one of 250.
  StreamWriter writer(0, 4);
  writer.Literal('Q');
  for (int i = 0; i < 125; ++i) writer.Match(518, 1);
  const Bytes stream = writer.Match(250, 1).End();
  Area area(kBlockCapacity);
  const Expansion result = Expand(stream, area);
  ExpectArea(area, result, Bytes(kBlockCapacity, 'Q'));
  EXPECT_EQ(result.expanded, kBlockCapacity);
  EXPECT_FALSE(result.damaged);
}

// Nothing shorter than 5 bytes but the empty stream is whole; such scraps
// deliver nothing. From 5 bytes on, every whole token is delivered.
TEST(ExpandBlockTest, ShortInputsYieldNothing) {
  const Bytes text = ReadVector("text-bin-1024.imp");
  const struct {
    const char* what;
    Bytes stream;
    bool damaged;
  } kCases[] = {
      {"no input", {}, true},
      {"one header byte", {0x00}, true},
      {"header only", {0x00, 0x04}, true},
      {"header and a byte", {0x01, 0x06, 0x00}, true},
      {"four bytes of a long stream", Bytes(text.begin(), text.begin() + 4), true},
      {"four bytes holding a whole literal", {0x00, 0x04, 0x82, 0x24}, true},
      {"the empty stream", StreamWriter(0, 4).End(), false},
      {"the empty stream, ASCII", StreamWriter(1, 6).End(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Area area(kBlockCapacity);
    const Expansion result = Expand(c.stream, area);
    ExpectArea(area, result, {});
    EXPECT_EQ(result.expanded, 0u);
    EXPECT_EQ(result.damaged, c.damaged);
  }
  Area area(kBlockCapacity);
  // Two literals take 18 bits, so they end two bits into the fifth byte. The next bit is a 1,
  // opening a match that the remaining five bits cannot complete: 'A' and 'I' are delivered and
  // the stream is damaged.
  const Expansion fiveBytes = Expand({0x00, 0x04, 0x82, 0x24, 0x25}, area);
  ExpectArea(area, fiveBytes, {'A', 'I'});
  EXPECT_TRUE(fiveBytes.damaged);
}

// A stream cut anywhere is damaged and delivers a prefix of the whole
// expansion, never less than a shorter cut delivered.
TEST(ExpandBlockTest, StreamCutAnywhereDeliversWhatCameBefore) {
  for (const char* name : {"pairs-bin-1024", "allbytes-ascii-4096"}) {
    SCOPED_TRACE(name);
    const Bytes stream = ReadVector(std::string(name) + ".imp");
    const Bytes expected = ReadVector(std::string(name) + ".out");
    std::uint32_t previous = 0;
    for (std::size_t cut = 0; cut + 1 < stream.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Area area(8192);
      const Expansion result = Expand(Bytes(stream.begin(), stream.begin() + cut), area);
      ASSERT_TRUE(result.damaged);
      // Cuts grow by one byte a round, so the count may stand still inside a token but may not
      // fall.
      ASSERT_GE(result.expanded, previous);
      ASSERT_NO_FATAL_FAILURE(
          ExpectArea(area, result, Bytes(expected.begin(), expected.begin() + result.expanded)));
      previous = result.expanded;
    }
  }
}

// A short match is copied in one wide move that may run past it; whatever
// ends the decoding next, the bytes past the output are as they were. (Bytes
// behind the end, or more literals, keep the fast reader going past it.)
TEST(ExpandBlockTest, LeavesTheAreaPastTheOutputAlone) {
  StreamWriter writer(0, 4);
  for (char c = 'a'; c <= 't'; ++c) writer.Literal(static_cast<std::uint8_t>(c));
  // Twenty letters are out, so distance 17 reaches index 3: 'd' to 'm' are copied and the output
  // is 30 bytes long.
  writer.Match(10, 17);
  Bytes output;
  for (char c = 'a'; c <= 't'; ++c) output.push_back(static_cast<std::uint8_t>(c));
  for (char c = 'd'; c <= 'm'; ++c) output.push_back(static_cast<std::uint8_t>(c));

  // Eight bytes behind the end code keep input available to the reader when decoding stops.
  auto trailed = [](Bytes stream) {
    stream.insert(stream.end(), 8, 0x00);
    return stream;
  };
  Bytes cut = StreamWriter(writer).Literal('u').Literal('v').Literal('w').Literal('x').End();
  cut.resize(cut.size() - 2);  // into the end code
  Bytes withUVWX = output;
  withUVWX.insert(withUVWX.end(), {'u', 'v', 'w', 'x'});
  // Match(3, 27) after 30 bytes starts at index 3 again and adds "def".
  Bytes longer = output;
  longer.insert(longer.end(), {'d', 'e', 'f'});
  const struct {
    const char* what;
    Bytes stream;
    std::size_t capacity;
    // Refers to the vectors built above, which must outlive the table and stay unchanged while it
    // is used.
    const Bytes& expected;
    bool damaged;
  } kCases[] = {
      {"end code", trailed(StreamWriter(writer).End()), 1000, output, false},
      {"distance too far", trailed(StreamWriter(writer).Match(4, 100).End()), 1000, output, true},
      {"input cut", cut, 1000, withUVWX, true},
      {"capacity within the move's reach", StreamWriter(writer).Match(3, 27).End(), 40, longer,
       false},
      {"capacity one past", StreamWriter(writer).End(), 31, output, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Area area(c.capacity);
    const Expansion result = Expand(c.stream, area);
    ExpectArea(area, result, c.expected);
    EXPECT_EQ(result.damaged, c.damaged);
  }
}

// The case past the capacity makes 1 + 81 + 518 = 600 bytes with only 10 delivered, then reaches
// back 601. Distances are thus judged against all that was expanded, not against what was stored.
// In the last case 4096 is the largest distance 6 dictionary bits can express, against six bytes
// of output.
TEST(ExpandBlockTest, DistanceBeforeTheStartIsDamage) {
  const struct {
    const char* what;
    Bytes stream;
    std::size_t capacity;
    Bytes delivered;
    std::uint32_t expanded;
  } kCases[] = {
      {"first token", StreamWriter(0, 4).Match(3, 1).End(), 100, {}, 0},
      {"one byte too far",
       StreamWriter(0, 4).Literal('a').Literal('b').Match(2, 3).End(),
       100,
       {'a', 'b'},
       2},
      {"after the capacity",
       StreamWriter(0, 5).Literal('a').Match(600 - 1 - 518, 1).Match(518, 1).Match(3, 601).End(),
       10, Bytes(10, 'a'), 600},
      {"after a good match",
       StreamWriter(0, 6).Literal('x').Match(4, 1).Literal('y').Match(5, 4096).End(),
       100,
       {'x', 'x', 'x', 'x', 'x', 'y'},
       6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Area area(c.capacity);
    const Expansion result = Expand(c.stream, area);
    ExpectArea(area, result, c.delivered);
    EXPECT_EQ(result.expanded, c.expanded);
    EXPECT_TRUE(result.damaged);
  }
}

TEST(ExpandBlockTest, IgnoresBytesBehindTheEndCode) {
  Bytes stream = ReadVector("example.imp");
  stream.insert(stream.end(), {0xFF, 0x00, 0x13, 0x37});
  Area area(kBlockCapacity);
  const Expansion result = Expand(stream, area);
  ExpectArea(area, result, ReadVector("example.out"));
  EXPECT_FALSE(result.damaged);
}

// Nothing of one block's decoding carries into the next: a second stream
// that reaches back finds no window left over from the first.
TEST(ExpandBlockTest, BlocksInARowAreIndependent) {
  const Bytes first = ReadVector("text-bin-4096.imp");
  Area area(kBlockCapacity);
  Expand(first, area);

  const Bytes second = ReadVector("example.imp");
  // The area still holds the first block's bytes, so ExpectArea would fail on them; only the count
  // and the delivered bytes are compared.
  const Expansion result = ExpandBlock(second.data(), area.bytes.data(),
                                       static_cast<std::uint16_t>(second.size()), kBlockCapacity);
  const Bytes example = ReadVector("example.out");
  EXPECT_EQ(result.produced, example.size());
  EXPECT_TRUE(std::equal(example.begin(), example.end(), area.bytes.begin()));

  const Bytes reachingBack = ReadVector("too-far.imp");
  const Expansion damaged =
      ExpandBlock(reachingBack.data(), area.bytes.data(),
                  static_cast<std::uint16_t>(reachingBack.size()), kBlockCapacity);
  EXPECT_EQ(damaged.produced, 0u);
  EXPECT_TRUE(damaged.damaged);
}

}  // namespace
}  // namespace qinstall
