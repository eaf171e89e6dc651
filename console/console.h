// Text console windows: overlapping framed windows on the text screen, a
// current window (the last one opened and not yet closed), output and line
// input into it, single keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "console/screen.h"
#include "console/terminal.h"

namespace qinstall {

struct WindowDefinition {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;  // outer edges, inclusive
  std::uint8_t textColour = 7, backgroundColour = 0;
  bool cursorShown = true;
  bool wrap = true;
  bool hidden = false;  // not used by the installer: every window shows at once
  bool framed = false;
  // Code page 437: top-left, top, top-right, left, right, bottom-left, bottom,
  // bottom-right.
  std::array<std::uint8_t, 8> frame{};
  std::uint8_t frameTextColour = 7, frameBackgroundColour = 0;
};

using WindowHandle = int;

enum class TitlePlacement { kCentred = 2 };

// An answer given before its question is asked (a named answer): typed into
// the question's line input once, as if by the person. Empty once used.
using PresetAnswer = std::optional<std::string>;

class Console {
 public:
  // Opens the base window over the whole screen: white on black, unframed.
  explicit Console(Terminal& terminal, int rows = Screen::kDefaultRows);

  // Opens a window on top of all others; it becomes current, cursor at (1, 1).
  // Right is cut to column 79 and bottom to the last row.
  WindowHandle Open(const WindowDefinition& definition);
  // Sets a window's title on its top frame line (text cut to the inner width).
  void SetTitle(WindowHandle window, std::string_view text,
                TitlePlacement placement = TitlePlacement::kCentred);
  // Closes a window (the current one): what it covered comes back, and the
  // window opened before it is current again. Windows still open above it are
  // closed first; the base window stays, and an unknown handle does nothing.
  void Close(WindowHandle window);

  // Output into the current window at its cursor (code page 437 text).
  // Characters below 32 are not shown: line ends come from NewLine.
  void Write(std::string_view text);
  // The text, then blanks up to `width` columns; a longer text whole.
  void WritePadded(std::string_view text, std::size_t width);
  void NewLine();
  // Blanks the current window's text area; cursor to (1, 1).
  void Clear();

  // Reads a line of at most min(capacity, 80) characters with echo: Backspace
  // and Delete take back the last one, Enter ends, all else is ignored; then a
  // new line. A Stop when input ends.
  //
  // With a preset answer, that answer is typed instead of keys (and used up):
  // its characters are echoed under the same rules, the screen is shown with
  // it typed in, and Enter follows. Unattended, a line without one stops.
  Outcome<std::string> ReadLine(std::size_t capacity, PresetAnswer* preset = nullptr);
  // Waits for one key, without echo.
  Outcome<std::uint8_t> ReadKey();
  // Tells the back-end that an answer is now awaited (error boxes call this
  // before their first key; ReadLine does it by itself).
  void AwaitAnswer();

  // Unattended: no key is ever read. Line inputs take preset answers, and an
  // error box is shown and taken as acknowledged at once.
  void SetUnattended(bool unattended) { unattended_ = unattended; }
  bool Unattended() const { return unattended_; }

  // The run ends: the back-end shows or snapshots the final screen. Only the
  // first call reaches the back-end.
  void Finish();

  const Screen& GetScreen() const { return screen_; }
  // Every line that ReadLine returned, in order.
  const std::vector<std::string>& TypedLines() const { return typedLines_; }

 private:
  struct Window {
    WindowHandle handle = 0;
    WindowDefinition definition;  // edges already clipped to the screen
    int textLeft = 0, textTop = 0, textWidth = 0, textHeight = 0;  // on the screen
    std::vector<Cell> saved;  // what the window covers, row by row
    // In the text area, from 1. Column textWidth + 1 means the last column
    // was just written: the next character wraps, a new line does not add one.
    int cursorRow = 1, cursorColumn = 1;
    std::uint8_t TextAttribute() const {
      return static_cast<std::uint8_t>(definition.backgroundColour * 16 + definition.textColour);
    }
  };

  Window& Current() { return windows_.back(); }
  Window* Find(WindowHandle window);
  void Draw(const Window& window);
  void PutCharacter(std::uint8_t character);
  // One character into `window`, which has room for text, in `attribute`.
  void Put(Window& window, std::uint8_t character, std::uint8_t attribute);
  void Scroll(Window& window);
  void AdvanceRow(Window& window);
  void BlankCell(Window& window, int row, int column);
  void EraseLast();
  void PlaceCursor();
  void Changed();

  Terminal& terminal_;
  Screen screen_;
  std::vector<Window> windows_;  // [0] is the base window
  WindowHandle nextHandle_ = 1;
  bool finished_ = false;
  bool reading_ = false;  // a line input shows the cursor whatever the window says
  std::vector<std::string> typedLines_;
  bool unattended_ = false;
};

}  // namespace qinstall
