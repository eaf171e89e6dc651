/*
 * Keeps a stack of text windows on one character screen and reads typed lines into them. Opening a
 * window saves the cells beneath it and closing puts them back, so windows come off in the reverse
 * order of their opening, above a base window that covers the whole screen and stays. Text goes
 * through Put, which wraps, cuts or scrolls within the window's text area. Changes are made in the
 * shared screen_ first and then handed to the terminal, with PlaceCursor run before that so the
 * cursor matches the topmost window.
 */
#include "console/console.h"

#include <algorithm>

namespace qinstall {

namespace {

constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kDelete = 127;
constexpr std::size_t kLongestLine = 80;

// The definition with its right and bottom edges cut to the screen. A window
// that starts off the screen, or whose right or bottom edge lies before its
// left or top one, keeps no cells at all.
WindowDefinition Clipped(WindowDefinition definition, int rows) {
  // Only the far edges move. On a screen of 25 rows, top 20 and bottom 30 become 20 to 24, while
  // top 26 and bottom 30 become 26 to 24, crossed edges that HasCells rejects.
  const int lastColumn = Screen::kColumns - 1;
  const int lastRow = rows - 1;
  definition.right = static_cast<std::uint16_t>(std::min<int>(definition.right, lastColumn));
  definition.bottom = static_cast<std::uint16_t>(std::min<int>(definition.bottom, lastRow));
  return definition;
}

// Both ends count, so 4 to 13 is 10 cells. Crossed edges give 0: a framed window from column 4 to
// 5 has text edges 5 and 4, hence no text columns.
int Span(int first, int last) { return std::max(0, last - first + 1); }

bool HasCells(const WindowDefinition& d) { return d.left <= d.right && d.top <= d.bottom; }

}  // namespace

Console::Console(Terminal& terminal, int rows) : terminal_(terminal), screen_(rows) {
  Window base;
  base.definition.right = Screen::kColumns - 1;
  base.definition.bottom = static_cast<std::uint16_t>(screen_.Rows() - 1);
  base.definition.textColour = 15;  // white on black
  base.definition.backgroundColour = 0;
  base.textWidth = Screen::kColumns;
  base.textHeight = screen_.Rows();
  windows_.push_back(base);
  Draw(windows_.back());
  Changed();
}

// Null for an unknown handle. The pointer goes into windows_, so it must not be kept across Open
// or Close, which grow and shrink that vector.
Console::Window* Console::Find(WindowHandle window) {
  for (Window& open : windows_) {
    if (open.handle == window) return &open;
  }
  return nullptr;
}

WindowHandle Console::Open(const WindowDefinition& definition) {
  Window window;
  window.handle = nextHandle_++;
  window.definition = Clipped(definition, screen_.Rows());
  const WindowDefinition& edges = window.definition;
  const int inset = edges.framed ? 1 : 0;
  window.textLeft = edges.left + inset;
  window.textTop = edges.top + inset;
  window.textWidth = Span(edges.left + inset, edges.right - inset);
  window.textHeight = Span(edges.top + inset, edges.bottom - inset);
  // Saved row by row before Draw overwrites the cells; Close reads them back in the same order.
  // Crossed edges save nothing.
  for (int row = edges.top; row <= edges.bottom; ++row) {
    for (int column = edges.left; column <= edges.right; ++column) {
      window.saved.push_back(screen_.At(row, column));
    }
  }
  windows_.push_back(std::move(window));
  Draw(windows_.back());
  PlaceCursor();
  terminal_.PresentNow(screen_);
  return windows_.back().handle;
}

// The frame, and the text area blank in the window's colours.
void Console::Draw(const Window& window) {
  const WindowDefinition& d = window.definition;
  // Without this check the corner writes below would still run for a window with no cells, and
  // could land outside the screen.
  if (!HasCells(d)) return;
  const Cell blank{' ', window.TextAttribute()};
  for (int row = d.top; row <= d.bottom; ++row) {
    for (int column = d.left; column <= d.right; ++column) screen_.At(row, column) = blank;
  }
  if (!d.framed) return;
  const auto frameAttribute =
      static_cast<std::uint8_t>(d.frameBackgroundColour * 16 + d.frameTextColour);
  auto put = [&](int row, int column, std::uint8_t character) {
    screen_.At(row, column) = Cell{character, frameAttribute};
  };
  // The eight frame characters run from top to bottom and left to right: 0 to 2 the top line, 3
  // and 4 the sides, 5 to 7 the bottom line.
  const auto& f = d.frame;
  for (int column = d.left + 1; column < d.right; ++column) {
    put(d.top, column, f[1]);
    put(d.bottom, column, f[6]);
  }
  for (int row = d.top + 1; row < d.bottom; ++row) {
    put(row, d.left, f[3]);
    put(row, d.right, f[4]);
  }
  // The top corners go last, so they win in a frame only one row high.
  put(d.bottom, d.left, f[5]);
  put(d.bottom, d.right, f[7]);
  put(d.top, d.left, f[0]);
  put(d.top, d.right, f[2]);
}

void Console::SetTitle(WindowHandle handle, std::string_view text, TitlePlacement) {
  Window* window = Find(handle);
  if (!window || !window->definition.framed || !HasCells(window->definition)) return;
  const WindowDefinition& d = window->definition;
  const auto attribute =
      static_cast<std::uint8_t>(d.frameBackgroundColour * 16 + d.frameTextColour);
  const int inner = window->textWidth;
  // A new title replaces the old one: the frame line comes back first.
  for (int column = d.left + 1; column < d.right; ++column) {
    screen_.At(d.top, column) = Cell{d.frame[1], attribute};
  }
  // Cut to the inner width so that the corners survive. An odd remainder falls to the right: 7
  // characters in 20 columns leave 6 before and 7 after.
  text = text.substr(0, static_cast<std::size_t>(inner));
  const int start = d.left + 1 + (inner - static_cast<int>(text.size())) / 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    screen_.At(d.top, start + static_cast<int>(i)) =
        Cell{static_cast<std::uint8_t>(text[i]), attribute};
  }
  PlaceCursor();
  terminal_.PresentNow(screen_);
}

void Console::Close(WindowHandle handle) {
  // The search starts past the base window, which therefore cannot be closed; an unknown handle
  // changes nothing.
  auto found = std::find_if(windows_.begin() + 1, windows_.end(),
                            [&](const Window& window) { return window.handle == handle; });
  if (found == windows_.end()) return;
  // An index, because popping the found window invalidates its iterator. Windows opened later go
  // first, since each one's saved cells show the screen as it was with the windows below it in
  // place.
  const auto keep = static_cast<std::size_t>(found - windows_.begin());
  while (windows_.size() > keep) {
    const Window& top = windows_.back();
    const WindowDefinition& d = top.definition;
    auto saved = top.saved.begin();
    for (int row = d.top; row <= d.bottom; ++row) {
      for (int column = d.left; column <= d.right; ++column) screen_.At(row, column) = *saved++;
    }
    windows_.pop_back();
  }
  PlaceCursor();
  terminal_.PresentNow(screen_);
}

void Console::BlankCell(Window& window, int row, int column) {
  screen_.At(window.textTop + row - 1, window.textLeft + column - 1) =
      Cell{' ', window.TextAttribute()};
}

// A progress window scrolls once per line written: a row at a time.
void Console::Scroll(Window& window) {
  // Copying whole runs relies on the cells of a screen row lying next to each other. Going from
  // the top down, each row is read before it is overwritten.
  for (int row = 0; row + 1 < window.textHeight; ++row) {
    std::copy_n(&screen_.At(window.textTop + row + 1, window.textLeft), window.textWidth,
                &screen_.At(window.textTop + row, window.textLeft));
  }
  std::fill_n(&screen_.At(window.textTop + window.textHeight - 1, window.textLeft),
              window.textWidth, Cell{' ', window.TextAttribute()});
}

void Console::AdvanceRow(Window& window) {
  if (window.cursorRow < window.textHeight) {
    ++window.cursorRow;
  } else {
    Scroll(window);
  }
}

void Console::Put(Window& window, std::uint8_t character, std::uint8_t attribute) {
  // The wrap waits for the next character. In a window 10 wide the tenth leaves cursorColumn at 11
  // on the same row, and the eleventh moves to the next row, so a line that just fits does not
  // scroll the window.
  if (window.cursorColumn > window.textWidth) {
    if (!window.definition.wrap) return;  // cut at the right edge
    window.cursorColumn = 1;
    AdvanceRow(window);
  }
  screen_.At(window.textTop + window.cursorRow - 1, window.textLeft + window.cursorColumn - 1) =
      Cell{character, attribute};
  ++window.cursorColumn;
}

// Does not present the screen; ReadLine does that after echoing.
void Console::PutCharacter(std::uint8_t character) {
  Window& window = Current();
  if (window.textWidth == 0 || window.textHeight == 0) return;
  Put(window, character, window.TextAttribute());
}

// A line of progress is written per file unpacked: the window is found once.
void Console::Write(std::string_view text) {
  Window& window = Current();
  if (window.textWidth != 0 && window.textHeight != 0) {
    const std::uint8_t attribute = window.TextAttribute();
    for (char c : text) {
      const auto character = static_cast<std::uint8_t>(c);
      // Control characters are dropped, line feeds included; a new row comes from NewLine.
      if (character >= 32) Put(window, character, attribute);
    }
  }
  Changed();
}

// The width is a minimum: 5 characters at width 8 get 3 spaces, and longer text is not cut here.
void Console::WritePadded(std::string_view text, std::size_t width) {
  Write(text);
  if (text.size() < width) Write(std::string(width - text.size(), ' '));
}

void Console::NewLine() {
  Window& window = Current();
  if (window.textHeight == 0) return;
  window.cursorColumn = 1;
  AdvanceRow(window);
  Changed();
}

void Console::Clear() {
  Window& window = Current();
  for (int row = 1; row <= window.textHeight; ++row) {
    for (int column = 1; column <= window.textWidth; ++column) BlankCell(window, row, column);
  }
  window.cursorRow = 1;
  window.cursorColumn = 1;
  Changed();
}

// Takes the last echoed character back off the screen, across a wrap too.
void Console::EraseLast() {
  Window& window = Current();
  if (window.textWidth == 0 || window.textHeight == 0) return;
  // Undoes Put's waiting wrap: column 11 in a window 10 wide means the last character stands in
  // column 10. From column 1 the step goes back to the end of the row above.
  if (window.cursorColumn > window.textWidth) {
    window.cursorColumn = window.textWidth;
  } else if (window.cursorColumn > 1) {
    --window.cursorColumn;
  } else if (window.cursorRow > 1) {
    --window.cursorRow;
    window.cursorColumn = window.textWidth;
  } else {
    return;  // scrolled out of the window
  }
  BlankCell(window, window.cursorRow, window.cursorColumn);
}

Outcome<std::string> Console::ReadLine(std::size_t capacity, PresetAnswer* preset) {
  const std::size_t limit = std::min(capacity, kLongestLine);
  std::string text;
  if (preset && *preset) {
    const std::string answer = std::move(**preset);
    // Emptied once taken, so the same answer cannot serve a second question.
    preset->reset();
    // Typed as keys would be: the same characters are taken, and shown.
    for (const char c : answer) {
      const auto key = static_cast<std::uint8_t>(c);
      if (key < 32 || key == kDelete || text.size() >= limit) continue;
      text += c;
      PutCharacter(key);
    }
    reading_ = true;
    PlaceCursor();
    terminal_.AwaitingAnswer(screen_);
  } else {
    // Checked only when there is no preset answer, so an unattended run stops here instead of
    // waiting for a key.
    if (unattended_) {
      return Stop{ExitStatus::kInputEnded,
                  "qinstall: a question came that no named answer answers (an answer was "
                  "refused, or the system changed since the answers were checked)"};
    }
    reading_ = true;
    PlaceCursor();
    terminal_.AwaitingAnswer(screen_);
    for (;;) {
      Outcome<std::uint8_t> key = terminal_.ReadKey(screen_);
      if (key.Stopped()) {
        // The unfinished line is dropped: it is not added to typedLines_, and the cursor returns
        // to the window's own setting.
        reading_ = false;
        PlaceCursor();
        return key.GetStop();
      }
      if (*key == kEnter) break;
      if (*key == kBackspace || *key == kDelete) {
        if (text.empty()) continue;
        text.pop_back();
        EraseLast();
      } else if (*key >= 32 && text.size() < limit) {
        text += static_cast<char>(*key);
        PutCharacter(*key);
      } else {
        continue;
      }
      Changed();
    }
  }
  reading_ = false;
  NewLine();
  typedLines_.push_back(text);
  return text;
}

Outcome<std::uint8_t> Console::ReadKey() { return terminal_.ReadKey(screen_); }

void Console::AwaitAnswer() { terminal_.AwaitingAnswer(screen_); }

void Console::Finish() {
  // Later calls do nothing, so the terminal is finished once at most.
  if (finished_) return;
  finished_ = true;
  terminal_.Finish(screen_);
}

void Console::PlaceCursor() {
  const Window& window = windows_.back();
  // A waiting wrap leaves the column one past the edge, so it is shown on the last one. The inner
  // max keeps the upper bound at 1 or more, as std::clamp requires, when the window has no text
  // columns.
  const int column = std::clamp(window.cursorColumn, 1, std::max(window.textWidth, 1));
  // A window without text rows or columns still keeps the cursor on the screen.
  screen_.cursorRow = std::min(window.textTop + window.cursorRow - 1, screen_.Rows() - 1);
  screen_.cursorColumn = std::min(window.textLeft + column - 1, Screen::kColumns - 1);
  screen_.cursorShown = window.definition.cursorShown || reading_;
}

void Console::Changed() {
  PlaceCursor();
  terminal_.Present(screen_);
}

}  // namespace qinstall
