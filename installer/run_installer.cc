#include "installer/run_installer.h"

#include <algorithm>
#include <string_view>

#include "dialogs/dialog.h"
#include "dialogs/option_prompts.h"
#include "dialogs/path_dialogs.h"
#include "installer/answers.h"
#include "installer/install_state.h"
#include "package/extract.h"
#include "package/unpack.h"
#include "system/config_sys.h"
#include "system/copy_files.h"
#include "system/program_group.h"

namespace qinstall {
namespace {

// The maker's lines in the banner. The number and the address are fictional.
constexpr std::string_view kMakerName = "Kalmeno";
constexpr std::string_view kFaxAndBbs = "+1 555 0142";
constexpr std::string_view kEmail = "support@kalmeno.example";

constexpr std::string_view kFinalLines[] = {
    "If you updated your CONFIG.SYS file, changes will take",
    "effect when you boot next time.  You will have to",
    "reboot if you want to start Tavimo/Pixamo now.",
};

Stop EndOf(ExtractResult result) {
  switch (result) {
    case ExtractResult::kNotOpened: return Stop{ExitStatus::kNoArchive};
    case ExtractResult::kDamaged: return Stop{ExitStatus::kDamaged};
    case ExtractResult::kExtracted: break;
  }
  return Stop{ExitStatus::kOk};
}

// "-E NAME": unpack that one archive in the current directory and end. The
// "Expanding" window is left open: its last lines stay on the screen.
Stop RunExtractOnly(Platform& platform, InstallState& state, std::string_view archive) {
  state.commandParameter = archive;
  state.bannerWindow = OpenDialog(platform.console, "Expanding", 25, 5, 30, 10);
  // An archive name longer than the parameter field is not cut: a cut name
  // could name, and then erase, another file. It counts as one that cannot be
  // opened.
  if (archive.size() > state.commandParameter.kCapacity) return Stop{ExitStatus::kNoArchive};
  const Outcome<ExtractResult> result =
      ExtractArchive(platform.files, platform.console, state.commandParameter);
  if (!result) return result.GetStop();
  return EndOf(*result);
}

void OpenBanner(Console& console, InstallState& state) {
  state.bannerWindow = OpenDialog(console, "Install", 12, 1, 55, 6);
  console.Write(kMakerName);
  console.NewLine();
  console.NewLine();
  console.Write("Fax/BBS:  ");
  console.Write(kFaxAndBbs);
  console.NewLine();
  console.Write("Internet: ");
  console.Write(kEmail);
  console.NewLine();
}

// A source path holds something to install when the copying would find at
// least one file of the distribution copy list there.
bool HoldsSomethingToInstall(FileSystem& files, std::string_view sourcePath) {
  return !DistributionCopies(files, kDistributionCopyList, sourcePath, "").empty();
}

// Asks until a source path is accepted; the banner is cleared after each entry.
Outcome<void> AskForSource(Platform& platform, InstallState& state, PresetAnswer* preset) {
  for (;;) {
    Outcome<Path> typed = AskSourcePath(platform.console, preset);
    if (!typed) return typed.GetStop();
    state.sourcePath = *typed;
    const char last = state.sourcePath.Back();
    if (!state.sourcePath.Empty() && last != '\\' && last != ':') state.sourcePath.Append('\\');
    platform.console.Clear();
    if (HoldsSomethingToInstall(platform.files, state.sourcePath)) return {};
    Outcome<void> shown = ShowError(platform.console, "No programs to install in that path!");
    if (!shown) return shown;
  }
}

void WriteFinalLines(Console& console) {
  console.Clear();
  console.NewLine();
  console.NewLine();
  for (std::string_view line : kFinalLines) {
    console.Write(line);
    console.NewLine();
  }
  console.NewLine();
}

Stop RunInteractive(Platform& platform, InstallState& state, PresetAnswers& preset,
                    GivenAnswers& given) {
  Console& console = platform.console;
  state.systemInfo = &platform.systemInfo;
  const char bootDrive = state.systemInfo->BootDriveLetter();
  state.configSysPath = Concat<256>(std::string_view(&bootDrive, 1), ":\\CONFIG.SYS");
  OpenBanner(console, state);

  if (Outcome<void> source = AskForSource(platform, state, &preset.source); !source) {
    return source.GetStop();
  }
  given.source = state.sourcePath.String();
  Outcome<Path> target = AskTargetPath(console, platform.files, &preset.target);
  if (!target) return target.GetStop();
  state.targetPath = *target;
  given.target = state.targetPath.String();
  given.createTarget = preset.target.created;

  Outcome<bool> terminal = AskInstallTerminal(console, &preset.velonix);
  if (!terminal) return terminal.GetStop();
  state.terminalChosen = *terminal;
  given.velonix = state.terminalChosen;

  if (state.terminalChosen) {
    CopyDistributionFiles(console, platform.files, kDistributionCopyList, state.sourcePath,
                          state.targetPath);
  }
  const Outcome<ExtractResult> unpacked =
      UnpackInstallSet(platform.files, console, state.targetPath);
  if (!unpacked) return unpacked.GetStop();
  const Stop end = EndOf(*unpacked);

  if (state.terminalChosen) {
    Outcome<bool> inPlace = AskUpdateConfigSys(console, state.configSysPath, &preset.configSys);
    if (!inPlace) return inPlace.GetStop();
    given.configSysInPlace = *inPlace;
    if (!UpdateConfigSys(platform.files, *inPlace, state.targetPath, state.configSysPath,
                         *state.systemInfo)) {
      Outcome<void> shown = ShowError(console, "Can not update your CONFIG.SYS");
      if (!shown) return shown.GetStop();
    }
  }

  CreateProgramGroup(platform.profile, state.targetPath, state.terminalChosen);

  console.Close(state.bannerWindow);
  WriteFinalLines(console);
  return end;
}

}  // namespace

Stop RunInstaller(Platform& platform, const CommandLine& commandLine, PresetAnswers* preset,
                  GivenAnswers* given) {
  // The file layer never halts the program on a failed operation: every
  // operation only returns its result code, so there is nothing to switch off.
  InstallState state;
  if (commandLine.mode == CommandLine::Mode::kExtract) {
    return RunExtractOnly(platform, state, commandLine.archive);
  }
  PresetAnswers none;
  GivenAnswers taken;
  return RunInteractive(platform, state, preset ? *preset : none, given ? *given : taken);
}

Stop RunInstaller(Platform& platform, const std::vector<std::string>& parameters) {
  const ParsedCommandLine parsed = ParseCommandLine(parameters);
  if (!parsed.error.empty()) return Stop{ExitStatus::kUsage, "qinstall: the command line was refused"};
  return RunInstaller(platform, parsed.line);
}

}  // namespace qinstall
