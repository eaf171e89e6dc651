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
#include <string>
#include <vector>

#include "installer/command_line.h"
#include "installer/default_drives.h"
#include "installer/run_installer.h"
#include "platform/curses_terminal.h"
#include "platform/headless_terminal.h"
#include "platform/temporary_files.h"

extern char** environ;

namespace {

using qinstall::CommandLine;
using qinstall::ExitStatus;

// The user profile: QINSTALL_PROFILE, or OS2\PROGRAMS.INI on the boot drive.
std::string ProfilePath(qinstall::FileSystem& files, char bootDrive) {
  if (const char* named = std::getenv("QINSTALL_PROFILE"); named && *named) return named;
  const std::string drive = std::string(1, bootDrive) + ":\\";
  std::string host;
  if (files.HostPath(drive + "OS2\\PROGRAMS.INI", host) == qinstall::ResultCode::kOk) return host;
  // No OS2 directory yet: the profile layer makes it beside the root.
  if (files.HostPath(drive, host) == qinstall::ResultCode::kOk) return host + "/OS2/PROGRAMS.INI";
  return {};
}

int Exit(ExitStatus status) { return static_cast<int>(status); }

void ErrorLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

int main(int argc, char** argv) {
  qinstall::OpenClosedStandardDescriptors();
  qinstall::RemoveTemporariesOnSignals();
  const qinstall::ParsedCommandLine parsed =
      qinstall::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    ErrorLine(parsed.error);
    ErrorLine(qinstall::kUsageLine);
    return Exit(ExitStatus::kUsage);
  }
  const CommandLine& commandLine = parsed.line;
  if (commandLine.Named() || commandLine.recordFile) {
    ErrorLine("qinstall: named answers, --answers, --record and --dry-run are not available yet");
    return Exit(ExitStatus::kUsage);
  }
  if (commandLine.mode == CommandLine::Mode::kHelp) {
    std::fputs(qinstall::kUsage, stdout);
    return 0;
  }
  if (commandLine.mode == CommandLine::Mode::kVersion) {
    std::puts("qinstall " QI_VERSION);
    return 0;
  }
  const bool extractOnly = commandLine.mode == CommandLine::Mode::kExtract;

  std::setlocale(LC_ALL, "");
  // A file size limit must fail a write with a result code, not kill us; so
  // must a reader of the snapshots that goes away.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  // Drives: the environment's, or for a first run without set-up the
  // working directory as A: and a system tree in the user's data directory.
  const std::string workingDirectory = WorkingDirectory();
  std::optional<qinstall::DefaultDrives> defaults;
  qinstall::DriveMap drives = qinstall::DriveMap::FromEnvironment();
  if (!extractOnly && !qinstall::AnyDriveVariable(environ)) {
    defaults = qinstall::MakeDefaultDrives(workingDirectory, std::getenv("XDG_DATA_HOME"),
                                           std::getenv("HOME"));
    if (!defaults->error.empty()) {
      ErrorLine("qinstall: " + defaults->error);
      return Exit(ExitStatus::kNoTerminal);
    }
    drives.Map('A', defaults->a);
    drives.Map('C', defaults->c);
    // Before the screen starts; a full screen hides it, so it comes again at the end.
    ErrorLine(qinstall::DefaultDrivesLine(*defaults));
  }

  std::unique_ptr<qinstall::Terminal> terminal;
  qinstall::HeadlessTerminal* headless = nullptr;
  // The extract-only mode reads no keys unless an error box waits, so its
  // screen can go to a file from a terminal as well.
  const bool fullScreen =
      isatty(STDIN_FILENO) && (!extractOnly || isatty(STDOUT_FILENO));
  if (fullScreen) {
    if (!isatty(STDOUT_FILENO)) {
      std::fputs("qinstall: standard output is not a terminal; to run without one, pipe the "
                 "answers into standard input\n", stderr);
      return Exit(ExitStatus::kNoTerminal);
    }
    std::string why;
    terminal = qinstall::CursesTerminal::Start(why);
    if (!terminal) {
      std::fprintf(stderr, "qinstall: %s\n", why.c_str());
      return Exit(ExitStatus::kNoTerminal);
    }
  } else {
    std::ios::sync_with_stdio(false);
    auto keys = std::make_unique<qinstall::HeadlessTerminal>(std::cin, std::cout);
    headless = keys.get();
    terminal = std::move(keys);
  }

  qinstall::Console console(*terminal);
  qinstall::FileSystem files(std::move(drives), workingDirectory);
  const qinstall::GlobalInfoSegment systemInfo = qinstall::GlobalInfoSegment::FromEnvironment();
  qinstall::Profile profile(ProfilePath(files, systemInfo.BootDriveLetter()));
  qinstall::Platform platform{console, files, systemInfo, profile};

  const qinstall::Stop end = qinstall::RunInstaller(platform, commandLine);
  console.Finish();
  std::size_t unusedAnswers = 0;
  if (headless && !extractOnly) unusedAnswers = headless->CountUnusedAnswers();
  terminal.reset();
  std::cout.flush();
  if (end.message) std::fprintf(stderr, "%s\n", end.message);
  if (!extractOnly) {
    for (const std::string& line : qinstall::UnmappedDriveLines(files, console.TypedLines())) {
      ErrorLine(line);
    }
  }
  if (unusedAnswers > 0) {
    std::fprintf(stderr, "qinstall: warning: %zu answer%s on standard input %s not used\n",
                 unusedAnswers, unusedAnswers == 1 ? "" : "s", unusedAnswers == 1 ? "was" : "were");
  }
  if (defaults) ErrorLine(qinstall::DefaultDrivesLine(*defaults));
  return Exit(end.status);
}
