// The entry point: reads the command line, builds the platform from the host
// (drives, console back-end, profile), runs the installer, and turns its end
// into an exit status once the terminal is restored.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "base/memory.h"
#include "base/process.h"
#include "console/curses_terminal.h"
#include "console/headless_terminal.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "installer/answers.h"
#include "installer/default_drives.h"
#include "installer/dry_run.h"
#include "installer/invocation.h"
#include "installer/run_installer.h"
#include "system/info_segment.h"

extern char** environ;

namespace {

using qinstall::ExitStatus;
using qinstall::Invocation;

// The host file QINSTALL_PROFILE names for the profile, or null.
const char* NamedProfile() {
  const char* named = std::getenv("QINSTALL_PROFILE");
  return named && *named ? named : nullptr;
}

// The user profile: QINSTALL_PROFILE, or OS2\PROGRAMS.INI on the boot drive,
// through the file layer where the host has no path to it (a disk image).
qinstall::Profile MakeProfile(qinstall::FileSystem& files, char bootDrive) {
  if (const char* named = NamedProfile()) {
    return qinstall::Profile(files, qinstall::HostName{named});
  }
  const std::string drive = std::string(1, bootDrive) + ":\\";
  std::string host;
  if (files.HostPath(drive + "OS2\\PROGRAMS.INI", host) == qinstall::ResultCode::kOk) {
    return qinstall::Profile(files, qinstall::HostName{host});
  }
  // No OS2 directory yet: the profile layer makes it beside the root.
  if (files.HostPath(drive, host) == qinstall::ResultCode::kOk) {
    return qinstall::Profile(files, qinstall::HostName{host + "/OS2/PROGRAMS.INI"});
  }
  return qinstall::Profile(files, drive + "OS2\\PROGRAMS.INI");
}

int Exit(ExitStatus status) { return static_cast<int>(status); }

// Every line for standard error: names in it shown, never obeyed.
void ErrorLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", qinstall::ShownText(line).c_str());
}

// Whether a run got through all its steps, even with one failed.
bool ReachedItsEnd(ExitStatus status) {
  return status == ExitStatus::kOk || status == ExitStatus::kDamaged ||
         status == ExitStatus::kStepFailed;
}

// Writes the record of the answers whole or not at all; why not, or "".
std::string Record(qinstall::FileSystem& files, const std::string& path, const std::string& text) {
  qinstall::FileReplacement file;
  qinstall::ResultCode code = files.Replace(qinstall::HostName{path}, file);
  if (code == qinstall::ResultCode::kOk) code = file.Write(text);
  if (code == qinstall::ResultCode::kOk) code = file.Commit(qinstall::Durability::kSynced);
  if (code == qinstall::ResultCode::kOk) return {};
  return "RC = " + std::to_string(qinstall::Number(code));
}

std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

int Run(int argc, char** argv) {
  const qinstall::ParsedInvocation parsed =
      qinstall::ParseInvocation(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    ErrorLine(parsed.error);
    ErrorLine(qinstall::kUsageLine);
    return Exit(ExitStatus::kUsage);
  }
  Invocation commandLine = parsed.line;
  if (commandLine.mode == Invocation::Mode::kHelp) {
    std::fputs(qinstall::kUsage, stdout);
    return 0;
  }
  if (commandLine.mode == Invocation::Mode::kVersion) {
    std::puts("qinstall " QI_VERSION);
    return 0;
  }
  const bool extractOnly = commandLine.mode == Invocation::Mode::kExtract;
  const bool named = commandLine.Named();
  if (commandLine.answersFile) {
    // The command line's answers take precedence over the file's.
    qinstall::NamedAnswers fromFile;
    std::vector<std::string> problems;
    if (!qinstall::ReadAnswerFile(*commandLine.answersFile, fromFile, problems)) {
      for (const std::string& problem : problems) ErrorLine(problem);
      return Exit(ExitStatus::kUsage);
    }
    commandLine.answers.FillFrom(fromFile);
  }
  // Only a file takes the record: known before anything changes, the first
  // run's default drives included.
  const std::string workingDirectory = WorkingDirectory();
  if (commandLine.recordFile) {
    qinstall::FileSystem host(qinstall::DriveMap(), workingDirectory);
    if (const std::string what = host.ReplaceRefusal(qinstall::HostName{*commandLine.recordFile});
        !what.empty()) {
      ErrorLine("qinstall: --record " + *commandLine.recordFile + ": it is " + what +
                ", not a file");
      return Exit(ExitStatus::kUsage);
    }
  }

  std::setlocale(LC_ALL, "");
  // A file size limit must fail a write with a result code, not kill us; so
  // must a reader of the snapshots that goes away.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  // Drives: the environment's, or for a first run without set-up the
  // working directory as A: and a system tree in the user's data directory.
  std::optional<qinstall::DefaultDrives> defaults;
  qinstall::DriveMap drives = qinstall::DriveMap::FromEnvironment();
  if (!extractOnly && !qinstall::AnyDriveVariable(environ)) {
    // A dry run makes nothing, not even this: it says what it would make.
    defaults = qinstall::MakeDefaultDrives(workingDirectory, std::getenv("XDG_DATA_HOME"),
                                           std::getenv("HOME"), !commandLine.dryRun);
    if (!defaults->error.empty()) {
      ErrorLine("qinstall: " + defaults->error);
      return Exit(ExitStatus::kNoTerminal);
    }
    drives.Map('A', defaults->a);
    drives.Map('C', defaults->c);
    // Before the screen starts; a full screen hides it, so it comes again at the end.
    ErrorLine(qinstall::DefaultDrivesLine(*defaults));
  }

  // An image we cannot use ends the run before the screen starts.
  qinstall::FileSystem files(drives, workingDirectory);
  files.StartInCurrentVariable();
  if (!files.Refusal().empty()) {
    ErrorLine("qinstall: " + files.Refusal());
    return Exit(ExitStatus::kNoTerminal);
  }
  for (const std::string& notice : files.Notices()) ErrorLine("qinstall: " + notice);
  const qinstall::GlobalInfoSegment systemInfo = qinstall::GlobalInfoSegment::FromEnvironment();

  // Named answers are checked before anything changes, and before a screen.
  qinstall::CheckedAnswers checked;
  if (named) {
    // The first run's default C: is made when missing; the checks take it as there.
    checked = qinstall::CheckNamedAnswers(files, commandLine.answers, defaults ? "C" : "",
                                          {systemInfo.BootDriveLetter(), !NamedProfile()});
    if (!checked.problems.empty()) {
      for (const std::string& problem : checked.problems) ErrorLine(problem);
      return Exit(ExitStatus::kUsage);
    }
    if (commandLine.dryRun) {
      std::ostringstream plan;
      if (defaults && !defaults->missing.empty()) plan << "create " << defaults->missing << "\n";
      std::vector<std::string> reasons;
      const ExitStatus planned = qinstall::PrintPlan(files, systemInfo, checked, plan, reasons);
      std::cout << qinstall::ShownText(plan.str()) << std::flush;
      for (const std::string& reason : reasons) ErrorLine(reason);
      return Exit(planned);
    }
  }

  std::unique_ptr<qinstall::Terminal> terminal;
  qinstall::HeadlessTerminal* headless = nullptr;
  // The extract-only mode and a run with named answers read no keys (but for
  // the extract-only mode's error box), so their screen can go to a file
  // from a terminal as well.
  const bool fullScreen =
      isatty(STDIN_FILENO) && ((!extractOnly && !named) || isatty(STDOUT_FILENO));
  if (fullScreen) {
    if (!isatty(STDOUT_FILENO)) {
      std::fputs(
          "qinstall: standard output is not a terminal; to run without one, pipe the "
          "answers into standard input\n",
          stderr);
      return Exit(ExitStatus::kNoTerminal);
    }
    std::string why;
    terminal = qinstall::CursesTerminal::Start(why);
    if (!terminal) {
      ErrorLine("qinstall: " + why);
      return Exit(ExitStatus::kNoTerminal);
    }
  } else {
    std::ios::sync_with_stdio(false);
    auto keys = std::make_unique<qinstall::HeadlessTerminal>(std::cin, std::cout);
    headless = keys.get();
    terminal = std::move(keys);
  }

  qinstall::Console console(*terminal);
  console.SetUnattended(named);
  qinstall::Profile profile = MakeProfile(files, systemInfo.BootDriveLetter());
  qinstall::Platform platform{console, files, systemInfo, profile};

  qinstall::GivenAnswers given;
  qinstall::RunEnd end =
      qinstall::RunInstaller(platform, commandLine, named ? &checked.preset : nullptr, &given);
  console.Finish();
  std::size_t unusedAnswers = 0;
  if (headless && !extractOnly && !named) unusedAnswers = headless->CountUnusedAnswers();
  terminal.reset();
  std::cout.flush();
  for (const std::string& reason : end.reasons) ErrorLine(reason);
  if (!extractOnly) {
    for (const std::string& line : qinstall::UnmappedDriveLines(files, console.TypedLines())) {
      ErrorLine(line);
    }
  }
  if (unusedAnswers > 0) {
    std::fprintf(stderr, "qinstall: warning: %zu answer%s on standard input %s not used\n",
                 unusedAnswers, unusedAnswers == 1 ? "" : "s", unusedAnswers == 1 ? "was" : "were");
  }
  if (commandLine.recordFile && ReachedItsEnd(end.status)) {
    if (const std::string why =
            Record(files, *commandLine.recordFile, qinstall::AnswerFileText(given));
        !why.empty()) {
      ErrorLine("qinstall: the answers were not recorded in " + *commandLine.recordFile + ": " +
                why);
      end.status = ExitStatus::kStepFailed;  // also over 5: a step failed
    }
  }
  if (defaults) ErrorLine(qinstall::DefaultDrivesLine(*defaults));
  return Exit(end.status);
}
}  // namespace

int main(int argc, char** argv) {
  qinstall::OpenClosedStandardDescriptors();
  qinstall::CleanUpOnEndingSignals();
  // Memory refused outside the run (which says so on its screen): the
  // screen is restored on the way here.
  if (const auto status = qinstall::RunUnlessMemoryRefused([&] { return Run(argc, argv); })) {
    return *status;
  }
  std::fprintf(stderr, "%s\n", qinstall::kOutOfMemoryMessage.data());
  return Exit(ExitStatus::kFatal);
}
