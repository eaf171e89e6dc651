// The types the file system and its drives share: DOS attributes, a
// directory entry as a search reports it, how a file is opened, and what
// tells two files apart. Below both, so that neither includes the other.
#pragma once

#include <cstdint>

#include "base/fixed_string.h"

namespace qinstall {

// DOS attribute bits.
namespace attribute {
inline constexpr std::uint8_t kNormal = 0x00;
inline constexpr std::uint8_t kReadOnly = 0x01;
inline constexpr std::uint8_t kHidden = 0x02;
inline constexpr std::uint8_t kSystem = 0x04;
inline constexpr std::uint8_t kDirectory = 0x10;
inline constexpr std::uint8_t kArchive = 0x20;
// The bits a file's attribute can be set to, and that a copy carries.
inline constexpr std::uint8_t kSettable = kReadOnly | kHidden | kSystem | kArchive;
}  // namespace attribute

// A directory entry as a directory search reports it.
struct DirectoryEntry {
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;  // packed: hours << 11 | minutes << 5 | seconds / 2
  std::uint16_t date = 0;  // packed: (year - 1980) << 9 | month << 5 | day
  std::uint32_t size = 0;
  EntryName name;  // as the file system spells it
};

enum class Access { kRead, kReadWrite };

// What tells two names of one file apart from names of two files: the host's
// device and inode, or a disk image's own numbers within that image.
struct FileIdentity {
  const void* space = nullptr;  // the image, or null for the host
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace qinstall
