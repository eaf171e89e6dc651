#include "installer/dry_run.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "installer/unified_diff.h"
#include "package/archive.h"
#include "package/unpack.h"
#include "platform/cp437.h"
#include "platform/fixed_string.h"
#include "system/config_sys.h"
#include "system/copy_files.h"
#include "system/program_group.h"

namespace qinstall {

namespace {

std::string Text(std::string_view cp437) { return Cp437ToUtf8(cp437); }

std::string Stamp(std::uint16_t date, std::uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 15u, date & 31u, time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
  return text;
}

// The lines of a text file as the update reads them (CR dropped, LF, Ctrl-Z).
std::vector<std::string> FileLines(FileSystem& files, std::string_view name) {
  std::vector<std::string> lines;
  File file;
  if (files.Open(name, Access::kRead, file) != ResultCode::kOk) return lines;
  std::string line;
  bool endOfFile = false;
  while (file.ReadLine(line, endOfFile) == ResultCode::kOk && !endOfFile) {
    lines.push_back(Text(line));
  }
  return lines;
}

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

// One archive's members as the extractor would write them; false when the
// archive is damaged (the run would keep it and end with status 5).
bool PrintMembers(FileSystem& files, std::string_view archive, std::string_view targetPath,
                  bool targetExists, std::set<std::string>& written, std::ostream& out) {
  File file;
  if (files.Open(archive, Access::kRead, file) != ResultCode::kOk) {
    out << "  (cannot be read)\n";
    return true;
  }
  std::vector<std::uint8_t> input, output;
  if (!Allocate(input, kBlockCapacity) || !Allocate(output, kBlockCapacity)) {
    out << "  (" << kOutOfMemoryMessage << ")\n";
    return true;
  }
  FileSource source(file);
  ArchiveReader reader(source, input, output);
  MemberHeader header;
  while (reader.NextMember(header)) {
    std::uint64_t size = 0;
    Block block;
    while (reader.NextBlock(block)) size += block.bytes.size();
    const std::string name = header.name.String();
    const std::string key = UpperCased(name);
    const bool replaces = written.count(key) > 0 ||
                          (targetExists && files.Exists(JoinPath<256>(targetPath, name)));
    written.insert(key);
    out << "  " << Text(name) << " " << size << " " << Stamp(header.date, header.time)
        << (replaces ? " (replaces a file)" : "") << "\n";
  }
  if (reader.ArchiveDamage().Any()) {
    out << "  (damaged: the archive would be kept)\n";
    return false;
  }
  return true;
}

}  // namespace

ExitStatus PrintPlan(FileSystem& files, const GlobalInfoSegment& systemInfo,
                     const CheckedAnswers& answers, std::ostream& out) {
  ExitStatus status = ExitStatus::kOk;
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

  // Unpacking: what the target directory will hold by then.
  std::set<std::string> written;
  for (std::size_t n = 0;; ++n) {
    const std::string_view item = ListItem(kInstallSetList, n);
    if (item.empty()) break;
    FixedString<256> archive;
    for (const CopyStep& step : copies) {
      const std::string_view copied = step.target.View();
      if (UpperCased(copied.substr(copied.size() - std::min(copied.size(), item.size()))) ==
          UpperCased(item)) {
        archive = step.source;
      }
    }
    if (archive.Empty() && answers.targetExists) {
      const FixedString<256> present = JoinPath<256>(target, item);
      File probe;
      if (files.Open(present, Access::kRead, probe) == ResultCode::kOk) archive = present;
    }
    if (archive.Empty()) continue;
    out << "unpack " << Text(JoinPath<256>(target, item)) << "\n";
    if (!PrintMembers(files, archive, target, answers.targetExists, written, out)) {
      status = ExitStatus::kDamaged;
    }
  }

  // CONFIG.SYS.
  if (answers.velonix) {
    const char bootDrive = systemInfo.BootDriveLetter();
    const FixedString<256> configSysPath =
        Concat<256>(std::string_view(&bootDrive, 1), ":\\CONFIG.SYS");
    const ConfigSysPlan plan =
        PlanConfigSysUpdate(files, answers.configSysInPlace, target, configSysPath);
    if (!plan.failure.empty()) {
      out << "CONFIG.SYS would not be updated: " << Text(plan.failure) << "\n";
      status = ExitStatus::kStepFailed;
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
