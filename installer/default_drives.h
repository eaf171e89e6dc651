// Drives for a first run without set-up: with no QINSTALL_DRIVE_* variable,
// A: is the working directory (the unpacked distribution) and C: a system
// tree in the user's data directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_system.h"

namespace qinstall {

struct DefaultDrives {
  std::string a;        // host root of A:
  std::string c;        // host root of C:, created when missing
  std::string missing;  // C:'s root when it was missing and not made
  std::string error;    // set when C: cannot be made; nothing is mapped then
};

// Whether the environment names any drive (QINSTALL_DRIVE_*, set or empty).
bool AnyDriveVariable(const char* const* environment);

// The default drives: A: at `workingDirectory`, C: at
// ${XDG_DATA_HOME:-$HOME/.local/share}/qinstall/C, which is created here
// when `make` is set (else only named in `missing`). `xdgDataHome` and
// `home` are those variables (null when unset).
DefaultDrives MakeDefaultDrives(const std::string& workingDirectory, const char* xdgDataHome,
                                const char* home, bool make = true);

// The line for standard error that says where the drives are.
std::string DefaultDrivesLine(const DefaultDrives& drives);

// For each typed line that names a drive that is not mapped ("B:\DIST"), a
// line naming the variable that would map it; each drive once.
std::vector<std::string> UnmappedDriveLines(FileSystem& files,
                                            const std::vector<std::string>& typedLines);

}  // namespace qinstall
