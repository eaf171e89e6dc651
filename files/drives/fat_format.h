// The on-disk form of a FAT12/FAT16 volume that the parts of FatVolume
// share: directory entries, their little-endian fields and names, and a
// directory as this run knows it. Internal to the volume's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/drives/fat_volume.h"

namespace qinstall::drives {

inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::uint32_t kMbrSectorBytes = 512;
inline constexpr std::uint32_t kMaxDirectorySlots = 65536;
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kLastLongPart = 0x40;
inline constexpr std::uint8_t kLowerBase = 0x08;
inline constexpr std::uint8_t kLowerExtension = 0x10;

inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void PutLe16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t value) {
  PutLe16(p, value);
  PutLe16(p + 2, value >> 16);
}

// "NAME.EXT" from the stored 11 characters, lower-cased where `flags` say.
std::string DisplayName(const ShortName& stored, std::uint8_t flags);

std::uint8_t LongNameChecksum(const std::uint8_t* shortName);

inline bool IsDotEntry(const std::uint8_t* raw) {
  return std::memcmp(raw, ".          ", 11) == 0 || std::memcmp(raw, "..         ", 11) == 0;
}

// One directory as this run knows it: where its slots lie, which are free,
// and its names for lookups (folded short and long names).
struct FatVolume::Directory {
  std::vector<std::uint32_t> clusters;  // empty for the root
  std::vector<std::uint64_t> sectors;
  std::uint32_t slots = 0;
  std::uint32_t end = 0;          // slots from here on have never been used
  std::set<std::uint32_t> holes;  // deleted slots before `end`
  std::unordered_map<std::string, std::uint32_t> names;
};

}  // namespace qinstall::drives
