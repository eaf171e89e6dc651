// The installer's unpacking of one archive into the current directory: the
// archive engine (package/member_writer.h) with the installer's policy (a
// file at a member's name is replaced without a question) and its report:
// a progress line "Expanding NAME" per member in the current window, the
// error box for a member file that cannot be created or written (which
// ends the run), and the box "Archive NAME is damaged" for a damaged
// archive, which is kept. The dry run asks the same engine for its plan.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "console/console.h"
#include "files/file_system.h"

namespace qinstall {

enum class ExtractResult {
  kNotOpened,  // the archive could not be opened for reading and writing
  kExtracted,  // read to its end and erased
  kDamaged,    // read to its end, damage reported in the error box, kept
};

// An archive opened for unpacking: the file, the name its messages show,
// and how to erase it once it was read whole and sound (only while its name
// still leads to the file read).
struct OpenedArchive {
  File file;
  std::string_view shownName;
  std::function<void(const File&)> erase;
};

// What the caller may pass on of an extraction: why the archive could not
// be opened, and the reason to give on standard error once the screen is
// gone (code page 437): the error box's text, or for a damaged archive the
// verdict that names the member, the offset and what was found.
struct ExtractReport {
  ResultCode openCode = ResultCode::kOk;  // for kNotOpened
  std::string shown;
};

// Recreates every member of the archive `archiveName` in the current
// directory and erases the archive. A member file that cannot be created or
// written shows the error box and gives Stop{kFatal}.
Outcome<ExtractResult> ExtractArchive(FileSystem& files, Console& console,
                                      std::string_view archiveName,
                                      ExtractReport* report = nullptr);
// The same for an archive opened already (one named outside every drive).
Outcome<ExtractResult> ExtractOpenedArchive(FileSystem& files, Console& console,
                                            OpenedArchive& archive,
                                            ExtractReport* report = nullptr);

// The installer's words: "Can not create file NAME.  RC = N" (or "write",
// or the request to reboot for a file in use), and the reason given for a
// damaged archive.
std::string MemberFailure(std::string_view action, std::string_view name, ResultCode code);
std::string DamagedArchive(std::string_view shownName, std::string_view firstDamage);

// The dry run's view of unpacking one archive into the current directory:
// the same walk, verdict, name rule, checks of what stands at each name and
// policy as ExtractArchive, with nothing written. Each member's line goes to
// `out` ("  NAME SIZE DATE TIME", noting a file it replaces, by the names in
// `written` and on disk); `reason` gets what the run would give on standard
// error. The directory may not exist yet (`directoryExists`), and the
// archive may be read from elsewhere than where the run will find it:
// `nameThere` is then its name in the directory.
struct PlannedArchive {
  ExitStatus status = ExitStatus::kOk;  // kFatal where the run would end, kDamaged
  std::string reason;                   // code page 437
};
PlannedArchive PlanArchive(FileSystem& files, File& archive, std::string_view shownName,
                           bool directoryExists, std::string_view nameThere,
                           std::set<std::string>& written, std::ostream& out);

}  // namespace qinstall
