#include "installer/dry_run.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "installer/extract_archive.h"
#include "installer/install_set.h"
#include "installer/unified_diff.h"
#include "system/config_sys.h"
#include "system/copy_files.h"
#include "system/program_group.h"

namespace qinstall {

namespace {

std::string Text(std::string_view cp437) { return Cp437ToUtf8(cp437); }

// The lines of a text file as the update reads them (CR dropped, LF, Ctrl-Z).
std::vector<std::string> FileLines(FileSystem& files, std::string_view name) {
  std::vector<std::string> lines;
  File file;
  // A file that cannot be opened counts as having no lines; a read error later on keeps those
  // already read.
  if (files.Open(name, Access::kRead, file) != ResultCode::kOk) return lines;
  std::string line;
  bool endOfFile = false;
  while (file.ReadLine(line, endOfFile) == ResultCode::kOk && !endOfFile) {
    lines.push_back(Text(line));
  }
  return lines;
}

// Splits at CR LF. A closing CR LF adds no empty line, while an empty line in between is kept:
// "A\r\n\r\nB\r\n" gives "A", "" and "B".
std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(Text(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

// A failed step's 6 wins over a damaged archive's 5.
void Worsen(ExitStatus& status, ExitStatus step) {
  // A kOk step never improves the status: after kDamaged it stays kDamaged, and a later
  // kStepFailed replaces that for good.
  if (step == ExitStatus::kStepFailed || status == ExitStatus::kOk) status = step;
}

}  // namespace

ExitStatus PrintPlan(FileSystem& files, const GlobalInfoSegment& systemInfo,
                     const CheckedAnswers& answers, std::ostream& out,
                     std::vector<std::string>& reasons) {
  ExitStatus status = ExitStatus::kOk;
  // A reason the run would give on standard error, in its words.
  const auto reason = [&reasons](std::string_view text) {
    reasons.push_back("qinstall: " + Text(text));
  };
  const std::string_view target = answers.targetPath;
  if (!answers.targetExists) out << "create " << Text(target) << "\n";

  // Copying.
  std::vector<CopyStep> copies;
  if (answers.velonix) {
    copies = DistributionCopies(files, kDistributionCopyList, answers.sourcePath, target);
  }
  for (const CopyStep& step : copies) {
    out << "copy " << Text(step.source) << " -> " << Text(step.target) << "\n";
  }

  // Unpacking, as the run does it: the target made current (only in the
  // file layer's own state), each archive of the list that will be there
  // read by the same engine in plan mode. An archive copied there by then
  // is read from the distribution.
  std::set<std::string> written;
  bool unpacking = true;
  if (answers.targetExists) {
    if (const ResultCode code = MakeTargetCurrent(files, target); code != ResultCode::kOk) {
      out << "nothing would be unpacked: " << Text(target) << " cannot be made current\n";
      reason(UnpackFailure("change to directory", target, code));
      Worsen(status, ExitStatus::kStepFailed);
      unpacking = false;
    }
  }
  for (std::size_t n = 0; unpacking; ++n) {
    const std::string_view item = ListItem(kInstallSetList, n);
    if (item.empty()) break;
    FileSpec archive;
    Access access = Access::kRead;  // a copy drops read-only; one found there must be writable
    for (const CopyStep& step : copies) {
      const std::string_view copied = step.target.View();
      if (UpperCased(copied.substr(copied.size() - std::min(copied.size(), item.size()))) ==
          UpperCased(item)) {
        archive = step.source;
      }
    }
    const bool copied = !archive.Empty();
    if (!copied && answers.targetExists) {
      File probe;
      const ResultCode code = files.Open(item, Access::kRead, probe);
      if (code != ResultCode::kFileNotFound && code != ResultCode::kPathNotFound) {
        archive = item;
        access = Access::kReadWrite;
      }
    }
    if (archive.Empty()) continue;
    out << "unpack " << Text(JoinPath<FileSpec>(target, item)) << "\n";
    File file;
    if (const ResultCode code = files.Open(archive, access, file); code != ResultCode::kOk) {
      out << "  (cannot be read: RC = " << Number(code) << ")\n";
      reason(UnpackFailure("open archive", item, code));
      Worsen(status, ExitStatus::kStepFailed);
      continue;
    }
    const PlannedArchive planned = PlanArchive(files, file, item, answers.targetExists,
                                               copied ? item : std::string_view(), written, out);
    if (!planned.reason.empty()) reason(planned.reason);
    if (planned.status == ExitStatus::kFatal) {
      // The run ends here: nothing after the unpacking takes place.
      return ExitStatus::kFatal;
    }
    Worsen(status, planned.status);
  }

  // CONFIG.SYS.
  if (answers.velonix) {
    const char bootDrive = systemInfo.BootDriveLetter();
    const FileSpec configSysPath =
        Concat<FileSpec>(std::string_view(&bootDrive, 1), ":\\CONFIG.SYS");
    const ConfigSysPlan plan =
        PlanConfigSysUpdate(files, answers.configSysInPlace, target, configSysPath);
    if (!plan.failure.empty()) {
      out << "CONFIG.SYS would not be updated: " << Text(plan.failure) << "\n";
      reason("Can not update your CONFIG.SYS: " + plan.failure);
      Worsen(status, ExitStatus::kStepFailed);
    } else {
      out << UnifiedDiff(Text(plan.input), FileLines(files, plan.input), Text(plan.output),
                         TextLines(plan.newText));
    }
  }

  // The program group.
  const ProgramEntryPlan entry = VelonixEntry(target);
  out << "program group \"" << kProgramGroupTitle << "\"";
  if (answers.velonix) {
    out << ": entry \"" << entry.title << "\" " << Text(entry.executable) << " in "
        << Text(entry.startupDirectory);
  }
  out << "\n";
  return status;
}

}  // namespace qinstall
