#include "installer/run_installer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/cp437.h"
#include "base/memory.h"
#include "dialogs/dialog.h"
#include "dialogs/option_prompts.h"
#include "dialogs/path_dialogs.h"
#include "installer/answers.h"
#include "installer/extract_archive.h"
#include "installer/install_set.h"
#include "installer/install_state.h"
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

// Keeps the text of a step's failure (code page 437, as its error box showed
// it) for standard error.
void NoteReason(InstallState& state, std::string_view text) {
  state.reasons.push_back("qinstall: " + Cp437ToUtf8(text));
}

// "-E NAME": unpack that one archive in the current directory and end. The
// "Expanding" window is left open: its last lines stay on the screen.
//
// A name on a mapped drive is the system's own, converted from UTF-8 once
// here; any other is a host name (relative to the working directory, ".."
// and absolute paths allowed) whose components are found as the file layer
// finds names: '\' separates too, and either case will do when no entry
// has exactly the spelling given. Either way the members go only into the
// current directory, and the archive is erased only where it was read.
Stop RunExtractOnly(Platform& platform, InstallState& state, std::string_view archive) {
  state.bannerWindow = OpenDialog(platform.console, "Expanding", 25, 5, 30, 10);
  FileSystem& files = platform.files;
  OpenedArchive opened;
  ResultCode code = ResultCode::kOk;
  const std::optional<std::string> systemText = Utf8ToCp437(archive);
  if (files.NamesMappedDrive(archive)) {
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
    HostName found;
    code = files.FindHostName(std::string(archive), found);
    if (code == ResultCode::kOk) code = files.Open(found, Access::kReadWrite, opened.file);
    opened.erase = [&files, found](const File& read) { files.DeleteIfStill(found, read); };
  }
  if (code != ResultCode::kOk) {
    state.reasons.push_back("qinstall: cannot open the archive " + std::string(archive) + ": " +
                            OpenFailure(code));
    return Stop{ExitStatus::kNoArchive};
  }
  opened.shownName = state.commandParameter.View();
  ExtractReport report;
  const Outcome<ExtractResult> result =
      ExtractOpenedArchive(platform.files, platform.console, opened, &report);
  if (!report.shown.empty()) NoteReason(state, report.shown);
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
    Outcome<TypedPath> typed = AskSourcePath(platform.console, preset);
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
  state.configSysPath = Concat<FileSpec>(std::string_view(&bootDrive, 1), ":\\CONFIG.SYS");
  OpenBanner(console, state);

  if (Outcome<void> source = AskForSource(platform, state, &preset.source); !source) {
    return source.GetStop();
  }
  given.source = state.sourcePath.String();
  Outcome<TypedPath> target = AskTargetPath(console, platform.files, &preset.target);
  if (!target) return target.GetStop();
  state.targetPath = *target;
  given.target = state.targetPath.String();
  given.createTarget = preset.target.created;

  Outcome<bool> terminal = AskInstallTerminal(console, &preset.velonix);
  if (!terminal) return terminal.GetStop();
  state.terminalChosen = *terminal;
  given.velonix = state.terminalChosen;

  if (state.terminalChosen) {
    // A copy that failed leaves its archive not unpacked: a failed step.
    for (const std::string& failure : CopyDistributionFiles(
             console, platform.files, kDistributionCopyList, state.sourcePath, state.targetPath)) {
      NoteReason(state, failure);
      state.stepFailed = true;
    }
  }
  std::vector<std::string> shown;
  const Outcome<Unpacked> unpacked =
      UnpackInstallSet(platform.files, console, state.targetPath, shown);
  for (const std::string& text : shown) NoteReason(state, text);
  if (!unpacked) return unpacked.GetStop();
  if (unpacked->failed) state.stepFailed = true;

  if (state.terminalChosen) {
    Outcome<bool> inPlace = AskUpdateConfigSys(console, state.configSysPath, &preset.configSys);
    if (!inPlace) return inPlace.GetStop();
    given.configSysInPlace = *inPlace;
    constexpr std::string_view kNotUpdated = "Can not update your CONFIG.SYS";
    std::string failure;
    if (!UpdateConfigSys(platform.files, *inPlace, state.targetPath, state.configSysPath,
                         *state.systemInfo, &failure)) {
      NoteReason(state, std::string(kNotUpdated) + ": " + failure);
      state.stepFailed = true;
      Outcome<void> shownBox = ShowError(console, kNotUpdated);
      if (!shownBox) return shownBox.GetStop();
    }
  }

  if (!CreateProgramGroup(platform.profile, state.targetPath, state.terminalChosen)) {
    const Profile& profile = platform.profile;
    state.reasons.push_back(
        "qinstall: Can not register the program group \"" + std::string(kProgramGroupTitle) +
        "\": the profile " +
        (profile.HostPath().empty() ? Cp437ToUtf8(profile.Name()) : profile.HostPath()) +
        " could not be read or written");
    state.stepFailed = true;
  }

  console.Close(state.bannerWindow);
  WriteFinalLines(console);
  if (state.stepFailed) return Stop{ExitStatus::kStepFailed};
  return Stop{unpacked->damaged ? ExitStatus::kDamaged : ExitStatus::kOk};
}

}  // namespace

RunEnd RunInstaller(Platform& platform, const Invocation& commandLine, PresetAnswers* preset,
                    GivenAnswers* given) {
  // The file layer never halts the program on a failed operation: every
  // operation only returns its result code, so there is nothing to switch off.
  InstallState state;
  // Memory refused anywhere in the run (a helper thread refused its stack
  // too) ends it here, where the screen is still up to say so; what the run
  // was writing was dropped on the way.
  std::optional<RunEnd> ran;
  if (RunUnlessMemoryRefused([&] {
        PresetAnswers none;
        GivenAnswers taken;
        const Stop end =
            commandLine.mode == Invocation::Mode::kExtract
                ? RunExtractOnly(platform, state, commandLine.archive)
                : RunInteractive(platform, state, preset ? *preset : none, given ? *given : taken);
        if (end.message) state.reasons.emplace_back(end.message);
        ran = RunEnd{end.status, std::move(state.reasons)};
        return 0;
      })) {
    return std::move(*ran);
  }
  try {
    platform.console.NewLine();
    platform.console.Write(kOutOfMemoryMessage);
  } catch (...) {
    // Still no memory: standard error alone says it.
  }
  // Only the last reason is kept; should even that be refused, the entry
  // point says it.
  RunEnd end{ExitStatus::kFatal, {}};
  end.reasons.emplace_back(kOutOfMemoryMessage);
  return end;
}

RunEnd RunInstaller(Platform& platform, const std::vector<std::string>& parameters) {
  const ParsedInvocation parsed = ParseInvocation(parameters);
  if (!parsed.error.empty()) {
    return RunEnd{ExitStatus::kUsage, {"qinstall: the command line was refused"}};
  }
  return RunInstaller(platform, parsed.line);
}

}  // namespace qinstall
