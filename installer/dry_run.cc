/*
 * Prints what an install would do, in the order of target directory, copies, unpacking, CONFIG.SYS
 * and program group, and works out the exit status on the way. As nothing is really copied,
 * PrintPlan carries the effects of earlier steps forward itself: the list of copies tells where an
 * archive can be read now, and the set of written names tells which members would overwrite one
 * another. A failed part is printed and folded into the status by Worsen, and the plan goes on.
 */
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

// Unpacks the packed DOS format: years since 1980 in the top seven bits, then month and day;
// hours, minutes and seconds in steps of two. Date 0x1A21 with time 0x6025 gives 1993-01-01
// 12:01:10.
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

// One archive's members as the extractor would write them; kDamaged when the
// archive is damaged (the run would keep it), kStepFailed when it cannot be
// read (the run would say so and go on).
ExitStatus PrintMembers(FileSystem& files, std::string_view archive, Access access,
                        std::string_view targetPath, bool targetExists,
                        std::set<std::string>& written, std::ostream& out) {
  File file;
  if (const ResultCode code = files.Open(archive, access, file); code != ResultCode::kOk) {
    out << "  (cannot be read: RC = " << Number(code) << ")\n";
    return ExitStatus::kStepFailed;
  }
  std::vector<std::uint8_t> input, output;
  if (!Allocate(input, kBlockCapacity) || !Allocate(output, kBlockCapacity)) {
    out << "  (" << kOutOfMemoryMessage << ")\n";
    return ExitStatus::kStepFailed;
  }
  FileSource source(file);
  ArchiveReader reader(source, input, output);
  MemberHeader header;
  while (reader.NextMember(header)) {
    // The size is added up from the blocks as they are unpacked, so the whole archive is read even
    // though nothing is stored.
    std::uint64_t size = 0;
    Block block;
    while (reader.NextBlock(block)) size += block.bytes.size();
    const std::string name = header.name.String();
    const std::string key = UpperCased(name);
    // A name counts as replaced if an earlier member, also of another archive, would have written
    // it, or if the target already holds it. The caller passes the same set for each archive to
    // make this work.
    const bool replaces = written.count(key) > 0 ||
                          (targetExists && files.Exists(JoinPath<256>(targetPath, name)));
    written.insert(key);
    out << "  " << Text(name) << " " << size << " " << Stamp(header.date, header.time)
        << (replaces ? " (replaces a file)" : "") << "\n";
  }
  // Asked only after the loop, so members met before the damage have already been printed.
  if (reader.ArchiveDamage().Any()) {
    out << "  (damaged: the archive would be kept)\n";
    return ExitStatus::kDamaged;
  }
  return ExitStatus::kOk;
}

// A failed step's 6 wins over a damaged archive's 5.
void Worsen(ExitStatus& status, ExitStatus step) {
  // A kOk step never improves the status: after kDamaged it stays kDamaged, and a later
  // kStepFailed replaces that for good.
  if (step == ExitStatus::kStepFailed || status == ExitStatus::kOk) status = step;
}

}  // namespace

ExitStatus PrintPlan(FileSystem& files, const GlobalInfoSegment& systemInfo,
                     const CheckedAnswers& answers, std::ostream& out) {
  ExitStatus status = ExitStatus::kOk;
  const std::string_view target = answers.targetPath;
  if (!answers.targetExists) out << "create " << Text(target) << "\n";

  // Copying.
  std::vector<CopyStep> copies;
  // Without Velonix the list stays empty, and only archives already in the target can be unpacked.
  if (answers.velonix) {
    copies = DistributionCopies(files, kDistributionCopyList, answers.sourcePath, target);
  }
  for (const CopyStep& step : copies) {
    out << "copy " << Text(step.source) << " -> " << Text(step.target) << "\n";
  }

  // Unpacking: what the target directory will hold by then; nothing when
  // the target is no directory the run could make current.
  std::set<std::string> written;
  // Starts as a directory to cover a target that the run would still create; only an existing one
  // is queried.
  std::uint8_t targetBits = attribute::kDirectory;
  if (answers.targetExists && (files.QueryAttribute(target, targetBits) != ResultCode::kOk ||
                               !(targetBits & attribute::kDirectory))) {
    out << "nothing would be unpacked: " << Text(target) << " is not a directory\n";
    Worsen(status, ExitStatus::kStepFailed);
  }
  for (std::size_t n = 0; targetBits & attribute::kDirectory; ++n) {
    const std::string_view item = ListItem(kInstallSetList, n);
    if (item.empty()) break;
    FixedString<256> archive;
    Access access = Access::kRead;  // a copy drops read-only; one found there must be writable
    for (const CopyStep& step : copies) {
      const std::string_view copied = step.target.View();
      // Compares the end of the copy's target with the item: of "C:\Q\PKG1" the last four
      // characters are held against "PKG1". The min keeps the subtraction from wrapping when the
      // path is shorter than the item.
      if (UpperCased(copied.substr(copied.size() - std::min(copied.size(), item.size()))) ==
          UpperCased(item)) {
        // The copy has not been made, so the members are read from its source, though the plan
        // prints the path in the target.
        archive = step.source;
      }
    }
    if (archive.Empty() && answers.targetExists) {
      const FixedString<256> present = JoinPath<256>(target, item);
      File probe;
      const ResultCode code = files.Open(present, Access::kRead, probe);
      // Any other failure still means that something is there; PrintMembers then opens it again
      // and reports the result code.
      if (code != ResultCode::kFileNotFound && code != ResultCode::kPathNotFound) {
        archive = present;
        access = Access::kReadWrite;
      }
    }
    // An item neither copied nor present is passed over without a line or a change of status.
    if (archive.Empty()) continue;
    out << "unpack " << Text(JoinPath<256>(target, item)) << "\n";
    Worsen(status,
           PrintMembers(files, archive, access, target, answers.targetExists, written, out));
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
      Worsen(status, ExitStatus::kStepFailed);
    } else {
      // Compares the file as it is now with the planned text, both converted to UTF-8. The two
      // names differ when the update goes to a copy.
      out << UnifiedDiff(Text(plan.input), FileLines(files, plan.input), Text(plan.output),
                         TextLines(plan.newText));
    }
  }

  // The program group.
  const ProgramEntryPlan entry = VelonixEntry(target);
  // The group is printed in either case, its entry only with Velonix.
  out << "program group \"" << kProgramGroupTitle << "\"";
  if (answers.velonix) {
    out << ": entry \"" << entry.title << "\" " << Text(entry.executable) << " in "
        << Text(entry.startupDirectory);
  }
  out << "\n";
  return status;
}

}  // namespace qinstall
