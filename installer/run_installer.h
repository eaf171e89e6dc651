// The installer driver: tells the two modes apart, runs the dialogue and the
// stages in their fixed order, and ends with the three final lines.
#pragma once

#include <string>
#include <vector>

#include "base/outcome.h"
#include "console/console.h"
#include "files/file_system.h"
#include "installer/answers.h"
#include "installer/invocation.h"
#include "system/info_segment.h"
#include "system/profile.h"

namespace qinstall {

// What the driver works with; the entry point builds it from the host.
struct Platform {
  Console& console;
  FileSystem& files;
  const GlobalInfoSegment& systemInfo;
  Profile& profile;
};

// How a run ended: the exit status, and a line for standard error for every
// step that failed and for an early end, in the order they happened.
struct RunEnd {
  ExitStatus status = ExitStatus::kOk;
  std::vector<std::string> reasons;
};

// Runs the program in the mode of its command line.
//
// `preset` holds the answers typed into the questions instead of keys (the
// console is unattended for them); `given` receives the answers the run
// took. A run that reached its end has the status 0, 5 (an archive was
// damaged) or 6 (a step failed; this wins over 5).
RunEnd RunInstaller(Platform& platform, const Invocation& commandLine,
                    PresetAnswers* preset = nullptr, GivenAnswers* given = nullptr);
// The same from the parameters (without the program name), parsed as the
// entry point parses them; a refused command line gives the status kUsage.
RunEnd RunInstaller(Platform& platform, const std::vector<std::string>& parameters);

}  // namespace qinstall
