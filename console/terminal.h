// The host end of the text console: where the screen is shown and keys come
// from. Two back-ends: the terminal (ncurses) and headless (standard input
// and output).
#pragma once

#include <cstdint>
#include <memory>

#include "base/outcome.h"
#include "console/screen.h"

namespace qinstall {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // The screen changed. A back-end that shows it may redraw now, or later.
  virtual void Present(const Screen& screen) = 0;
  // A window opened, closed or got its title: few changes and worth seeing,
  // so a back-end that throttles draws these at once.
  virtual void PresentNow(const Screen& screen) { Present(screen); }
  // The program starts waiting for an answer (a line input, or the first key
  // of an error box). The headless back-end writes a snapshot here.
  virtual void AwaitingAnswer(const Screen& screen) = 0;
  // Waits for one key: its code page 437 character (Enter 13, Esc 27,
  // Backspace 8). A Stop when input ended (headless, status 3) or on Ctrl-C
  // (terminal, status 130).
  virtual Outcome<std::uint8_t> ReadKey(const Screen& screen) = 0;
  // The run ends: the last screen stays visible (terminal) or is written as a
  // final snapshot (headless). Called once.
  virtual void Finish(const Screen& screen) = 0;
};

}  // namespace qinstall
