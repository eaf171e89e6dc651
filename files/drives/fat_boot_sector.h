// The first sectors of a disk image: a partition table, and a FAT boot
// sector with the geometry it gives.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qinstall::drives {

// What a boot sector says about the volume behind it.
struct BootSector {
  bool usable = false;
  std::string what;  // when not usable: what was found
};

// The geometry of the volume whose boot sector is `s` (512 bytes), in an
// image that holds `available` bytes from it; what was found when it is
// none that can be used (exFAT, NTFS, HPFS, FAT32, a damaged or truncated
// one).
BootSector ReadBootSector(const std::uint8_t* s, std::uint64_t available,
                          std::uint32_t& bytesPerSector, std::uint32_t& sectorsPerCluster,
                          std::uint32_t& reserved, std::uint32_t& fats, std::uint32_t& rootEntries,
                          std::uint32_t& sectorsPerFat, std::uint32_t& total, std::uint8_t& media,
                          std::uint32_t& clusters);

struct Partition {
  std::uint8_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t sectors = 0;
};

// The master boot record's four primary partitions, when `s` (512 bytes)
// is one and lists any.
bool ReadPartitionTable(const std::uint8_t* s, std::array<Partition, 4>& table);

// Whether a partition type is one of FAT12's or FAT16's.
bool IsFatPartitionType(std::uint8_t type);

// A byte as "0x0E".
std::string Hex(unsigned value);

}  // namespace qinstall::drives
