/*
 * Judges raw sector bytes and works out a FAT volume's geometry from them. ReadBootSector first
 * rules out other file systems, then checks the fields, then derives the cluster count and tests
 * the FAT and the image size against it; each step relies on the earlier ones. Its output
 * arguments are filled along the way, so they count only when `usable` is true.
 */
#include "files/drives/fat_boot_sector.h"

#include <algorithm>
#include <cstring>

#include "files/drives/fat_format.h"

namespace qinstall::drives {
namespace {

// 8 & 7 is 0, but 6 & 5 is 4. Zero needs its own test, as it would pass the second one.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// Only the low eight bits are shown: 0x10E would give "0x0E".
std::string Hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

BootSector ReadBootSector(const std::uint8_t* s, std::uint64_t available,
                          std::uint32_t& bytesPerSector, std::uint32_t& sectorsPerCluster,
                          std::uint32_t& reserved, std::uint32_t& fats, std::uint32_t& rootEntries,
                          std::uint32_t& sectorsPerFat, std::uint32_t& total, std::uint8_t& media,
                          std::uint32_t& clusters) {
  if (std::all_of(s, s + kMbrSectorBytes, [](std::uint8_t b) { return b == 0; })) {
    return {false, "a zeroed boot sector"};
  }
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return {false, "an exFAT volume"};
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return {false, "an NTFS volume"};
  if (std::memcmp(s + 54, "HPFS    ", 8) == 0) return {false, "an HPFS volume"};
  bytesPerSector = Le16(s + 11);
  sectorsPerCluster = s[13];
  reserved = Le16(s + 14);
  fats = s[16];
  rootEntries = Le16(s + 17);
  // A zero in the 16-bit count means that the 32-bit field holds the total.
  total = Le16(s + 19) ? Le16(s + 19) : Le32(s + 32);
  media = s[21];
  sectorsPerFat = Le16(s + 22);
  // Comes before the general check, which would call the zero root entries and FAT size damage.
  if (rootEntries == 0 && sectorsPerFat == 0 && Le32(s + 36) != 0) {
    return {false, "a FAT32 volume"};
  }
  // Also guards the divisions below, since neither size can be zero after it.
  const bool sane = (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 ||
                     bytesPerSector == 4096) &&
                    IsPowerOfTwo(sectorsPerCluster) && reserved >= 1 && fats >= 1 && fats <= 2 &&
                    rootEntries > 0 && sectorsPerFat > 0 && total > 0 &&
                    (media == 0xF0 || media >= 0xF8);
  if (!sane) return {false, "no FAT boot sector (or a damaged one)"};
  // Rounded up to whole sectors. On a 1.44 MB floppy, 224 entries of 32 bytes take 14 sectors, so
  // data starts at 1 + 2 * 9 + 14 = 33, and 2880 - 33 leaves 2847 clusters of one sector.
  const std::uint64_t rootSectors =
      (static_cast<std::uint64_t>(rootEntries) * kEntryBytes + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataStart =
      reserved + static_cast<std::uint64_t>(fats) * sectorsPerFat + rootSectors;
  if (dataStart >= total) return {false, "a damaged boot sector (no room for data)"};
  clusters = static_cast<std::uint32_t>((total - dataStart) / sectorsPerCluster);
  if (clusters >= 65525) return {false, "a FAT32 volume"};
  if (clusters == 0) return {false, "a damaged boot sector (no clusters)"};
  // Below 4085 clusters an entry takes 12 bits, otherwise 16; two reserved entries come before the
  // first cluster's. The floppy's 2847 clusters need 4274 bytes, and its 9 FAT sectors hold 4608.
  const std::uint64_t fatBytesNeeded = clusters < 4085
                                           ? ((clusters + 2) * 3 + 1) / 2
                                           : (static_cast<std::uint64_t>(clusters) + 2) * 2;
  if (static_cast<std::uint64_t>(sectorsPerFat) * bytesPerSector < fatBytesNeeded) {
    return {false, "a damaged boot sector (the FAT is too small for its clusters)"};
  }
  const std::uint64_t needed = static_cast<std::uint64_t>(total) * bytesPerSector;
  if (needed > available) {
    return {false, "a truncated image (the volume needs " + std::to_string(needed) +
                       " bytes, the image holds " + std::to_string(available) + ")"};
  }
  return {true, ""};
}

bool ReadPartitionTable(const std::uint8_t* s, std::array<Partition, 4>& table) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  bool any = false;
  for (std::size_t i = 0; i < 4; ++i) {
    // The four 16-byte entries start at byte 446. A FAT boot sector can end in the same 55 AA, so
    // a first byte other than 0x00 or 0x80 rejects the sector. `table` may be partly filled by
    // then.
    const std::uint8_t* p = s + 446 + 16 * i;
    if (p[0] != 0x00 && p[0] != 0x80) return false;
    table[i] = {p[4], Le32(p + 8), Le32(p + 12)};
    any = any || table[i].type != 0;
  }
  return any;
}

bool IsFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

}  // namespace qinstall::drives
