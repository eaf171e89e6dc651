#include "dialogs/dialog.h"

#include <string>

#include "base/fixed_string.h"

namespace qinstall {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kBlack = 0;
constexpr std::uint8_t kLightGrey = 7;
// ShowError opens its box with width 70, and the text area is one column wider than that; the two
// numbers must change together.
constexpr std::size_t kErrorBoxColumns = 71;

// A message longer than a row of the box would wrap and push "Press Esc to
// return." out of it; the middle goes instead, so that both its start (what
// happened) and its end (usually a name) stay.
std::string ShortenedInTheMiddle(std::string_view message, std::size_t columns) {
  if (message.size() <= columns) return std::string(message);
  constexpr std::string_view kEllipsis = "...";
  // For 71 columns this keeps 68 characters, 34 from each end; an odd count gives the extra one to
  // the tail. `columns` must be at least 3, or the unsigned subtraction wraps.
  const std::size_t kept = columns - kEllipsis.size();
  const std::size_t head = kept / 2;
  return std::string(message.substr(0, head)) + std::string(kEllipsis) +
         std::string(message.substr(message.size() - (kept - head)));
}

}  // namespace

WindowHandle OpenDialog(Console& console, std::string_view title, std::uint16_t left,
                        std::uint16_t top, std::uint16_t width, std::uint16_t height) {
  WindowDefinition definition;
  definition.left = left;
  definition.top = top;
  definition.right = static_cast<std::uint16_t>(left + width + 2);
  definition.bottom = static_cast<std::uint16_t>(top + height + 1);
  definition.textColour = kBlack;
  definition.backgroundColour = kLightGrey;
  definition.cursorShown = true;
  definition.wrap = true;
  definition.hidden = false;
  definition.framed = true;
  definition.frame = {0xC9, 0xCD, 0xBB, 0xBA, 0xBA, 0xC8, 0xCD, 0xBC};  // ╔ ═ ╗ ║ ║ ╚ ═ ╝
  definition.frameTextColour = kBlack;
  definition.frameBackgroundColour = kLightGrey;
  const WindowHandle window = console.Open(definition);

  FixedString<80> decorated("\xB5 ");  // ╡
  decorated.Append(title);
  decorated.Append(" \xC6");  // ╞
  console.SetTitle(window, decorated, TitlePlacement::kCentred);
  return window;
}

void WriteLines(Console& console, std::initializer_list<std::string_view> lines) {
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) console.NewLine();
    console.Write(line);
    first = false;
  }
}

Outcome<void> ShowError(Console& console, std::string_view message) {
  const WindowHandle box = OpenDialog(console, "Error", 5, 20, 70, 3);
  console.Write(ShortenedInTheMiddle(message, kErrorBoxColumns));
  console.NewLine();
  console.NewLine();
  console.Write("Press Esc to return.");
  console.AwaitAnswer();
  // Unattended, no one is there to press Esc: the box was shown, and that is
  // its acknowledgement.
  while (!console.Unattended()) {
    Outcome<std::uint8_t> key = console.ReadKey();
    if (key.Stopped()) return key.GetStop();
    if (*key == kEsc) break;
  }
  console.Close(box);
  return {};
}

Outcome<bool> AskYesNo(Console& console, PresetAnswer* preset) {
  for (;;) {
    console.Clear();
    // The same preset is passed on every turn, so the loop relies on ReadLine typing it in only
    // once: a wrong preset offered again and again would never let an unattended run leave.
    Outcome<std::string> answer = console.ReadLine(1, preset);
    if (answer.Stopped()) return answer.GetStop();
    // An empty line becomes '\0', which is neither letter, and so ends in the error box like any
    // other wrong answer.
    const char folded = answer->empty() ? '\0' : UpperCased(*answer)[0];
    if (folded == 'Y') return true;
    if (folded == 'N') return false;
    if (Outcome<void> shown = ShowError(console, "You must specify Yes or No (Y/N)");
        shown.Stopped()) {
      return shown.GetStop();
    }
  }
}

}  // namespace qinstall
