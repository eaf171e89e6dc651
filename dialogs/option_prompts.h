// The two yes/no questions of the installer run, each with its help window.
#pragma once

#include <string_view>

#include "base/outcome.h"
#include "console/console.h"

namespace qinstall {

// "Install Velonix (Y/N)": TRUE for yes. A preset answer is typed in.
Outcome<bool> AskInstallTerminal(Console& console, PresetAnswer* preset = nullptr);

// "Update CONFIG.SYS (Y/N)": TRUE to update CONFIG.SYS in place. The help
// text names `configSysPath`. A preset answer is typed in.
Outcome<bool> AskUpdateConfigSys(Console& console, std::string_view configSysPath,
                                 PresetAnswer* preset = nullptr);

}  // namespace qinstall
