/*
 * Keeps the boot drive as a little-endian word in the segment's bytes and turns it back into a
 * letter on reading.
 */
#include "system/info_segment.h"

#include <cstdlib>

namespace qinstall {

GlobalInfoSegment GlobalInfoSegment::FromEnvironment() {
  const char* named = std::getenv("QINSTALL_BOOT_DRIVE");
  char letter = named && *named ? named[0] : 'C';
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // Only the first character counts: "d:" gives D, while "1" falls back to C.
  if (letter < 'A' || letter > 'Z') letter = 'C';
  return WithBootDrive(letter);
}

GlobalInfoSegment GlobalInfoSegment::WithBootDrive(char letter) {
  GlobalInfoSegment segment;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // The caller must pass a letter: 'C' gives 3, stored as the bytes 3 and 0.
  const auto number = static_cast<std::uint16_t>(letter - 'A' + 1);
  segment.bytes_[kBootDriveOffset] = static_cast<std::uint8_t>(number & 0xFF);
  segment.bytes_[kBootDriveOffset + 1] = static_cast<std::uint8_t>(number >> 8);
  return segment;
}

std::uint16_t GlobalInfoSegment::BootDriveNumber() const {
  return static_cast<std::uint16_t>(bytes_[kBootDriveOffset] | bytes_[kBootDriveOffset + 1] << 8);
}

char GlobalInfoSegment::BootDriveLetter() const {
  return static_cast<char>((BootDriveNumber() & 0xFF) + 64);
}

}  // namespace qinstall
