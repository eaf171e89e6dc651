// The console the extractor writes its progress to, for the benchmarks that
// unpack as the installer does.
#pragma once

#include <sstream>

#include "console/console.h"
#include "console/headless_terminal.h"
#include "dialogs/dialog.h"

namespace qinstall::bench {

// A headless console with the "Expanding" window open, as the extractor's
// callers leave it; the screens are not looked at.
struct ExpandingConsole {
  ExpandingConsole() { OpenDialog(console, "Expanding", 25, 5, 30, 10); }
  std::istringstream keys;
  std::ostream discard{nullptr};
  HeadlessTerminal terminal{keys, discard};
  Console console{terminal};
};

}  // namespace qinstall::bench
