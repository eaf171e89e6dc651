/*
 * Implodes generated and hand-picked data, then expands each stream again and compares it with
 * what went in. The generators supply the bytes, Imploded turns them into a stream of their own,
 * and ExpectExpandsTo passes that through ExpandBlock. Where QI_HAVE_STORMLIB is defined, StormLib
 * serves as a second decoder and as a second encoder, so that an error shared by both of our own
 * sides would still show. The generators draw from one random engine passed by reference, so the
 * order in which they are called decides the bytes each of them returns.
 */
#include "package/implode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/expand_block.h"
#include "tests/support/stormlib.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Data of the kinds that go into archives, from a fixed seed.

Bytes Text(std::size_t size, std::mt19937& random) {
  static const char* const kWords[] = {
      "the",    "install", "program", "directory", "drive",  "file",   "of",    "and",
      "CONFIG", "SYS",     "to",      "a",         "remote", "access", "group", "terminal",
      "path",   "copy",    "is",      "not",       "found",  "Press",  "Esc",   "return"};
  Bytes text;
  while (text.size() < size) {
    const std::string word = kWords[random() % std::size(kWords)];
    text.insert(text.end(), word.begin(), word.end());
    // One word in sixteen ends a line with CR LF, one in sixteen is followed by a full stop, and
    // the others by a space.
    const unsigned r = random() % 16;
    text.push_back(r == 0 ? '\r' : r == 1 ? '.' : ' ');
    if (r == 0) text.push_back('\n');
  }
  // The last word usually runs past the requested size; the cut gives the exact length.
  text.resize(size);
  return text;
}

// Records of little numbers, tables and code-like bytes, with repeats.
Bytes Binary(std::size_t size, std::mt19937& random) {
  Bytes data;
  while (data.size() < size) {
    const unsigned kind = random() % 4;
    // Until more than 64 bytes exist there is too little to repeat, and this kind falls through to
    // the random byte below.
    if (kind == 0 && data.size() > 64) {  // a repeat from the recent past
      // Distances go up to 5000, beyond the largest dictionary of 4096, so some repeats lie out of
      // the encoder's reach.
      const std::size_t back = 1 + random() % std::min<std::size_t>(data.size(), 5000);
      const std::size_t length = 2 + random() % 40;
      // The size grows with each byte, so the source moves along with the end. With back 1 and
      // length 5 the last byte is repeated five times: a copy that overlaps itself.
      for (std::size_t i = 0; i < length; ++i) data.push_back(data[data.size() - back]);
    } else if (kind == 1) {
      const std::uint32_t value = random() % 1000;
      // Low byte first: 999 is 0x3E7 and gives E7 03 00 00. Values stay below 1000, so the upper
      // two bytes are always zero.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    } else {
      data.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  data.resize(size);
  return data;
}

Bytes Incompressible(std::size_t size, std::mt19937& random) {
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

// Long runs and a short pattern: matches of the greatest length.
Bytes Repetitive(std::size_t size, std::mt19937& random) {
  Bytes data;
  while (data.size() < size) {
    const std::uint8_t byte = static_cast<std::uint8_t>(random() % 4);
    data.insert(data.end(), 100 + random() % 3000, byte);
    for (int i = 0; i < 50; ++i) data.push_back("ab"[i % 2]);
  }
  data.resize(size);
  return data;
}

struct Sample {
  const char* kind;
  Bytes data;
};

std::vector<Sample> Samples(std::size_t size) {
  std::mt19937 random(20240611);
  // A braced list is evaluated from left to right, so the draws happen in a fixed order. A new
  // kind placed before others changes their data.
  return {{"text", Text(size, random)},
          {"binary", Binary(size, random)},
          {"incompressible", Incompressible(size, random)},
          {"repetitive", Repetitive(size, random)}};
}

constexpr LiteralMode kModes[] = {LiteralMode::kBinary, LiteralMode::kAscii};
constexpr unsigned kDictionarySizes[] = {1024, 2048, 4096};

std::string Describe(const char* kind, LiteralMode mode, unsigned dictionary) {
  return std::string(kind) + (mode == LiteralMode::kAscii ? " ascii " : " binary ") +
         std::to_string(dictionary);
}

// Our decoder's whole expansion of `stream`, checked to be complete.
void ExpectExpandsTo(const Bytes& stream, const Bytes& data) {
  // The length is passed as 16 bits; a longer stream would wrap in the cast below. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_LE(stream.size(), 65535u);
  Bytes out(kBlockCapacity, 0);
  const Expansion result = ExpandBlock(stream.data(), out.data(),
                                       static_cast<std::uint16_t>(stream.size()), kBlockCapacity);
  ASSERT_FALSE(result.damaged);
  ASSERT_EQ(result.expanded, data.size());
  // Only reached when the expanded size equals the data's, so the comparison stays within the
  // block-sized buffer.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

Bytes Imploded(const Bytes& data, LiteralMode mode, unsigned dictionary, Effort effort) {
  // Implode appends, so an empty vector makes size() and the first bytes those of this stream
  // alone.
  Bytes stream;
  Implode(data, {mode, dictionary, effort}, stream);
  return stream;
}

// ---------------------------------------------------------------------------

TEST(ImplodeTest, WritesTheHeaderAndTheEndCode) {
  EXPECT_EQ(Imploded({}, LiteralMode::kBinary, 1024, Effort::kNormal),
            test::ReadVector("empty-bin-1024.imp"));
  const Bytes stream = Imploded({}, LiteralMode::kAscii, 4096, Effort::kBest);
  EXPECT_EQ(stream[0], 1);
  // The second header byte is the dictionary's size in bits above 64: 64 << 6 is 4096.
  EXPECT_EQ(stream[1], 6);
  ExpectExpandsTo(stream, {});
  // Appends behind what the caller's vector already holds.
  Bytes out{0xEE};
  Implode(Bytes{'x'}, {}, out);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[1], 0x00);
}

TEST(ImplodeTest, RoundTripsThroughBothDecoders) {
  for (const auto& [kind, data] : Samples(20000)) {
    for (const LiteralMode mode : kModes) {
      for (const unsigned dictionary : kDictionarySizes) {
        for (const Effort effort : {Effort::kNormal, Effort::kBest}) {
          SCOPED_TRACE(Describe(kind, mode, dictionary) +
                       (effort == Effort::kBest ? " best" : " normal"));
          const Bytes stream = Imploded(data, mode, dictionary, effort);
          ExpectExpandsTo(stream, data);
#ifdef QI_HAVE_STORMLIB
          Bytes theirs;
          ASSERT_TRUE(test::StormExplode(stream, theirs));
          EXPECT_EQ(theirs, data);
#endif
        }
      }
    }
  }
}

TEST(ImplodeTest, RoundTripsAFullBlockAndSingleBytes) {
  std::mt19937 random(7);
  // The small cases sit at the shortest match length, 2. After a first literal, two equal bytes
  // leave one byte, too few for a match; three leave two, which a match at distance 1 can cover.
  const Sample kCases[] = {{"full text block", Text(kBlockCapacity, random)},
                           {"full binary block", Binary(kBlockCapacity, random)},
                           {"one byte", {0x00}},
                           {"two equal bytes", {0xFF, 0xFF}},
                           {"three equal bytes", {'a', 'a', 'a'}}};
  for (const auto& [kind, data] : kCases) {
    for (const LiteralMode mode : kModes) {
      SCOPED_TRACE(Describe(kind, mode, 4096));
      const Bytes stream = Imploded(data, mode, 4096, Effort::kNormal);
      ExpectExpandsTo(stream, data);
#ifdef QI_HAVE_STORMLIB
      Bytes theirs;
      ASSERT_TRUE(test::StormExplode(stream, theirs));
      EXPECT_EQ(theirs, data);
#endif
    }
  }
}

// The best effort prices every match in reach, so it never loses to the
// normal one; choosing the literal coding never loses to either coding.
TEST(ImplodeTest, BestAndSmallerCodingAreNeverLarger) {
  for (const auto& [kind, data] : Samples(20000)) {
    for (const unsigned dictionary : kDictionarySizes) {
      SCOPED_TRACE(Describe(kind, LiteralMode::kBinary, dictionary));
      std::size_t smallest = SIZE_MAX;
      for (const LiteralMode mode : kModes) {
        const Bytes normal = Imploded(data, mode, dictionary, Effort::kNormal);
        const Bytes best = Imploded(data, mode, dictionary, Effort::kBest);
        EXPECT_LE(best.size(), normal.size());
        // Taken from the normal streams only, because ImplodeSmaller is called below without an
        // effort and so uses the default one.
        smallest = std::min(smallest, normal.size());
      }
      Bytes chosen;
      const LiteralMode mode = ImplodeSmaller(data, {LiteralMode::kBinary, dictionary}, chosen);
      EXPECT_EQ(chosen.size(), smallest);
      // The first header byte names the literal coding, so the returned mode must agree with the
      // stream that was kept.
      EXPECT_EQ(chosen[0], static_cast<std::uint8_t>(mode));
      ExpectExpandsTo(chosen, data);
    }
  }
}

#ifdef QI_HAVE_STORMLIB
// Streams of an independent encoder, for the decoder. (Random bytes take
// more room coded than plain, and a block's stream is at most 65535 bytes.)
TEST(ImplodeTest, DecodesStormLibStreams) {
  for (const auto& [kind, data] : Samples(40000)) {
    for (const LiteralMode mode : kModes) {
      for (const unsigned dictionary : kDictionarySizes) {
        SCOPED_TRACE(Describe(kind, mode, dictionary));
        const Bytes stream = test::StormImplode(data, static_cast<unsigned>(mode), dictionary);
        // Even a stream for no data has its header, so an empty result means that nothing was
        // encoded.
        ASSERT_FALSE(stream.empty());
        ExpectExpandsTo(stream, data);
      }
    }
  }
}
#endif

}  // namespace
}  // namespace qinstall
