#include "console/curses_terminal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <type_traits>

#include "base/cp437.h"
#include "base/process.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

namespace qinstall {

namespace {

static_assert(std::is_same_v<attr_t, unsigned>, "attributes travel as unsigned");

constexpr int kNeededColumns = Screen::kColumns;
constexpr int kNeededRows = Screen::kDefaultRows;
constexpr auto kRedrawInterval = std::chrono::milliseconds(20);

// Text-mode colour (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
// 6 brown, 7 light grey) to curses colour.
constexpr std::array<short, 8> kCursesColour = {COLOR_BLACK,  COLOR_BLUE, COLOR_GREEN,
                                                COLOR_CYAN,   COLOR_RED,  COLOR_MAGENTA,
                                                COLOR_YELLOW, COLOR_WHITE};

// A signal that ends the program: give the person their terminal back, then
// die of the signal as the shell expects.
void RestoreAndDie(int signalNumber) {
  RunEndingCleanup();
  endwin();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// The terminal's size from the kernel, or nothing when it does not say.
bool KernelSize(int& width, int& height) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return false;
  }
  width = size.ws_col;
  height = size.ws_row;
  return true;
}

std::string TooSmall(int width, int height) {
  return "the terminal is " + std::to_string(width) + " x " + std::to_string(height) +
         "; the installer needs " + std::to_string(kNeededColumns) + " x " +
         std::to_string(kNeededRows) + " or more";
}

// A key from a character: Enter, the control keys as they are, other
// characters as their code page 437 byte (none when it has no text form).
std::optional<std::uint8_t> KeyOfCharacter(wint_t character) {
  if (character == '\r' || character == '\n') return 13;
  if (character < 32 || character == 127) return static_cast<std::uint8_t>(character);
  const std::optional<std::uint8_t> byte = UnicodeToCp437(static_cast<char32_t>(character));
  if (!byte || *byte < 32 || *byte == 127) return std::nullopt;
  return byte;
}

// The line-drawing shape of a code page 437 box-drawing character.
enum class Shape {
  kNone,
  kHorizontal,
  kDoubleHorizontal,
  kVertical,
  kUpperLeft,
  kUpperRight,
  kLowerLeft,
  kLowerRight,
  kLeftTee,
  kRightTee,
  kTopTee,
  kBottomTee,
  kCross,
  kBlock,
  kShade
};

Shape ShapeOf(std::uint8_t c) {
  switch (c) {
    case 0xC4: return Shape::kHorizontal;
    case 0xCD: return Shape::kDoubleHorizontal;
    case 0xB3:
    case 0xBA: return Shape::kVertical;
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6: return Shape::kUpperLeft;
    case 0xBF:
    case 0xBB:
    case 0xB7:
    case 0xB8: return Shape::kUpperRight;
    case 0xC0:
    case 0xC8:
    case 0xD3:
    case 0xD4: return Shape::kLowerLeft;
    case 0xD9:
    case 0xBC:
    case 0xBD:
    case 0xBE: return Shape::kLowerRight;
    case 0xC3:
    case 0xC6:
    case 0xC7:
    case 0xCC: return Shape::kLeftTee;
    case 0xB4:
    case 0xB5:
    case 0xB6:
    case 0xB9: return Shape::kRightTee;
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2: return Shape::kTopTee;
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0: return Shape::kBottomTee;
    case 0xC5:
    case 0xCE:
    case 0xD7:
    case 0xD8: return Shape::kCross;
    case 0xDB: return Shape::kBlock;
    case 0xB0:
    case 0xB1:
    case 0xB2: return Shape::kShade;
    default: return Shape::kNone;
  }
}

// The terminal's line-drawing character for a shape (valid once a screen is up).
chtype LineDrawing(Shape shape) {
  switch (shape) {
    case Shape::kHorizontal:
    case Shape::kDoubleHorizontal: return ACS_HLINE;
    case Shape::kVertical: return ACS_VLINE;
    case Shape::kUpperLeft: return ACS_ULCORNER;
    case Shape::kUpperRight: return ACS_URCORNER;
    case Shape::kLowerLeft: return ACS_LLCORNER;
    case Shape::kLowerRight: return ACS_LRCORNER;
    case Shape::kLeftTee: return ACS_LTEE;
    case Shape::kRightTee: return ACS_RTEE;
    case Shape::kTopTee: return ACS_TTEE;
    case Shape::kBottomTee: return ACS_BTEE;
    case Shape::kCross: return ACS_PLUS;
    case Shape::kBlock: return ACS_BLOCK;
    case Shape::kShade: return ACS_CKBOARD;
    case Shape::kNone: break;
  }
  return '?';
}

// Whether the locale's character set has a form for the character.
bool LocaleShows(char32_t character) {
  if (character < 0x80) return true;
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  return std::wcrtomb(bytes, static_cast<wchar_t>(character), &state) !=
         static_cast<std::size_t>(-1);
}

// Whether the terminal can move its cursor anywhere: without that, no full
// screen can be drawn. Hardcopy terminals count as unable.
bool CanAddressCursor() {
  const char* const move = tigetstr("cup");
  return move != nullptr && move != reinterpret_cast<const char*>(-1) && tigetflag("hc") <= 0;
}

}  // namespace

char AsciiStandIn(std::uint8_t character) {
  switch (ShapeOf(character)) {
    case Shape::kHorizontal: return '-';
    case Shape::kDoubleHorizontal: return '=';
    case Shape::kVertical: return '|';
    case Shape::kBlock:
    case Shape::kShade: return '#';
    case Shape::kNone: return '?';
    default: return '+';
  }
}

CursesKey TranslateCursesKey(int kind, wint_t code) {
  using Action = CursesKey::Action;
  if (kind == KEY_CODE_YES) {
    switch (code) {
      case KEY_ENTER: return {Action::kKey, 13};
      case KEY_BACKSPACE: return {Action::kKey, 8};
      case KEY_DC: return {Action::kKey, 127};
      case KEY_RESIZE: return {Action::kRedraw};
      default: return {Action::kIgnore};  // function and cursor keys do nothing here
    }
  }
  if (code == 3) return {Action::kInterrupt};  // Ctrl-C, raw mode keeps it a key
  if (const std::optional<std::uint8_t> typed = KeyOfCharacter(code)) {
    return {Action::kKey, *typed};
  }
  return {Action::kIgnore};
}

std::unique_ptr<CursesTerminal> CursesTerminal::Start(std::string& why) {
  std::setlocale(LC_ALL, "");
  // Refuse a small terminal before anything is sent to it.
  int width = 0, height = 0;
  if (KernelSize(width, height) && (width < kNeededColumns || height < kNeededRows)) {
    why = TooSmall(width, height);
    return nullptr;
  }
  const char* name = std::getenv("TERM");
  if (!name || !*name) {
    why = "TERM is not set; the installer needs a terminal description";
    return nullptr;
  }

  std::unique_ptr<CursesTerminal> terminal(new CursesTerminal());
  terminal->session_ = newterm(nullptr, stdout, stdin);
  if (!terminal->session_) {
    why = std::string("no terminal description for TERM=") + name;
    return nullptr;
  }
  terminal->active_ = true;
  if (!CanAddressCursor()) {
    why = std::string("the terminal TERM=") + name +
          " cannot move its cursor; the installer needs a full-screen terminal";
    terminal->Restore();
    return nullptr;
  }
  if (COLS < kNeededColumns || LINES < kNeededRows) {
    why = TooSmall(COLS, LINES);
    terminal->Restore();
    return nullptr;
  }

  terminal->ChooseGlyphs();

  // Between prompts Ctrl-C stays a signal, so that it ends long work too;
  // ReadKey takes keys raw.
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(0);
  if (has_colors()) {
    start_color();
    terminal->colours_ = true;
    terminal->brightColours_ = COLORS >= 16;
  }
  // After newterm, so that these replace the handlers ncurses set up.
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = RestoreAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(kEndingSignals[i], &action, &terminal->previousHandlers_[i]);
  }
  // The painter leaves the ending signals to the main thread.
  {
    const EndingSignalsHeldBack quiet;
    CursesTerminal* const painting = terminal.get();
    terminal->painter_ = std::thread([painting] { painting->Paint(); });
  }
  return terminal;
}

CursesTerminal::~CursesTerminal() {
  StopPainter();
  Restore();
}

void CursesTerminal::StopPainter() {
  if (!painter_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  painter_.join();
}

void CursesTerminal::Paint() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!dirty_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = lastDraw_ + kRedrawInterval;
    if (wake_.wait_until(lock, due, [this] { return stopping_ || !dirty_; })) continue;
    Draw(pending_);
  }
}

void CursesTerminal::Restore() {
  if (!active_) return;
  active_ = false;
  endwin();
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    sigaction(kEndingSignals[i], &previousHandlers_[i], nullptr);
  }
  delscreen(session_);
  session_ = nullptr;
}

void CursesTerminal::ChooseGlyphs() {
  const char* const lineDrawing = tigetstr("acsc");
  const bool hasLineDrawing =
      lineDrawing != nullptr && lineDrawing != reinterpret_cast<const char*>(-1);
  for (int byte = 0; byte < 256; ++byte) {
    const auto character = static_cast<std::uint8_t>(byte);
    char32_t shown = Cp437ToUnicode(character);
    if (shown < 32) shown = U' ';
    Glyph& glyph = glyphs_[character];
    if (LocaleShows(shown)) {
      glyph.wide = static_cast<wchar_t>(shown);
    } else if (hasLineDrawing && ShapeOf(character) != Shape::kNone) {
      glyph.narrow = static_cast<unsigned>(LineDrawing(ShapeOf(character)));
    } else {
      glyph.narrow = static_cast<unsigned char>(AsciiStandIn(character));
    }
  }
}

std::string CursesTerminal::NormalScreenRow(const Screen& screen, int row) const {
  std::string text;
  std::size_t kept = 0;  // the length up to the last character that is not a blank
  for (int column = 0; column < Screen::kColumns; ++column) {
    const std::uint8_t character = screen.At(row, column).character;
    const Glyph& glyph = glyphs_[character];
    if (glyph.wide != 0) {
      char bytes[MB_LEN_MAX];
      std::mbstate_t state{};
      const std::size_t length = std::wcrtomb(bytes, glyph.wide, &state);
      if (length != static_cast<std::size_t>(-1)) text.append(bytes, length);
    } else {
      text += AsciiStandIn(character);
    }
    if (glyph.wide != L' ') kept = text.size();
  }
  text.resize(kept);
  return text;
}

void CursesTerminal::Style(std::uint8_t attribute, unsigned& attributes, short& pair) {
  const int text = attribute & 0x0F;
  const int background = attribute >> 4;
  attributes = A_NORMAL;
  pair = 0;
  if (!colours_) {
    // No colours: dialogs on their light ground show in reverse video.
    if (background != 0) attributes |= A_REVERSE;
    return;
  }
  short foreground = kCursesColour[text & 7];
  short ground = kCursesColour[background & 7];
  if (brightColours_) {
    if (text & 8) foreground = static_cast<short>(foreground + 8);
    if (background & 8) ground = static_cast<short>(ground + 8);
  } else if (text & 8) {
    attributes |= A_BOLD;
  }
  short& known = pairs_[static_cast<std::size_t>(foreground * 16 + ground)];
  if (known == 0 && nextPair_ < COLOR_PAIRS) {
    if (init_pair(nextPair_, foreground, ground) == OK) known = nextPair_++;
  }
  pair = known;
}

void CursesTerminal::Draw(const Screen& screen) {
  if (!active_) return;
  const int rows = std::min(screen.Rows(), LINES);
  const int columns = std::min(Screen::kColumns, COLS);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const Cell& cell = screen.At(row, column);
      const Glyph& glyph = glyphs_[cell.character];
      unsigned attributes = 0;
      short pair = 0;
      Style(cell.attribute, attributes, pair);
      if (glyph.wide == 0) {
        mvaddch(row, column, glyph.narrow | attributes | COLOR_PAIR(pair));
        continue;
      }
      const wchar_t text[2] = {glyph.wide, L'\0'};
      cchar_t drawn;
      setcchar(&drawn, text, attributes, pair, nullptr);
      // The bottom right cell cannot advance the cursor; ncurses still keeps it.
      mvadd_wch(row, column, &drawn);
    }
  }
  const int visibility = screen.cursorShown ? 1 : 0;
  if (visibility != cursorVisibility_) {
    curs_set(visibility);
    cursorVisibility_ = visibility;
  }
  move(std::min(screen.cursorRow, rows - 1), std::min(screen.cursorColumn, columns - 1));
  refresh();
  dirty_ = false;
  lastDraw_ = std::chrono::steady_clock::now();
}

void CursesTerminal::Present(const Screen& screen) {
  std::lock_guard lock(mutex_);
  // Extraction writes thousands of lines: draw at most every few
  // milliseconds, and leave what comes sooner to the painter.
  if (std::chrono::steady_clock::now() - lastDraw_ < kRedrawInterval) {
    pending_ = screen;
    dirty_ = true;
    wake_.notify_one();
    return;
  }
  Draw(screen);
}

void CursesTerminal::PresentNow(const Screen& screen) {
  std::lock_guard lock(mutex_);
  Draw(screen);
}

void CursesTerminal::AwaitingAnswer(const Screen& screen) {
  std::lock_guard lock(mutex_);
  Draw(screen);
}

namespace {

// Keys are read raw, so that Ctrl-C arrives as a key of the answer.
class RawKeys {
 public:
  RawKeys() { raw(); }
  ~RawKeys() {
    noraw();
    cbreak();
  }
};

}  // namespace

Outcome<std::uint8_t> CursesTerminal::ReadKey(const Screen& screen) {
  {
    // Drawn here, nothing is left for the painter while get_wch waits.
    std::lock_guard lock(mutex_);
    Draw(screen);
  }
  const RawKeys raw;
  for (;;) {
    wint_t key = 0;
    errno = 0;
    const int kind = get_wch(&key);
    if (kind == ERR) {
      if (errno == EINTR) continue;
      return Stop{ExitStatus::kInputEnded, "qinstall: input ended while an answer was awaited"};
    }
    const CursesKey translated = TranslateCursesKey(kind, key);
    switch (translated.action) {
      case CursesKey::Action::kKey: return translated.key;
      case CursesKey::Action::kInterrupt:
        return Stop{ExitStatus::kInterrupted, "qinstall: interrupted"};
      case CursesKey::Action::kRedraw: {
        std::lock_guard lock(mutex_);
        clearok(curscr, TRUE);
        Draw(screen);
        break;
      }
      case CursesKey::Action::kIgnore: break;
    }
  }
}

void CursesTerminal::Finish(const Screen& screen) {
  if (!active_) return;
  StopPainter();
  Restore();
  // The alternate screen is gone: write the last screen to the normal one so
  // that the final lines, or an error box, stay in view. Rows above the
  // cursor are kept even when empty, so that the cursor rests where it did.
  int last = screen.Rows();
  while (last > 0 && screen.RowText(last - 1).empty()) --last;
  last = std::max(last, std::min(screen.cursorRow, screen.Rows()));
  for (int row = 0; row < last; ++row) {
    const std::string text = NormalScreenRow(screen, row) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace qinstall
