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

// Text as a terminal or a log may show it without obeying it: UTF-8 as it
// is, but each control character as a visible sign (those below 0x20 and
// DEL as their code page 437 graphic forms, as the text screen shows them;
// NUL as U+2400) and each C1 control (U+0080-U+009F) and byte that is no
// UTF-8 as U+FFFD. Every name and message the programs print passes through
// it, so that a file name holding an escape sequence never drives the
// person's terminal.
std::string ShownText(std::string_view utf8);

// The number of bytes of the UTF-8 sequence that `lead` begins, 0 for a
// byte that begins none.
std::size_t Utf8SequenceLength(unsigned char lead);

// Decodes the code point at `text[position]`, advancing `position` past it;
// nothing, and `position` as it was, for a byte that starts no well-formed
// sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& position);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace qinstall
