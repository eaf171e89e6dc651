// The terminal back-end: a full-screen ncurses session, 80 x 25 at the
// terminal's top left, in the 16 text-mode colours, box drawing shown as the
// matching Unicode characters. The terminal is restored on every way out.
#pragma once

#include <memory>
#include <string>

#include "platform/terminal.h"

namespace qinstall {

class CursesTerminal : public Terminal {
 public:
  // Starts the full-screen session, or returns null with `why` set when the
  // terminal cannot take it (too small, no terminal description).
  static std::unique_ptr<CursesTerminal> Start(std::string& why);
  ~CursesTerminal() override;  // restores the terminal if Finish did not

  void Present(const Screen& screen) override;
  void AwaitingAnswer(const Screen& screen) override;
  // Stop{kInterrupted} on Ctrl-C.
  Outcome<std::uint8_t> ReadKey(const Screen& screen) override;
  // Leaves full-screen mode and writes the last screen's rows to the normal
  // terminal, so that they stay visible.
  void Finish(const Screen& screen) override;

 private:
  CursesTerminal() = default;
  bool active_ = false;
};

}  // namespace qinstall
