// Fixed-capacity text, the way the installer's records hold it.
//
// A text shorter than its capacity ends with a NUL; a text that fills the
// capacity has no terminator. Copying, appending and concatenating stop at the
// capacity without a report: that silent cut is behaviour the program relies
// on (a 65-character path gets no separator appended), so it lives here, once.
//
// Characters are code page 437 bytes held in `char`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qinstall {

template <std::size_t N>
class FixedString {
  static_assert(N > 0, "a fixed string holds at least one character");

 public:
  static constexpr std::size_t kCapacity = N;

  constexpr FixedString() = default;
  FixedString(std::string_view text) { Assign(text); }  // NOLINT: cuts like the original copy

  // Replaces the text with `text`, cut at the capacity.
  FixedString& Assign(std::string_view text) {
    chars_.fill('\0');
    // An empty view may carry a null pointer, which memcpy must not see.
    if (const std::size_t n = std::min(text.size(), N)) std::memcpy(chars_.data(), text.data(), n);
    return *this;
  }

  // Appends `text`; whatever does not fit is dropped.
  FixedString& Append(std::string_view text) {
    const std::size_t length = Length();
    if (const std::size_t n = std::min(text.size(), N - length)) {
      std::memcpy(chars_.data() + length, text.data(), n);
    }
    return *this;
  }
  FixedString& Append(char c) { return Append(std::string_view(&c, 1)); }

  FixedString& operator=(std::string_view text) { return Assign(text); }
  FixedString& operator+=(std::string_view text) { return Append(text); }
  FixedString& operator+=(char c) { return Append(c); }

  // The text: up to the first NUL, or all N characters when there is none.
  std::string_view View() const {
    const void* nul = std::memchr(chars_.data(), '\0', N);
    const std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars_.data()) : N;
    return std::string_view(chars_.data(), length);
  }
  operator std::string_view() const { return View(); }  // NOLINT
  std::string String() const { return std::string(View()); }

  std::size_t Length() const { return View().size(); }
  bool Empty() const { return chars_[0] == '\0'; }
  bool Full() const { return Length() == N; }
  // The last character, or NUL for an empty text.
  char Back() const {
    const std::size_t length = Length();
    return length ? chars_[length - 1] : '\0';
  }

  // Removes the last character (nothing happens to an empty text).
  void DropBack() {
    const std::size_t length = Length();
    if (length) chars_[length - 1] = '\0';
  }

  // Upper-cases the letters a to z in place; every other character stays.
  void UpperCase() {
    for (char& c : chars_) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }

  // Raw storage, as the record holds it (for tests of the terminator rule).
  const std::array<char, N>& Storage() const { return chars_; }

  friend bool operator==(const FixedString& a, std::string_view b) { return a.View() == b; }

 private:
  std::array<char, N> chars_{};
};

// The fixed-size texts that recur in the installer's records.
//
// A path as a person types it into the path dialogs and as the install
// state keeps it: 65 characters, with no terminator when full, so that a
// 65-character path gets no separator appended.
using TypedPath = FixedString<65>;
// A file's full name (drive, directory and name), as the records build it
// from a typed path and a name: 256 characters.
using FileSpec = FixedString<256>;
// A directory entry's name as a directory search reports it: 8.3 and the
// terminator.
using EntryName = FixedString<13>;

// Concatenation into a fixed capacity: `a` then `b`, cut at N.
template <std::size_t N>
FixedString<N> Concat(std::string_view a, std::string_view b) {
  FixedString<N> result(a);
  result.Append(b);
  return result;
}
// The same into one of the named texts: Concat<FileSpec>(a, b).
template <typename Text>
Text Concat(std::string_view a, std::string_view b) {
  return Concat<Text::kCapacity>(a, b);
}

// Joins a directory and a file name: the name goes straight after a directory
// that ends in '\' or ':', otherwise with one '\' between them. Cut at N.
template <std::size_t N>
FixedString<N> JoinPath(std::string_view directory, std::string_view name) {
  FixedString<N> result(directory);
  const char last = directory.empty() ? '\0' : directory.back();
  if (last != '\\' && last != ':') result.Append('\\');
  result.Append(name);
  return result;
}
// The same into one of the named texts: JoinPath<FileSpec>(directory, name).
template <typename Text>
Text JoinPath(std::string_view directory, std::string_view name) {
  return JoinPath<Text::kCapacity>(directory, name);
}

// Upper-cases the letters a to z; every other character stays as it is.
std::string UpperCased(std::string_view text);

// Item `index` (from 0) of a list separated by `separator` (a blank unless
// given). Leading separators and runs of them separate like one, so no item is
// empty; an index past the last item gives the empty text.
std::string_view ListItem(std::string_view list, std::size_t index, char separator = ' ');

// Whole-text match of `pattern` against `text`: '?' stands for exactly one
// character, '*' for any run of characters, none included. Case-sensitive:
// callers that want case-blind matching upper-case both sides first.
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace qinstall
