#include "installer/install_set.h"

#include "base/fixed_string.h"
#include "dialogs/dialog.h"

namespace qinstall {

std::string UnpackFailure(std::string_view action, std::string_view name, ResultCode code) {
  return "Can not " + std::string(action) + " " + std::string(name) +
         ".  RC = " + std::to_string(Number(code));
}

ResultCode MakeTargetCurrent(FileSystem& files, std::string_view targetPath) {
  FixedString<255> upper(targetPath);
  upper.UpperCase();
  const std::string_view workPath = upper.View();
  if (WildcardMatch("?:*", workPath)) {
    const int drive = static_cast<unsigned char>(workPath[0]) - 64;
    if (drive <= 0) return ResultCode::kInvalidDrive;
    if (const ResultCode code = files.SelectDisk(static_cast<unsigned>(drive));
        code != ResultCode::kOk) {
      return code;
    }
  }
  return files.ChangeDirectory(workPath);
}

Outcome<Unpacked> UnpackInstallSet(FileSystem& files, Console& console, std::string_view targetPath,
                                   std::vector<std::string>& shown) {
  const WindowHandle window = OpenDialog(console, "Expanding", 25, 5, 30, 10);
  Unpacked result;
  // Shows a failure that the run goes on from.
  auto fail = [&](const std::string& message) -> Outcome<void> {
    result.failed = true;
    shown.push_back(message);
    return ShowError(console, message);
  };

  // Elsewhere the plain names would find, unpack and erase another
  // directory's archives (the distribution's, for a run started there).
  if (const ResultCode code = MakeTargetCurrent(files, targetPath); code != ResultCode::kOk) {
    const Outcome<void> reported = fail(UnpackFailure("change to directory", targetPath, code));
    if (reported.Stopped()) return reported.GetStop();
    console.Close(window);
    return result;
  }

  for (std::size_t n = 0;; ++n) {
    const std::string_view name = ListItem(kInstallSetList, n);
    if (name.empty()) break;  // past the last name of the list
    const FixedString<20> item(name);
    // An archive that is absent is passed over; one that is there but
    // cannot be opened (a directory, read-only, in use) is reported.
    ExtractReport report;
    File probe;
    ResultCode code = files.Open(item.View(), Access::kRead, probe);
    if (code == ResultCode::kFileNotFound || code == ResultCode::kPathNotFound) continue;
    if (code == ResultCode::kOk) {
      probe.Close();
      const Outcome<ExtractResult> extracted = ExtractArchive(files, console, item.View(), &report);
      if (!report.shown.empty()) shown.push_back(report.shown);
      if (extracted.Stopped()) return extracted.GetStop();
      if (*extracted == ExtractResult::kDamaged) result.damaged = true;
      if (*extracted != ExtractResult::kNotOpened) continue;
      code = report.openCode;
    }
    const Outcome<void> reported = fail(UnpackFailure("open archive", item.View(), code));
    if (reported.Stopped()) return reported.GetStop();
  }

  console.Close(window);
  return result;
}

}  // namespace qinstall
