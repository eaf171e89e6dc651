// Helpers for the system integration tests: drive letters on a temporary
// directory, and a headless console that keeps every screen it showed.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/headless_terminal.h"
#include "console/screen.h"
#include "files/file_system.h"
#include "tests/support/temp_dir.h"

namespace qinstall::test {

// Drive letters mapped onto subdirectories of one temporary directory ("A"
// onto <temp>/A and so on). No drive is current at start.
class TempDrives {
 public:
  explicit TempDrives(std::string_view letters = "AC");

  // The host path of `relative` ('/'-separated) on the drive `letter`.
  std::string Host(char letter, std::string_view relative = "") const;
  // A file layer over these drives.
  FileSystem Files() const;

 private:
  TempDir dir_;
  DriveMap drives_;
};

// Sets the DOS attribute bits of a host file through its permissions, as the
// host contract maps them (read-only, hidden, system, archive).
void SetHostAttributes(const std::string& path, std::uint8_t attributeBits);

struct TerminalStreams {
  std::istringstream keys;
  std::ostringstream snapshots;
};

// The headless back-end, keeping a copy of each screen presented, so that a
// window opened and closed within one call can still be looked at.
class RecordingTerminal : private TerminalStreams, public HeadlessTerminal {
 public:
  RecordingTerminal();
  void Present(const Screen& screen) override;

  // The rows of the last screen on which row `row` held `text` somewhere;
  // empty when none did.
  std::vector<std::string> LastScreenWith(int row, std::string_view text) const;

 private:
  std::vector<Screen> screens_;
};

}  // namespace qinstall::test
