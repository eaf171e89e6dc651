// The system's global information segment (DosGetInfoSeg). Of its fields
// the installer reads one: the boot drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qinstall {

// The boot drive number is a 16-bit word at byte offset 0x24 (A = 1).
class GlobalInfoSegment {
 public:
  static constexpr std::size_t kBootDriveOffset = 0x24;

  // The segment as DosGetInfoSeg gives it: the boot drive comes from
  // QINSTALL_BOOT_DRIVE (a letter), C when unset.
  static GlobalInfoSegment FromEnvironment();
  // A segment whose boot drive is `letter`.
  static GlobalInfoSegment WithBootDrive(char letter);

  std::uint16_t BootDriveNumber() const;
  // The boot drive letter: the low byte of the number plus 64.
  char BootDriveLetter() const;

 private:
  std::array<std::uint8_t, 0x30> bytes_{};
};

}  // namespace qinstall
