// The entry point: builds the platform from the host (drives, console
// back-end, profile), runs the installer, and turns its end into an exit
// status once the terminal is restored.
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "installer/run_installer.h"
#include "platform/curses_terminal.h"
#include "platform/headless_terminal.h"
#include "platform/temporary_files.h"

namespace {

using qinstall::ExitStatus;

constexpr const char* kUsage =
    "usage: qinstall            run the installer\n"
    "       qinstall -E ARCHIVE unpack one package archive in the current directory\n"
    "\n"
    "Drives are host directories named by QINSTALL_DRIVE_A .. QINSTALL_DRIVE_Z;\n"
    "QINSTALL_BOOT_DRIVE names the boot drive (C when unset), QINSTALL_PROFILE the\n"
    "profile file. With standard input not a terminal, keys are read from it and\n"
    "screen snapshots are written to standard output. See qinstall(1).\n";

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

}  // namespace

int main(int argc, char** argv) {
  qinstall::OpenClosedStandardDescriptors();
  qinstall::RemoveTemporariesOnSignals();
  std::vector<std::string> parameters(argv + 1, argv + argc);
  if (parameters.size() == 1 && (parameters[0] == "--help" || parameters[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parameters.size() == 1 && parameters[0] == "--version") {
    std::puts("qinstall " QI_VERSION);
    return 0;
  }

  std::setlocale(LC_ALL, "");
  // A file size limit must fail a write with a result code, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);

  std::unique_ptr<qinstall::Terminal> terminal;
  if (isatty(STDIN_FILENO)) {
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
    terminal = std::make_unique<qinstall::HeadlessTerminal>(std::cin, std::cout);
  }

  qinstall::Console console(*terminal);
  qinstall::FileSystem files = qinstall::FileSystem::FromEnvironment();
  const qinstall::GlobalInfoSegment systemInfo = qinstall::GlobalInfoSegment::FromEnvironment();
  qinstall::Profile profile(ProfilePath(files, systemInfo.BootDriveLetter()));
  qinstall::Platform platform{console, files, systemInfo, profile};

  const qinstall::Stop end = qinstall::RunInstaller(platform, parameters);
  console.Finish();
  terminal.reset();
  std::cout.flush();
  if (end.message) std::fprintf(stderr, "%s\n", end.message);
  return Exit(end.status);
}
