// Fuzzes key handling and line input: any bytes as the keys of the headless
// back-end, read through the Console's line input and single keys, the
// yes/no prompt and the target path dialog; or, as the terminal back-end
// reads them, curses key codes. The first byte chooses what is asked, the
// second the line capacity. Besides memory safety it checks:
// - the back-end gives no key that no key is (never LF, never 127), and no
//   more keys than it had bytes;
// - a line holds what the keys typed (Enter ends, Backspace and Delete take
//   back, characters below 32 are ignored, at most min(capacity, 80) kept);
// - every snapshot is 25 rows and a form feed, and the cursor stays on the
//   screen;
// - the target path dialog returns a full path with a drive, and creates
//   directories only inside the drive's root;
// - a curses key becomes a key only as Enter 13, Backspace 8, Delete 127, a
//   control key, or a character with a code page 437 form; Ctrl-C (and only
//   it) interrupts.
#include <unistd.h>

// Only the key codes are wanted; none of curses' function-like macros.
#define NCURSES_NOMACROS
#include <ncursesw/curses.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "console/console.h"
#include "console/curses_terminal.h"
#include "console/headless_terminal.h"
#include "dialogs/dialog.h"
#include "dialogs/path_dialogs.h"
#include "files/file_system.h"
#include "fuzz/fuzz_support.h"

namespace {

using qinstall::fuzz::Check;
using qinstall::fuzz::ScratchDirectory;

namespace fs = std::filesystem;

// The headless back-end, keeping each key it gave.
class KeyLog : public qinstall::HeadlessTerminal {
 public:
  using HeadlessTerminal::HeadlessTerminal;

  qinstall::Outcome<std::uint8_t> ReadKey(const qinstall::Screen& screen) override {
    qinstall::Outcome<std::uint8_t> key = HeadlessTerminal::ReadKey(screen);
    if (key) {
      Check(*key != 10 && *key != 127);
      keys.push_back(*key);
      ++given;
    }
    Check(screen.cursorRow >= 0 && screen.cursorRow < screen.Rows());
    Check(screen.cursorColumn >= 0 && screen.cursorColumn < qinstall::Screen::kColumns);
    return key;
  }

  std::vector<std::uint8_t> keys;  // since the last clear
  std::size_t given = 0;           // in all
};

// What a line input makes of the keys it was given.
std::string TypedLine(const std::vector<std::uint8_t>& keys, std::size_t limit) {
  std::string text;
  for (const std::uint8_t key : keys) {
    if (key == 13) break;
    if (key == 8 || key == 127) {
      if (!text.empty()) text.pop_back();
    } else if (key >= 32 && text.size() < limit) {
      text += static_cast<char>(key);
    }
  }
  return text;
}

// Whole snapshots only: 25 rows, then a line holding a form feed.
void CheckSnapshots(std::string_view output) {
  while (!output.empty()) {
    for (int row = 0; row < 25; ++row) {
      const std::size_t end = output.find('\n');
      Check(end != std::string_view::npos);
      Check(output.substr(0, end).find('\f') == std::string_view::npos);
      output.remove_prefix(end + 1);
    }
    Check(output.starts_with("\f\n"));
    output.remove_prefix(2);
  }
}

void LinesAndKeys(qinstall::Console& console, KeyLog& terminal, std::size_t capacity) {
  console.Open({.left = 3, .top = 4, .right = 30, .bottom = 8, .framed = true});
  for (int round = 0;; ++round) {
    terminal.keys.clear();
    if (round % 3 == 2) {
      const qinstall::Outcome<std::uint8_t> key = console.ReadKey();
      if (!key) return;
      continue;
    }
    const qinstall::Outcome<std::string> line = console.ReadLine(capacity);
    if (!line) return;
    Check(terminal.keys.back() == 13);
    Check(*line == TypedLine(terminal.keys, std::min<std::size_t>(capacity, 80)));
  }
}

void TargetPath(qinstall::Console& console) {
  static const ScratchDirectory sandbox("console");
  const fs::path root = sandbox.Path();
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  fs::create_directories(root / "C");
  fs::create_directories(root / "here");
  qinstall::DriveMap drives;
  drives.Map('C', (root / "C").string());
  qinstall::FileSystem files(drives, (root / "here").string());

  const qinstall::Outcome<qinstall::TypedPath> target = qinstall::AskTargetPath(console, files);
  for (const auto& entry : fs::directory_iterator(root)) {
    Check(entry.path().filename() == "C" || entry.path().filename() == "here");
  }
  Check(fs::is_empty(root / "here"));
  if (!target) return;
  const std::string_view path = target->View();
  Check(path.size() >= 2 && path[1] == ':');
  Check(files.Exists(path));
}

}  // namespace

// Five bytes a key: whether it is a function key, then its code.
void CursesKeys(const std::uint8_t* data, std::size_t size) {
  using Action = qinstall::CursesKey::Action;
  for (std::size_t at = 0; at + 5 <= size; at += 5) {
    const bool functionKey = data[at] & 1;
    wint_t code = 0;
    for (int i = 1; i <= 4; ++i) code = (code << 8) | data[at + i];
    if (!functionKey) code %= 0x110000;
    const qinstall::CursesKey key =
        qinstall::TranslateCursesKey(functionKey ? KEY_CODE_YES : OK, code);
    Check((key.action == Action::kInterrupt) == (!functionKey && code == 3));
    if (key.action != Action::kKey) continue;
    if (functionKey) {
      Check(key.key == 13 || key.key == 8 || key.key == 127);
    } else if (code == '\r' || code == '\n') {
      Check(key.key == 13);
    } else if (code < 32 || code == 127) {
      Check(key.key == code);
    } else {
      Check(key.key >= 32 && key.key != 127);
      Check(qinstall::Cp437ToUnicode(key.key) == static_cast<char32_t>(code));
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] % 4 == 3) {
    CursesKeys(data + 1, size - 1);
    return 0;
  }
  const std::uint8_t mode = data[0] % 4;
  const std::size_t capacity = data[1];
  std::istringstream keys(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  std::ostringstream snapshots;
  KeyLog terminal(keys, snapshots);
  qinstall::Console console(terminal);

  if (mode == 0) {
    LinesAndKeys(console, terminal, capacity);
  } else if (mode == 1) {
    while (qinstall::AskYesNo(console)) {
    }
  } else {
    TargetPath(console);
  }
  console.Finish();

  Check(terminal.given <= size - 2);
  CheckSnapshots(snapshots.str());
  return 0;
}
