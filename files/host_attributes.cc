/*
 * Converts a host mode to DOS attribute bits and back, so that the settable bits survive the round
 * trip.
 */
#include "files/host_attributes.h"

#include <sys/stat.h>

#include "files/file_types.h"

namespace qinstall {
namespace {

mode_t CurrentUmask() {
  // The umask can only be read by setting it, so the second call restores it.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

std::uint8_t AttributeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return attribute::kDirectory;
  std::uint8_t bits = attribute::kNormal;
  if (!Writable(mode)) bits |= attribute::kReadOnly;
  if (mode & S_IXUSR) bits |= attribute::kArchive;
  if (mode & S_IXGRP) bits |= attribute::kSystem;
  if (mode & S_IXOTH) bits |= attribute::kHidden;
  return bits;
}

mode_t ModeWithAttribute(mode_t mode, std::uint8_t bits) {
  mode &= 0666;
  if (bits & attribute::kArchive) mode |= S_IXUSR;
  if (bits & attribute::kSystem) mode |= S_IXGRP;
  if (bits & attribute::kHidden) mode |= S_IXOTH;
  if (bits & attribute::kReadOnly) {
    mode &= ~mode_t{0222};
  } else if (!Writable(mode)) {
    // A read bit shifted right is its write bit: 0444 under umask 022 becomes 0644.
    mode |= ((mode & 0444) >> 1) & ~CurrentUmask();
    // With no read bits, or umask 0222, the file would otherwise stay read-only.
    if (!Writable(mode)) mode |= S_IWUSR;
  }
  return mode;
}

}  // namespace qinstall
