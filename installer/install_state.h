// The install state: one record for the whole installer run, owned by the
// driver. The dialogs return values that the driver stores here; the stages
// get the fields they read as arguments.
#pragma once

#include <string>
#include <vector>

#include "base/fixed_string.h"
#include "console/console.h"
#include "system/info_segment.h"

namespace qinstall {

struct InstallState {
  TypedPath sourcePath;
  TypedPath targetPath;
  bool terminalChosen = false;
  FileSpec configSysPath;
  const GlobalInfoSegment* systemInfo = nullptr;
  WindowHandle bannerWindow = 0;
  FileSpec commandParameter;
  // Why a step failed or the run ended early, one line each (UTF-8), for
  // standard error once the screen is restored: the error box that said it
  // is gone by then.
  std::vector<std::string> reasons;
  bool stepFailed = false;  // the run goes on, and ends with status 6
};

}  // namespace qinstall
