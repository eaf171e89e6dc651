#include "package/extract.h"

#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialog.h"
#include "package/archive.h"
#include "package/read_ahead.h"
#include "platform/fixed_string.h"
#include "platform/system_services.h"

namespace qinstall {

namespace {

// "Can not create file NAME" (or "write"), and why: a file in use can only be
// replaced after a reboot, anything else shows the system's code.
FixedString<100> FailureMessage(std::string_view action, std::string_view name,
                                ResultCode code) {
  FixedString<100> message("Can not ");
  message += action;
  message += " file ";
  message += name;
  if (code == ResultCode::kSharingViolation) {
    message += ".  You must reboot to install!";
  } else {
    message += ".  RC = ";
    message += std::to_string(Number(code));
  }
  return message;
}

// The fatal end of a member: its remaining blocks are passed over, the
// error box is shown, and the run stops.
Stop FailMember(Console& console, ArchiveReader& reader, std::string_view action,
                std::string_view name, ResultCode code, ExtractReport* report) {
  reader.SkipMember();
  const FixedString<100> message = FailureMessage(action, name, code);
  if (report) report->shown = message.String();
  const Outcome<void> shown = ShowError(console, message);
  if (shown.Stopped()) return shown.GetStop();
  return Stop{ExitStatus::kFatal};
}

// Writes the member's blocks into its file; the first failed write's code.
ResultCode WriteBlocks(ArchiveReader& reader, FileReplacement& file) {
  Block block;
  while (reader.NextBlock(block)) {
    if (block.bytes.empty()) continue;
    if (const ResultCode code = file.Write(block.bytes); code != ResultCode::kOk) return code;
  }
  return ResultCode::kOk;
}

// Begins the member's file. A name with a drive or a directory would place a
// file outside the current directory: it is refused as an invalid name. A
// member named like the archive being read would take the archive's name.
ResultCode CreateMember(FileSystem& files, std::string_view name, const FileIdentity* archive,
                        FileReplacement& file) {
  if (!IsPlainMemberName(name)) return ResultCode::kInvalidName;
  return files.Replace(name, file, ReplaceConditions{.unless = archive});
}

Outcome<void> ExtractMember(FileSystem& files, Console& console, ArchiveReader& reader,
                            const MemberHeader& header, const FileIdentity* archive,
                            ExtractReport* report) {
  const std::string_view name = header.name.View();
  FileReplacement file;
  const ResultCode created = CreateMember(files, name, archive, file);
  if (created != ResultCode::kOk) {
    return FailMember(console, reader, "create", name, created, report);
  }

  console.Write("Expanding ");
  console.Write(name);
  // The member takes its name only whole; a failure leaves what was there.
  ResultCode written = WriteBlocks(reader, file);
  if (written == ResultCode::kOk) file.SetLastWrite(header.date, header.time);
  if (written == ResultCode::kOk) written = file.Commit();
  if (written != ResultCode::kOk) {
    return FailMember(console, reader, "write", name, written, report);
  }
  console.NewLine();
  return {};
}

}  // namespace

Outcome<ExtractResult> ExtractArchive(FileSystem& files, Console& console,
                                      std::string_view archiveName, ExtractReport* report) {
  OpenedArchive archive;
  if (const ResultCode opened = files.Open(archiveName, Access::kReadWrite, archive.file);
      opened != ResultCode::kOk) {
    if (report) report->openCode = opened;
    return ExtractResult::kNotOpened;
  }
  archive.shownName = archiveName;
  // A failure to erase is not reported: the members are all in place.
  archive.erase = [&files, archiveName](const File& read) { files.DeleteIfStill(archiveName, read); };
  return ExtractOpenedArchive(files, console, archive, report);
}

Outcome<ExtractResult> ExtractOpenedArchive(FileSystem& files, Console& console,
                                            OpenedArchive& archive, ExtractReport* report) {
  // Both buffers live for the whole archive, not per block.
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  if (!Allocate(input, kBlockCapacity) || !Allocate(output, kBlockCapacity)) {
    return Stop{ExitStatus::kFatal, kOutOfMemoryMessage.data()};
  }

  // The file read, whatever name leads to it: no member replaces it.
  FileIdentity identity;
  const FileIdentity* const read = archive.file.Identity(identity) ? &identity : nullptr;
  FileSource source(archive.file);
  // With more than one core, the archive is read and its blocks expanded on
  // other threads while this one creates the files: an archive of small
  // members is bound by the file operations, and the expanding then costs no
  // time. What the reader sees, damage included, is the same either way.
  std::optional<ReadAheadSource> ahead;
  if (const unsigned workers = WorkerCount(0); workers > 1 && archive.file.ReadableAlongside()) {
    ahead.emplace(source, workers);
  }
  ArchiveReader reader(ahead ? static_cast<ByteSource&>(*ahead) : source, input, output);
  MemberHeader header;
  while (reader.NextMember(header)) {
    const Outcome<void> member = ExtractMember(files, console, reader, header, read, report);
    if (member.Stopped()) return member.GetStop();
  }
  // The archive is all read: nothing reads it any more when it is erased.
  if (ahead) ahead->Stop();

  // A damaged archive is kept, so that it can be examined or fetched again.
  if (reader.ArchiveDamage().Any()) {
    const std::string message = "Archive " + std::string(archive.shownName) + " is damaged";
    if (report) report->shown = message;
    const Outcome<void> shown = ShowError(console, message);
    if (shown.Stopped()) return shown.GetStop();
    return ExtractResult::kDamaged;
  }
  // What was read is erased, never a file moved over its name meanwhile.
  archive.erase(archive.file);
  return ExtractResult::kExtracted;
}

}  // namespace qinstall
