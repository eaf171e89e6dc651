// The terminal back-end: a full-screen ncurses session, 80 x 25 at the
// terminal's top left, in the 16 text-mode colours, box drawing shown as the
// matching Unicode characters. Where the locale's character set has no such
// characters, frames use the terminal's line-drawing set, or +, -, | and =.
// The terminal is restored on every way out.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "console/terminal.h"

struct screen;  // ncurses' SCREEN

namespace qinstall {

// What one key read from the terminal means to the program.
struct CursesKey {
  enum class Action { kKey, kIgnore, kRedraw, kInterrupt };
  Action action = Action::kIgnore;
  std::uint8_t key = 0;  // the program's key (code page 437), for kKey
};

// Translates what get_wch gave: `kind` is KEY_CODE_YES for a function key
// (`code` is then a KEY_ value), anything else for a character.
CursesKey TranslateCursesKey(int kind, wint_t code);

// The ASCII stand-in of a code page 437 character for a character set that
// cannot show it: box drawing as +, -, | and =, blocks as #, all else '?'.
char AsciiStandIn(std::uint8_t character);

class CursesTerminal : public Terminal {
 public:
  // Starts the full-screen session, or returns null with `why` set when the
  // terminal cannot take it (too small, no terminal description).
  static std::unique_ptr<CursesTerminal> Start(std::string& why);
  ~CursesTerminal() override;  // restores the terminal if Finish did not

  void Present(const Screen& screen) override;
  void PresentNow(const Screen& screen) override;
  void AwaitingAnswer(const Screen& screen) override;
  // Stop{kInterrupted} on Ctrl-C.
  Outcome<std::uint8_t> ReadKey(const Screen& screen) override;
  // Leaves full-screen mode and writes the last screen's rows to the normal
  // terminal, so that they stay visible.
  void Finish(const Screen& screen) override;

 private:
  CursesTerminal() = default;
  // Draws `screen`; the caller holds mutex_.
  void Draw(const Screen& screen);
  // The painter thread: draws a screen that Present held back once its time
  // has come, so that a line written just before slow work shows during it.
  void Paint();
  void StopPainter();
  // How each code page 437 character is drawn: as a wide character when the
  // locale can show it, else as a line-drawing or ASCII character.
  struct Glyph {
    wchar_t wide = 0;       // drawn with add_wch when not 0
    unsigned narrow = ' ';  // else this chtype (an ACS_ value or ASCII)
  };
  void ChooseGlyphs();
  // One row as the locale's text for the normal screen, trailing blanks removed.
  std::string NormalScreenRow(const Screen& screen, int row) const;
  // The colour pair and attributes of a text-mode attribute byte.
  void Style(std::uint8_t attribute, unsigned& attributes, short& pair);
  void Restore();

  struct screen* session_ = nullptr;
  bool active_ = false;
  bool colours_ = false;
  bool brightColours_ = false;  // the terminal has 16 colours or more
  std::array<Glyph, 256> glyphs_{};
  std::array<short, 256> pairs_{};  // by curses foreground * 16 + background; 0 is none yet
  short nextPair_ = 1;
  int cursorVisibility_ = -1;
  // Every curses call and the fields below are under mutex_: the painter
  // thread draws too.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread painter_;
  bool stopping_ = false;
  Screen pending_;      // what Present held back
  bool dirty_ = false;  // pending_ is not drawn yet
  std::chrono::steady_clock::time_point lastDraw_{};
  std::array<struct sigaction, kEndingSignals.size()> previousHandlers_{};
};

}  // namespace qinstall
