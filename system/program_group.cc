#include "system/program_group.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/fixed_string.h"

namespace qinstall {
namespace {

constexpr std::uint8_t kPresentationManagerProgram = 3;
constexpr std::uint16_t kShowMaximized = 0x0808;
constexpr std::uint32_t kDesktopWindow = 1;

// A text as the profile receives it: a zero-terminated copy.
std::string TextCopy(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// The environment goes into a zero-filled area of 256 bytes; a longer text
// is cut so that the list still ends with two zero bytes.
std::string EnvironmentArea(std::string_view environment) {
  std::array<char, 256> area{};
  const std::size_t n = std::min(environment.size(), area.size() - 2);
  std::copy_n(environment.begin(), n, area.begin());
  return std::string(area.data());
}

}  // namespace

ProgramEntryPlan VelonixEntry(std::string_view targetPath) {
  return {"Velonix", JoinPath<FileSpec>(targetPath, "VELONIX.EXE"), std::string(targetPath)};
}

bool CreateProgramGroup(Profile& profile, std::string_view targetPath, bool terminalChosen) {
  // The entry is added with whatever handle came back: a profile that did
  // not take the group refuses it.
  const ProgramHandle group = profile.PrfCreateGroup(kUserProfile, kProgramGroupTitle, 0);
  if (!terminalChosen) return group != kNoProgramHandle;
  const ProgramEntryPlan entry = VelonixEntry(targetPath);
  return AddProgramEntry(profile, group, kPresentationManagerProgram, entry.title, entry.executable,
                         "", entry.startupDirectory, "", "") != kNoProgramHandle &&
         group != kNoProgramHandle;
}

ProgramHandle AddProgramEntry(Profile& profile, ProgramHandle group, std::uint8_t category,
                              std::string_view title, std::string_view executable,
                              std::string_view parameters, std::string_view startupDirectory,
                              std::string_view icon, std::string_view environment) {
  ProgramDetails details;
  details.length = 64;
  details.category = category;
  details.visibility = 0;
  details.title = TextCopy(title);
  details.executable = TextCopy(executable);
  details.parameters = TextCopy(parameters);
  details.startupDirectory = TextCopy(startupDirectory);
  details.icon = TextCopy(icon);
  details.environment = EnvironmentArea(environment);
  details.initialWindow.flags = kShowMaximized;
  details.initialWindow.window = kDesktopWindow;
  return profile.PrfAddProgram(kUserProfile, details, group);
}

}  // namespace qinstall
