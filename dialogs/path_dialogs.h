// The path dialogs: the source path (taken as typed) and the target path (a
// full path with drive, created level by level when missing).
#pragma once

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/fixed_string.h"
#include "platform/outcome.h"

namespace qinstall {

using Path = FixedString<65>;

// The source path as typed, possibly empty.
Outcome<Path> AskSourcePath(Console& console);

// A path that matches "?:\*", less one trailing backslash, and that names an
// existing file or directory when the dialog returns.
Outcome<Path> AskTargetPath(Console& console, FileSystem& files);

}  // namespace qinstall
