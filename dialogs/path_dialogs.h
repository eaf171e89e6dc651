// The path dialogs: the source path (taken as typed) and the target path (a
// full path with drive, created level by level when missing).
#pragma once

#include <optional>

#include "base/fixed_string.h"
#include "base/outcome.h"
#include "console/console.h"
#include "files/file_system.h"

namespace qinstall {

// The source path as typed, possibly empty. A preset answer is typed in.
Outcome<TypedPath> AskSourcePath(Console& console, PresetAnswer* preset = nullptr);

// What the target path dialog is given ahead, and what it was answered.
struct TargetAnswers {
  PresetAnswer path;            // typed into the target input once
  PresetAnswer create;          // typed into "Create directory (Y/N)" once
  std::optional<bool> created;  // the last answer to that question, when asked
};

// A path that matches "?:\*", less one trailing backslash, and that names an
// existing file or directory when the dialog returns.
Outcome<TypedPath> AskTargetPath(Console& console, FileSystem& files,
                                 TargetAnswers* answers = nullptr);

}  // namespace qinstall
