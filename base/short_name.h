// 8.3 names, as DOS and FAT keep them: a stem of 1 to 8 characters, then
// optionally a dot and an extension of up to 3, and no second dot. Which
// characters such a name may hold depends on who reads it, so each use has
// its set, named here.
#pragma once

#include <optional>
#include <string_view>

namespace qinstall {

// The characters of archive member names, as packers write them and the
// archive walk judges a header plausible by: letters of either case,
// digits, the signs !#$%&'()-@^_`{}~, and code page 437's letters and signs
// from 0x80 up.
bool IsArchiveNameCharacter(unsigned char c);
// The characters a FAT directory entry's name may hold: all from 0x20 up
// but the blank and "*+,/:;<=>?[\]|.
bool IsFatNameCharacter(unsigned char c);

// A name's two parts.
struct ShortNameForm {
  std::string_view stem;
  std::string_view extension;
  bool dot = false;  // a dot stood between them, the extension empty or not
};

// The parts of `name` when it has the 8.3 form ("README." is one: DOS reads
// it as "README"); nothing when it has not. Its characters are not judged
// here.
std::optional<ShortNameForm> SplitShortName(std::string_view name);

// Whether every character of `text` is one that `admits` admits.
bool AllAdmitted(std::string_view text, bool (*admits)(unsigned char));

}  // namespace qinstall
