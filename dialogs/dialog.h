// Dialog primitives: the framed dialog window every dialog opens, the error
// box, and the yes/no prompt.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/outcome.h"
#include "console/console.h"

namespace qinstall {

// Opens a dialog window: black on light grey, double frame, wrap on, the
// decorated title "╡ TITLE ╞" centred in its top frame line. The frame takes
// columns left to left + width + 2 and rows top to top + height + 1; the text
// area holds `height` rows of width + 1 characters. The window is current.
WindowHandle OpenDialog(Console& console, std::string_view title, std::uint16_t left,
                        std::uint16_t top, std::uint16_t width, std::uint16_t height);

// Writes the lines into the current window, each but the last followed by a
// line end (the help texts of the dialogs).
void WriteLines(Console& console, std::initializer_list<std::string_view> lines);

// Shows `message` in the error box (rows 20 to 24) above "Press Esc to
// return." and waits for Esc; every other key is ignored. A message longer
// than the box's row loses its middle to "...". An unattended console shows
// the box and goes on at once. The box is closed
// and what it covered restored before it returns.
Outcome<void> ShowError(Console& console, std::string_view message);

// Asks for Y or N in the current window (a prompt window of one row): a line
// of one character, folded to upper case; any other answer brings the error
// box "You must specify Yes or No (Y/N)" and the question again. A preset
// answer is typed in for the first asking.
Outcome<bool> AskYesNo(Console& console, PresetAnswer* preset = nullptr);

}  // namespace qinstall
