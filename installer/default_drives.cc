/*
 * Finds host directories for A: and C: when the environment names no drive, and words the messages
 * about drives. The data directory is looked up first, and C: goes below it, so without one no
 * root is filled in. The resulting DefaultDrives carries either usable roots or an error, and the
 * message functions only build text for the caller to print.
 */
#include "installer/default_drives.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace qinstall {

namespace {

constexpr std::string_view kDrivePrefix = "QINSTALL_DRIVE_";

// The user's data directory: XDG_DATA_HOME when it is an absolute path (the
// XDG rule: a relative one is ignored), else ~/.local/share.
std::string DataHome(const char* xdgDataHome, const char* home) {
  if (xdgDataHome && xdgDataHome[0] == '/') return xdgDataHome;
  std::string homeDirectory = home && *home ? home : "";
  // An unset and an empty HOME both fall back to the user's password database entry.
  if (homeDirectory.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
      homeDirectory = entry->pw_dir;
    }
  }
  if (homeDirectory.empty()) return {};
  return homeDirectory + "/.local/share";
}

}  // namespace

bool AnyDriveVariable(const char* const* environment) {
  for (; environment && *environment; ++environment) {
    if (std::string_view(*environment).starts_with(kDrivePrefix)) return true;
  }
  return false;
}

DefaultDrives MakeDefaultDrives(const std::string& workingDirectory, const char* xdgDataHome,
                                const char* home, bool make) {
  DefaultDrives drives;
  const std::string dataHome = DataHome(xdgDataHome, home);
  if (dataHome.empty()) {
    drives.error =
        "no QINSTALL_DRIVE_* variable is set, and neither XDG_DATA_HOME nor HOME "
        "names a place for drive C:";
    return drives;
  }
  drives.a = workingDirectory;
  drives.c = dataHome + "/qinstall/C";
  std::error_code error;
  if (!make) {
    // The error_code overload does not throw, so a path that cannot be examined also counts as
    // missing.
    if (!std::filesystem::is_directory(drives.c, error)) drives.missing = drives.c;
    return drives;
  }
  std::filesystem::create_directories(drives.c, error);
  // An existing directory is no error here. On failure `a` and `c` stay filled in, so callers must
  // test `error` first.
  if (error || !std::filesystem::is_directory(drives.c, error)) {
    drives.error = "cannot make " + drives.c +
                   " for drive C:: " + (error ? error.message() : std::string("not a directory"));
  }
  return drives;
}

std::string DefaultDrivesLine(const DefaultDrives& drives) {
  return "qinstall: no QINSTALL_DRIVE_* variable is set: A: is the working directory " + drives.a +
         ", C: is " + drives.c;
}

std::vector<std::string> UnmappedDriveLines(FileSystem& files,
                                            const std::vector<std::string>& typedLines) {
  std::vector<std::string> lines;
  std::string reported;
  for (const std::string& typed : typedLines) {
    if (typed.size() < 2 || typed[1] != ':') continue;
    char letter = typed[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    // `reported` holds upper-case letters, so "b:\dist" followed by "B:\X" gives one line, for B.
    if (letter < 'A' || letter > 'Z' || reported.find(letter) != std::string::npos) continue;
    if (files.NamesMappedDrive(typed)) continue;
    reported += letter;
    lines.push_back(std::string("qinstall: drive ") + letter +
                    ": is not mapped; set QINSTALL_DRIVE_" + letter +
                    " to the host directory that holds it");
  }
  return lines;
}

}  // namespace qinstall
