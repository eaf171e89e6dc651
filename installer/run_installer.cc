#include "installer/run_installer.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dialogs/dialog.h"
#include "dialogs/option_prompts.h"
#include "dialogs/path_dialogs.h"
#include "installer/answers.h"
#include "installer/install_state.h"
#include "package/extract.h"
#include "package/unpack.h"
#include "platform/cp437.h"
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

// Whether `name` begins with the letter of a mapped drive ("A:\X.QAR").
bool NamesMappedDrive(FileSystem& files, std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = static_cast<char>(name[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' && files.Exists(std::string(1, letter) + ":\\");
}

// Why an archive could not be opened, for standard error.
std::string OpenFailure(ResultCode code) {
  std::string reason;
  switch (code) {
    case ResultCode::kFileNotFound: reason = "no such file"; break;
    case ResultCode::kPathNotFound: reason = "no such directory"; break;
    case ResultCode::kAccessDenied: reason = "not a file that may be read and erased"; break;
    case ResultCode::kSharingViolation: reason = "in use by another process"; break;
    case ResultCode::kInvalidName: reason = "not a name the system can hold"; break;
    case ResultCode::kNameTooLong: reason = "name too long"; break;
    default: reason = "cannot be opened"; break;
  }
  return reason + " (RC = " + std::to_string(Number(code)) + ")";
}

// "-E NAME": unpack that one archive in the current directory and end. The
// "Expanding" window is left open: its last lines stay on the screen.
//
// A name on a mapped drive is the system's own, converted from UTF-8 once
// here; any other is a host name as the shell meant it (relative to the
// working directory, ".." and absolute paths allowed). Either way the
// members go only into the current directory.
Stop RunExtractOnly(Platform& platform, InstallState& state, std::string_view archive) {
  state.bannerWindow = OpenDialog(platform.console, "Expanding", 25, 5, 30, 10);
  FileSystem& files = platform.files;
  OpenedArchive opened;
  ResultCode code = ResultCode::kOk;
  const std::optional<std::string> systemText = Utf8ToCp437(archive);
  if (NamesMappedDrive(files, archive)) {
    // A name longer than the parameter field is not cut: a cut name could
    // name, and then erase, another file.
    if (!systemText) {
      code = ResultCode::kInvalidName;
    } else if (systemText->size() > state.commandParameter.kCapacity) {
      code = ResultCode::kNameTooLong;
    } else {
      state.commandParameter = *systemText;
      code = files.Open(state.commandParameter.View(), Access::kReadWrite, opened.file);
      opened.erase = [&files, name = state.commandParameter.View()](const File& read) {
        files.DeleteIfStill(name, read);
      };
    }
  } else {
    // Messages show the name in the system's text; a character it has no
    // form for shows as '?'.
    std::string shown = systemText.value_or(std::string(archive));
    if (!systemText) {
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      }
    }
    state.commandParameter = shown;
    code = files.OpenHostName(std::string(archive), Access::kReadWrite, opened.file);
    opened.erase = [&files, name = std::string(archive)](const File& read) {
      files.DeleteHostNameIfStill(name, read);
    };
  }
  if (code != ResultCode::kOk) {
    if (platform.errorLines) {
      platform.errorLines->push_back("qinstall: cannot open the archive " + std::string(archive) +
                                     ": " + OpenFailure(code));
    }
    return Stop{ExitStatus::kNoArchive};
  }
  opened.shownName = state.commandParameter.View();
  const Outcome<ExtractResult> result =
      ExtractOpenedArchive(platform.files, platform.console, opened);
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
  // Memory refused anywhere in the run ends it here, where the screen is
  // still up to say so; what the run was writing was dropped on the way.
  try {
    // The file layer never halts the program on a failed operation: every
    // operation only returns its result code, so there is nothing to switch off.
    InstallState state;
    if (commandLine.mode == CommandLine::Mode::kExtract) {
      return RunExtractOnly(platform, state, commandLine.archive);
    }
    PresetAnswers none;
    GivenAnswers taken;
    return RunInteractive(platform, state, preset ? *preset : none, given ? *given : taken);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  try {
    platform.console.NewLine();
    platform.console.Write(kOutOfMemoryMessage);
  } catch (...) {
    // Still no memory: standard error alone says it.
  }
  return Stop{ExitStatus::kFatal, kOutOfMemoryMessage.data()};
}

Stop RunInstaller(Platform& platform, const std::vector<std::string>& parameters) {
  const ParsedCommandLine parsed = ParseCommandLine(parameters);
  if (!parsed.error.empty()) return Stop{ExitStatus::kUsage, "qinstall: the command line was refused"};
  return RunInstaller(platform, parsed.line);
}

}  // namespace qinstall
