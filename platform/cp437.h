// Code page 437, the program's own character set, and its meeting with the
// host's UTF-8. A character that has no code page 437 form is refused where it
// enters, never turned into another character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qinstall {

// The Unicode code point of a code page 437 byte (the graphic forms of
// 0x01-0x1F and 0x7F, as the text screen shows them).
char32_t Cp437ToUnicode(std::uint8_t byte);
// The code page 437 byte of a code point, or nothing when it has none.
std::optional<std::uint8_t> UnicodeToCp437(char32_t codePoint);

// Code page 437 text as UTF-8 (every byte has a form).
std::string Cp437ToUtf8(std::string_view text);
// UTF-8 text as code page 437, or nothing when a character has no form or
// the UTF-8 is malformed.
std::optional<std::string> Utf8ToCp437(std::string_view text);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace qinstall
