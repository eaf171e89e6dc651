/*
 * Translates between code page 437 bytes, Unicode code points and UTF-8. Two constant tables turn
 * bytes into code points; a third, built from them and sorted at compile time, serves the way
 * back. The whole-text conversions walk their input through the single-character functions.
 * DecodeUtf8 moves the caller's position only on success, so each caller decides what malformed
 * input means: Utf8ToCp437 gives up the whole text, while ShownText puts a sign in its place and
 * steps on.
 */
#include "base/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qinstall {
namespace {

// The graphic forms of 0x00-0x1F: what the text screen shows for them.
constexpr std::array<char32_t, 32> kLow = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

constexpr char32_t kHouse = 0x2302;  // 0x7F

constexpr std::array<char32_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Every code point outside ASCII that has a byte, sorted for a binary search:
// the 128 upper characters, the 31 graphic forms of 0x01-0x1F and the house.
using Pair = std::pair<char32_t, std::uint8_t>;
constexpr std::size_t kReverseSize = 128 + 31 + 1;

// The entries must fill the table exactly: a spare slot would stay {0, 0} and sort to the front,
// and a slot too few would fail to compile, as a write past the end is no constant expression.
constexpr std::array<Pair, kReverseSize> BuildReverse() {
  std::array<Pair, kReverseSize> table{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    table[n++] = {kHigh[i], static_cast<std::uint8_t>(0x80 + i)};
  }
  // Starts at 1 because kLow[0] is U+0000 itself, which UnicodeToCp437 answers as ASCII before it
  // searches.
  for (std::size_t i = 1; i < 32; ++i) table[n++] = {kLow[i], static_cast<std::uint8_t>(i)};
  table[n++] = {kHouse, 0x7F};
  std::sort(table.begin(), table.end());
  return table;
}

constexpr std::array<Pair, kReverseSize> kReverse = BuildReverse();

}  // namespace

std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could begin only overlong forms of ASCII, and 0xF5 up only values past U+10FFFF,
  // so they fall through to 0 like the continuation bytes 0x80-0xBF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& position) {
  // The caller must keep `position` below the text's size: this byte is read before any check.
  const auto lead = static_cast<unsigned char>(text[position]);
  const std::size_t length = Utf8SequenceLength(lead);
  if (length == 0 || position + length > text.size()) return std::nullopt;
  if (length == 1) {
    ++position;
    return lead;
  }
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[position + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length: the smallest code point that needs so many bytes. E0 80 80 has a valid lead
  // but decodes to 0, below 0x800, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF) return std::nullopt;
  if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
  position += length;
  return code;
}

char32_t Cp437ToUnicode(std::uint8_t byte) {
  if (byte < 0x20) return kLow[byte];
  if (byte == 0x7F) return kHouse;
  if (byte < 0x80) return byte;
  return kHigh[byte - 0x80];
}

// ASCII, control characters included, stands for itself; the graphic forms
// of the control characters map back to them as well.
std::optional<std::uint8_t> UnicodeToCp437(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<std::uint8_t>(codePoint);
  // Pairs compare by code point first, and 0 is the lowest byte, so the search stops on the code
  // point's own entry if it has one, otherwise on the next larger one or the end.
  const auto it = std::lower_bound(kReverse.begin(), kReverse.end(), Pair{codePoint, 0});
  if (it == kReverse.end() || it->first != codePoint) return std::nullopt;
  return it->second;
}

// Checks nothing, so the code point must already be valid. U+2502 takes the three-byte branch and
// becomes E2 94 82.
void AppendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string Cp437ToUtf8(std::string_view text) {
  // Most names are printable ASCII, which both code sets share.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (const char c : text) AppendUtf8(out, Cp437ToUnicode(static_cast<std::uint8_t>(c)));
  return out;
}

std::string ShownText(std::string_view utf8) {
  // Bytes from 0x80 up fail this test whether `char` is signed (they are negative) or unsigned
  // (they exceed 0x7E).
  const auto plain = [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n'; };
  if (std::all_of(utf8.begin(), utf8.end(), plain)) return std::string(utf8);
  constexpr char32_t kNulSign = 0x2400, kReplacement = 0xFFFD;
  std::string out;
  out.reserve(utf8.size() + 8);
  std::size_t position = 0;
  while (position < utf8.size()) {
    if (utf8[position] == '\n') {  // a line's own end, not a name's
      out += '\n';
      ++position;
      continue;
    }
    const std::optional<char32_t> code = DecodeUtf8(utf8, position);
    if (!code) {
      AppendUtf8(out, kReplacement);
      // The failed decode left `position` in place, so without this step the loop would never end.
      // A sequence cut short after E2 94 gives two signs, one for each byte.
      ++position;
    } else if (*code == 0) {
      // Needs its own case, as the table would give U+0000 back and put a real NUL in the output.
      AppendUtf8(out, kNulSign);
    } else if (*code < 0x20 || *code == 0x7F) {
      // Tab and carriage return come here too; an escape, 0x1B, becomes U+2190.
      AppendUtf8(out, Cp437ToUnicode(static_cast<std::uint8_t>(*code)));
    } else if (*code >= 0x80 && *code < 0xA0) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, *code);
    }
  }
  return out;
}

std::optional<std::string> Utf8ToCp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::optional<char32_t> code = DecodeUtf8(text, position);
    if (!code) return std::nullopt;
    // Not one-to-one: U+0007 and U+2022 both give byte 0x07.
    const std::optional<std::uint8_t> byte = UnicodeToCp437(*code);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
  }
  return out;
}

}  // namespace qinstall
