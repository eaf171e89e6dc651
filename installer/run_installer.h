// The installer driver: tells the two modes apart, runs the dialogue and the
// stages in their fixed order, and ends with the three final lines.
#pragma once

#include <string>
#include <vector>

#include "installer/answers.h"
#include "installer/command_line.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/outcome.h"
#include "platform/profile.h"
#include "platform/system_services.h"

namespace qinstall {

// What the driver works with; the entry point builds it from the host.
struct Platform {
  Console& console;
  FileSystem& files;
  const GlobalInfoSegment& systemInfo;
  Profile& profile;
  // Lines for standard error, written once the screen is restored (the
  // screen would hide them); none are kept when null.
  std::vector<std::string>* errorLines = nullptr;
};

// Runs the program in the mode of its command line. Returns how the run
// ended: the exit status, and for an early end the message for standard
// error.
//
// `preset` holds the answers typed into the questions instead of keys (the
// console is unattended for them); `given` receives the answers the run
// took. A run that reached its end has the status 0, 5 or 6.
Stop RunInstaller(Platform& platform, const CommandLine& commandLine,
                  PresetAnswers* preset = nullptr, GivenAnswers* given = nullptr);
// The same from the parameters (without the program name), parsed as the
// entry point parses them; a refused command line gives Stop{kUsage}.
Stop RunInstaller(Platform& platform, const std::vector<std::string>& parameters);

}  // namespace qinstall
