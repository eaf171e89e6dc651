/*
 * Pins the conversions between code page 437 bytes, Unicode code points and UTF-8, in both
 * directions. A table fixes chosen pairs, then a walk over all 256 byte values shows that the
 * mapping loses nothing. The rest covers whole texts, refused input and the encoder that appends
 * one code point at a time.
 */
#include "base/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qinstall {
namespace {

TEST(Cp437, MapsBytesToTheirStandardCharacters) {
  struct Case {
    std::uint8_t byte;
    char32_t codePoint;
  };
  const Case cases[] = {
      {0x00, 0x0000}, {0x01, 0x263A}, {0x02, 0x263B}, {0x0A, 0x25D9}, {0x10, 0x25BA},
      {0x1A, 0x2192}, {0x1F, 0x25BC}, {0x20, 0x0020}, {'A', 'A'},     {0x7E, '~'},
      {0x7F, 0x2302}, {0x80, 0x00C7}, {0x81, 0x00FC}, {0x90, 0x00C9}, {0x9B, 0x00A2},
      {0x9E, 0x20A7}, {0xA9, 0x2310}, {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC4, 0x2500},
      {0xC9, 0x2554}, {0xCD, 0x2550}, {0xDA, 0x250C}, {0xDB, 0x2588}, {0xE1, 0x00DF},
      {0xE6, 0x00B5}, {0xF9, 0x2219}, {0xFA, 0x00B7}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
  };
  for (const Case& c : cases) {
    // The braces turn the byte into an int, so a failure prints its number and not a raw
    // character.
    EXPECT_EQ(Cp437ToUnicode(c.byte), c.codePoint) << int{c.byte};
    EXPECT_EQ(UnicodeToCp437(c.codePoint), c.byte) << int{c.byte};
  }
}

TEST(Cp437, EveryByteHasItsOwnCharacterAndComesBack) {
  std::set<char32_t> seen;
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t codePoint = Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    // The insert fails on a character already seen; two bytes sharing one could not both come
    // back.
    EXPECT_TRUE(seen.insert(codePoint).second) << byte;
    EXPECT_EQ(UnicodeToCp437(codePoint), byte);
    all += static_cast<char>(byte);
  }
  // The text starts with byte 0, so both conversions must go by length and not stop at a
  // terminator.
  EXPECT_EQ(Utf8ToCp437(Cp437ToUtf8(all)), all);
}

TEST(Cp437, ConvertsToAndFromUtf8) {
  EXPECT_EQ(Cp437ToUtf8("\xC9\xCD\xBB Caf\x82"), "\u2554\u2550\u2557 Caf\u00E9");
  EXPECT_EQ(Utf8ToCp437("\u2554\u2550\u2557 Caf\u00E9"), "\xC9\xCD\xBB Caf\x82");
  // Control characters typed or found as such stand for themselves.
  EXPECT_EQ(Utf8ToCp437("a\tb\r\n"), "a\tb\r\n");
  EXPECT_EQ(Utf8ToCp437(""), "");
}

TEST(Cp437, RefusesCharactersWithoutAFormAndMalformedUtf8) {
  const char* refused[] = {
      "\u20AC",            // the euro sign has no code page 437 form
      "\U0001F600",        // nor has an emoji
      "abc\xC3",           // a sequence cut short
      "\x80",              // a continuation byte without a lead
      "\xC0\x80",          // an overlong NUL
      "\xE0\x80\xAF",      // an overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xFF",
  };
  // One bad sequence refuses the whole text: the valid "abc" before a cut-off sequence is not
  // returned.
  for (const char* text : refused) EXPECT_EQ(Utf8ToCp437(text), std::nullopt) << text;
  EXPECT_EQ(UnicodeToCp437(0x20AC), std::nullopt);
}

// The four code points take one, two, three and four bytes; the last has no code page 437 form but
// is still encoded.
TEST(Cp437, AppendsUtf8OfEveryLength) {
  std::string out;
  for (const char32_t codePoint :
       {char32_t{0x41}, char32_t{0xE9}, char32_t{0x2554}, char32_t{0x1F600}}) {
    AppendUtf8(out, codePoint);
  }
  EXPECT_EQ(out, "A\u00E9\u2554\U0001F600");
}

}  // namespace
}  // namespace qinstall
