/*
 * Gives tests DOS drives on temporary directories, host permissions that stand for DOS attributes,
 * and a terminal whose past screens can be searched.
 */
#include "tests/support/system_fixture.h"

#include <sys/stat.h>

#include <stdexcept>

namespace qinstall::test {

TempDrives::TempDrives(std::string_view letters) {
  for (char letter : letters) {
    const std::string root = dir_ / std::string(1, letter);
    MakeHostDirectory(root);
    drives_.Map(letter, root);
  }
}

std::string TempDrives::Host(char letter, std::string_view relative) const {
  std::string path = dir_ / std::string(1, letter);
  // Without `relative` the drive's root comes back with no trailing slash.
  if (!relative.empty()) path += "/" + std::string(relative);
  return path;
}

FileSystem TempDrives::Files() const { return FileSystem(drives_, dir_.Path()); }

void SetHostAttributes(const std::string& path, std::uint8_t attributeBits) {
  // Read-only takes away the write bits; the other attributes use execute bits: owner for archive,
  // group for system, others for hidden. Read-only plus hidden gives 0444 | 0001 = 0445.
  mode_t mode = (attributeBits & attribute::kReadOnly) ? 0444 : 0644;
  if (attributeBits & attribute::kArchive) mode |= 0100;
  if (attributeBits & attribute::kSystem) mode |= 0010;
  if (attributeBits & attribute::kHidden) mode |= 0001;
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

RecordingTerminal::RecordingTerminal() : HeadlessTerminal(keys, snapshots) {}

void RecordingTerminal::Present(const Screen& screen) {
  screens_.push_back(screen);
  HeadlessTerminal::Present(screen);
}

std::vector<std::string> RecordingTerminal::LastScreenWith(int row, std::string_view text) const {
  // Searches from the newest screen back, so text shown several times yields its latest screen.
  for (auto it = screens_.rbegin(); it != screens_.rend(); ++it) {
    if (it->RowText(row).find(text) == std::string::npos) continue;
    std::vector<std::string> rows;
    for (int r = 0; r < it->Rows(); ++r) rows.push_back(it->RowText(r));
    return rows;
  }
  return {};
}

}  // namespace qinstall::test
