// Fuzzes the profile layer with any bytes as the profile file, through the
// calls the installer makes: the group "Tavimo Remote" and its entry
// "Velonix". Besides memory safety it checks:
// - the entry is written, and its program file stands on a line of its
//   own, whatever the target path holds;
// - every line of the old file that is not a field of a program entry is
//   still there, in its order;
// - a second run leaves the file exactly as the first one did;
// - no scratch file is left beside the profile.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "fuzz/fuzz_support.h"
#include "system/profile.h"
#include "system/program_group.h"

namespace {

using qinstall::fuzz::Check;
using qinstall::fuzz::ReadHost;
using qinstall::fuzz::ScratchDirectory;

namespace fs = std::filesystem;

// Lines without their LF and the CR of a CR LF.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// A "Key=Value" line whose key is a field of a program entry: the layer
// rewrites those when it replaces an entry.
bool IsProgramField(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view key = line.substr(0, equals);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  static constexpr std::string_view kFields[] = {
      "Group",        "Title",      "Length",           "Category", "Visibility",
      "Executable",   "Parameters", "StartupDirectory", "Icon",     "Environment",
      "WindowFlags",  "WindowCy",   "WindowCx",         "WindowY",  "WindowX",
      "WindowBehind", "Window"};
  for (const std::string_view field : kFields) {
    if (key == field) return true;
  }
  return false;
}

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const std::string& line : whole) {
    if (at < part.size() && part[at] == line) ++at;
  }
  return at == part.size();
}

bool HasLine(const std::vector<std::string>& lines, std::string_view wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDirectory directory("profile");
  const fs::path root = directory.Path();
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());

  // The first line (up to 65 bytes) is the target path, the rest the profile.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\n'), input.size());
  const qinstall::TypedPath target(input.substr(0, split));
  const std::string_view original = input.substr(std::min(split + 1, input.size()));
  const fs::path file = root / "PROGRAMS.INI";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(original.data(), static_cast<std::streamsize>(original.size()));
  }

  qinstall::FileSystem files(qinstall::DriveMap(), root.string());
  qinstall::Profile profile(files, qinstall::HostName{file.string()});
  qinstall::CreateProgramGroup(profile, target, true);
  const std::string first = ReadHost(file);
  const std::vector<std::string> lines = Lines(first);

  std::vector<std::string> kept;
  for (const std::string& line : Lines(original)) {
    if (!IsProgramField(line)) kept.push_back(line);
  }
  Check(IsSubsequence(kept, lines));
  // A profile that has used the highest handle takes no new group or entry.
  if (original.find("999999999") == std::string_view::npos) {
    Check(HasLine(lines, "Title=Velonix"));
    const std::string executable = qinstall::Cp437ToUtf8(
        qinstall::JoinPath<qinstall::FileSpec>(target.View(), "VELONIX.EXE").View());
    Check(HasLine(lines, "Executable=" + executable.substr(0, executable.find('\0'))));
  }

  qinstall::CreateProgramGroup(profile, target, true);
  Check(ReadHost(file) == first);
  for (const auto& entry : fs::directory_iterator(root)) {
    Check(entry.path().filename() == "PROGRAMS.INI");
  }
  return 0;
}
