// DOS attributes in a host file's permission bits, as Samba's map archive,
// map system and map hidden keep them: read-only is no write bit, archive
// the owner's execute bit, system the group's, hidden the others'.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qinstall {

// Whether any write bit is set: a file without one is read-only.
inline bool Writable(mode_t mode) { return (mode & 0222) != 0; }

// The attribute that a host entry's mode stands for; a directory is only a
// directory (its execute bits are its search permission).
std::uint8_t AttributeOfMode(mode_t mode);

// The mode of a regular file with its attribute set to `bits`. Clearing
// read-only gives write permission back where there is read permission, as
// the umask allows, and at least to the owner.
mode_t ModeWithAttribute(mode_t mode, std::uint8_t bits);

}  // namespace qinstall
