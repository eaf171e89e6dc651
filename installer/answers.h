// Named answers: checked against the system before anything changes, read
// from and written to answer files, and handed to the dialogs as the text a
// person would type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "dialogs/path_dialogs.h"
#include "files/file_system.h"
#include "installer/invocation.h"

namespace qinstall {

// The answers as the dialogs take them: code page 437 text, "Y" or "N".
struct PresetAnswers {
  PresetAnswer source;
  TargetAnswers target;
  PresetAnswer velonix;
  PresetAnswer configSys;
};

// The answers a run took, question by question, for --record.
struct GivenAnswers {
  std::optional<std::string> source;  // code page 437, as accepted
  std::optional<std::string> target;
  std::optional<bool> createTarget;
  std::optional<bool> velonix;
  std::optional<bool> configSysInPlace;
};

// What the checks found out: the answers to type, and what the run will do.
struct CheckedAnswers {
  PresetAnswers preset;
  std::vector<std::string> problems;  // one line each, for standard error
  TypedPath sourcePath;               // normalised as the driver normalises it
  TypedPath targetPath;               // less one trailing backslash
  bool targetExists = false;
  bool velonix = false;
  bool configSysInPlace = false;
};

// Works out which questions the run will ask and checks every answer it
// needs against the drives, reading the file system only: each drive the
// answers use is mapped and its root is there (a directory, or an image
// that opened), the source holds something to install, the target is a
// complete drive-and-path name that the run can make or write in, a missing
// target has create-target yes, values are well formed. A drive in
// `drivesTheRunMakes` (letters; the first run's default C:) may be missing:
// the run makes it. The boot drive, where CONFIG.SYS is updated and (with
// `profileOnBootDrive`) the program group registered, is checked as the
// others when the run writes there. An answer the run does not need is
// accepted.
struct BootDrive {
  char letter = 'C';
  bool holdsProfile = true;  // no QINSTALL_PROFILE names another file
};
CheckedAnswers CheckNamedAnswers(FileSystem& files, const NamedAnswers& answers,
                                 std::string_view drivesTheRunMakes = {}, BootDrive bootDrive = {});

// Why a value is not one its key takes ("" when it is): yes|no (or y|n)
// for create-target and velonix, in-place|copy for config-sys; any case.
std::string ValueProblem(std::string_view key, std::string_view value);

// Reads an answer file: "key = value" lines (keys in any case), '#' comment
// lines and blank lines; at most 1 MiB, lines of at most 4096 bytes.
// Unknown or repeated keys, bad values and long lines are problems that
// name their line ("FILE:LINE: ..."); a file that cannot be read, or is
// larger, is one that names the file. False when there were any.
bool ReadAnswerFile(const std::string& path, NamedAnswers& answers,
                    std::vector<std::string>& problems);

// The text of an answer file holding the given answers.
std::string AnswerFileText(const GivenAnswers& given);

}  // namespace qinstall
