// The desktop program group "Tavimo Remote" and its entry "Velonix".
#pragma once

#include <cstdint>
#include <string_view>

#include <string>

#include "base/fixed_string.h"
#include "system/profile.h"

namespace qinstall {

inline constexpr std::string_view kProgramGroupTitle = "Tavimo Remote";

// The Velonix entry's fields that depend on the target path.
struct ProgramEntryPlan {
  std::string_view title;
  FileSpec executable;
  std::string startupDirectory;
};
ProgramEntryPlan VelonixEntry(std::string_view targetPath);

// Creates the group, and the Velonix entry when the terminal product was
// chosen. Nothing is shown; false when the profile did not take them all
// (it could not be read or written).
bool CreateProgramGroup(Profile& profile, std::string_view targetPath, bool terminalChosen);

// Adds one program entry to a group; its handle, or kNoProgramHandle.
ProgramHandle AddProgramEntry(Profile& profile, ProgramHandle group, std::uint8_t category,
                              std::string_view title, std::string_view executable,
                              std::string_view parameters, std::string_view startupDirectory,
                              std::string_view icon, std::string_view environment);

}  // namespace qinstall
