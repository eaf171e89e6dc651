#include "package/extract.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dialogs/dialog.h"
#include "package/archive.h"
#include "package/made_ahead.h"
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

// The fatal end of a member: its remaining blocks (when the reader is still
// in it) are passed over, the error box is shown, and the run stops.
Stop FailMember(Console& console, ArchiveReader* reader, std::string_view action,
                std::string_view name, ResultCode code, ExtractReport* report) {
  if (reader) reader->SkipMember();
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

// Reads the member's blocks into `bytes` while they hold at most `limit`
// bytes; whether the member ended there.
bool GatherBlocks(ArchiveReader& reader, std::vector<std::uint8_t>& bytes, std::size_t limit) {
  Block block;
  while (bytes.size() <= limit) {
    if (!reader.NextBlock(block)) return true;
    bytes.insert(bytes.end(), block.bytes.begin(), block.bytes.end());
  }
  return false;
}

// Begins the member's file, or names the file `made` for it already. A name
// with a drive or a directory would place a file outside the current
// directory: it is refused as an invalid name. A member named like the
// archive being read would take the archive's name.
ResultCode CreateMember(FileSystem& files, std::string_view name, const FileIdentity* archive,
                        FileReplacement& file, std::unique_ptr<PendingFile> made) {
  if (!IsPlainMemberName(name)) return ResultCode::kInvalidName;
  return files.Replace(name, file, ReplaceConditions{.unless = archive}, std::move(made));
}

// Where a member's content comes from: bytes read already (all of it, or
// its start when `reader` gives the rest), or a file made from them ahead.
struct MemberContent {
  static MemberContent Read(ArchiveReader& reader, std::span<const std::uint8_t> start = {}) {
    return {start, &reader, nullptr};
  }
  static MemberContent Gathered(std::span<const std::uint8_t> bytes) {
    return {bytes, nullptr, nullptr};
  }
  static MemberContent Made(std::unique_ptr<PendingFile> file) {
    return {{}, nullptr, std::move(file)};
  }

  std::span<const std::uint8_t> gathered;
  ArchiveReader* reader;
  std::unique_ptr<PendingFile> made;
};

Outcome<void> ExtractMember(FileSystem& files, Console& console, const MemberHeader& header,
                            MemberContent content, const FileIdentity* archive,
                            ExtractReport* report) {
  const std::string_view name = header.name.View();
  const bool made = content.made != nullptr;
  FileReplacement file;
  const ResultCode created = CreateMember(files, name, archive, file, std::move(content.made));
  if (created != ResultCode::kOk) {
    return FailMember(console, content.reader, "create", name, created, report);
  }

  console.Write("Expanding ");
  console.Write(name);
  // The member takes its name only whole; a failure leaves what was there.
  ResultCode written = ResultCode::kOk;
  if (!made) {
    written = file.Write(content.gathered);
    if (written == ResultCode::kOk && content.reader) written = WriteBlocks(*content.reader, file);
    if (written == ResultCode::kOk) file.SetLastWrite(header.date, header.time);
  }
  if (written == ResultCode::kOk) written = file.Commit();
  if (written != ResultCode::kOk) {
    return FailMember(console, content.reader, "write", name, written, report);
  }
  console.NewLine();
  return {};
}

// The members' files in the archive's order, each made ahead where it can be.
class MemberWriter {
 public:
  MemberWriter(FileSystem& files, Console& console, const FileIdentity* archive,
               ExtractReport* report, std::unique_ptr<FileMaker> maker)
      : files_(files),
        console_(console),
        archive_(archive),
        report_(report),
        maker_(std::move(maker)) {
    if (maker_) ahead_.emplace(*maker_, kMadeAheadFiles);
  }

  // The member whose header the reader just read.
  Outcome<void> Member(ArchiveReader& reader, const MemberHeader& header) {
    if (ahead_ && ahead_->Full()) {
      if (const Outcome<void> named = NameOldest(); named.Stopped()) return named;
    }
    if (!ahead_) return Write(header, MemberContent::Read(reader));
    gathered_.clear();
    if (!GatherBlocks(reader, gathered_, kMadeAheadLimit)) {
      // Too large to hold: the members before it take their names first.
      if (const Outcome<void> all = Finish(); all.Stopped()) return all;
      return Write(header, MemberContent::Read(reader, gathered_));
    }
    auto& next = ahead_->Next();
    next.member = header;
    next.bytes.swap(gathered_);
    next.date = header.date;
    next.time = header.time;
    ahead_->Add();
    return {};
  }

  // Names every file still waiting.
  Outcome<void> Finish() {
    while (ahead_ && ahead_->Waiting() > 0) {
      if (const Outcome<void> named = NameOldest(); named.Stopped()) return named;
    }
    return {};
  }

 private:
  using Ahead = FilesMadeAhead<MemberHeader>;

  Outcome<void> Write(const MemberHeader& header, MemberContent content) {
    return ExtractMember(files_, console_, header, std::move(content), archive_, report_);
  }

  Outcome<void> NameOldest() {
    Ahead::File& oldest = *ahead_->Oldest();
    if (!oldest.made) return MakeTheRestHere();
    const Outcome<void> named = Write(oldest.member, MemberContent::Made(std::move(oldest.made)));
    ahead_->Done();
    return named;
  }

  // The oldest file was not made (its making failed): nothing more is made
  // ahead, the files made after it are dropped so that the room they took is
  // free again, and every waiting member is written here, as without making
  // ahead, which tells what failed and why.
  Outcome<void> MakeTheRestHere() {
    const std::vector<Ahead::File> waiting = ahead_->TakeBack();
    ahead_.reset();
    for (const Ahead::File& file : waiting) {
      const Outcome<void> member = Write(file.member, MemberContent::Gathered(file.bytes));
      if (member.Stopped()) return member;
    }
    return {};
  }

  FileSystem& files_;
  Console& console_;
  const FileIdentity* archive_;
  ExtractReport* report_;
  std::unique_ptr<FileMaker> maker_;
  std::optional<Ahead> ahead_;  // after the maker it uses
  std::vector<std::uint8_t> gathered_;
};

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
  // other threads, and small members' files are made on another one, while
  // this one names the files: an archive of small members is bound by the
  // file operations. What the reader sees, damage included, is the same
  // either way; so are the files, the lines and the failures.
  std::optional<ReadAheadSource> ahead;
  if (const unsigned workers = WorkerCount(0); workers > 1 && archive.file.ReadableAlongside()) {
    ahead.emplace(source, workers);
  }
  ArchiveReader reader(ahead ? static_cast<ByteSource&>(*ahead) : source, input, output);
  MemberWriter writer(files, console, read, report, ahead ? files.Maker(".") : nullptr);
  MemberHeader header;
  while (reader.NextMember(header)) {
    const Outcome<void> member = writer.Member(reader, header);
    if (member.Stopped()) return member.GetStop();
  }
  if (const Outcome<void> all = writer.Finish(); all.Stopped()) return all.GetStop();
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
