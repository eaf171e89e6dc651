// The user profile's program groups (PrfCreateGroup, PrfAddProgram), kept in
// a human-readable text file: OS2\PROGRAMS.INI on the boot drive, or the host
// file named by QINSTALL_PROFILE. Everything else in the file is kept as it
// was; the file is replaced whole through the file layer, keeping its
// permission bits, and a profile kept as a symbolic link stays one. A group
// title that exists is reused, and an entry with the same title in the same
// group is replaced, so a second run leaves one group and one entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/file_system.h"

namespace qinstall {

using ProgramHandle = std::uint32_t;
inline constexpr ProgramHandle kNoProgramHandle = 0;
inline constexpr long kUserProfile = -1;  // HINI_USERPROFILE

// The initial window position of a program entry.
struct WindowPosition {
  std::uint16_t flags = 0;
  std::int16_t cy = 0, cx = 0, y = 0, x = 0;
  std::uint32_t behind = 0;
  std::uint32_t window = 0;
};

// The program details record (PROGDETAILS): every field is kept in the profile.
struct ProgramDetails {
  std::uint32_t length = 64;
  std::uint8_t category = 0;
  std::uint16_t visibility = 0;
  std::string title;
  std::string executable;
  std::string parameters;
  std::string startupDirectory;
  std::string icon;
  std::string environment;  // the 256-byte zero-filled area, up to its first NUL
  WindowPosition initialWindow;
};

class Profile {
 public:
  // The profile at a host path (QINSTALL_PROFILE, or OS2\PROGRAMS.INI on a
  // boot drive that is a host directory), read and replaced through the file
  // layer as a name given from outside.
  Profile(FileSystem& files, HostName hostPath);
  // The profile at `name` (like "C:\OS2\PROGRAMS.INI") on a drive the host
  // reaches by no path, a disk image.
  Profile(FileSystem& files, std::string name);

  // Creates the group `title` (or finds it) and returns its handle, or
  // kNoProgramHandle when the profile cannot be read or written.
  ProgramHandle PrfCreateGroup(long profile, std::string_view title, std::uint8_t visibility);
  // Adds (or replaces) an entry in a group; its handle, or kNoProgramHandle.
  ProgramHandle PrfAddProgram(long profile, const ProgramDetails& details, ProgramHandle group);

  // The profile's host path ("" for one on a disk image).
  const std::string& HostPath() const { return hostPath_.path; }
  // The profile's name on a disk image ("" for a host file).
  const std::string& Name() const { return name_; }

 private:
  // Runs `action` with the profile's name, whichever kind it is.
  template <typename Action>
  auto WithName(Action action) const {
    return name_.empty() ? action(hostPath_) : action(std::string_view(name_));
  }

  FileSystem& files_;
  HostName hostPath_;
  std::string name_;
};

}  // namespace qinstall
