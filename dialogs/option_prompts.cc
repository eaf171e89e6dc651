#include "dialogs/option_prompts.h"

#include "dialogs/dialog.h"

namespace qinstall {

namespace {

// The help window, then the prompt window whose title is the question, and
// the answer; both windows are closed again before it returns.
Outcome<bool> AskWithHelp(Console& console, WindowHandle help, std::string_view question,
                          PresetAnswer* preset) {
  // Opened after the help so that it is the current window, the one AskYesNo clears and reads
  // from. It takes rows 10 to 12, clear of the help windows, which start at rows 14 and 15.
  const WindowHandle prompt = OpenDialog(console, question, 28, 10, 25, 1);
  Outcome<bool> answer = AskYesNo(console, preset);
  if (answer.Stopped()) return answer;
  console.Close(prompt);
  console.Close(help);
  return answer;
}

}  // namespace

Outcome<bool> AskInstallTerminal(Console& console, PresetAnswer* preset) {
  const WindowHandle help = OpenDialog(console, "Help", 15, 15, 45, 6);
  WriteLines(console,
             {"If you want to install Velonix enter Y.", "Velonix is an OS/2 Presentation Manager",
              "terminal emulator, written with Pixamo in", "mind.  It supports all communication",
              "protocols supported by Pixamo."});
  return AskWithHelp(console, help, "Install Velonix (Y/N)", preset);
}

Outcome<bool> AskUpdateConfigSys(Console& console, std::string_view configSysPath,
                                 PresetAnswer* preset) {
  const WindowHandle help = OpenDialog(console, "Help", 16, 14, 45, 12);
  const std::string pathLine = "update your " + std::string(configSysPath) + " file to let the";
  WriteLines(console,
             {"The installation program can automaticly", pathLine,
              "installed programs run.  If you select", "not to update your CONFIG.SYS file, you",
              "get a copy of how the CONFIG.SYS file", "would have been updated, in the target",
              "path.  If you select to update CONFIG.SYS", "a copy of your old file will be stored",
              "as CONFIG.OLD"});
  return AskWithHelp(console, help, "Update CONFIG.SYS (Y/N)", preset);
}

}  // namespace qinstall
