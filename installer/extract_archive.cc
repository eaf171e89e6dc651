#include "installer/extract_archive.h"

#include <cstdio>
#include <optional>
#include <string>

#include "base/cp437.h"
#include "base/dos_time.h"
#include "base/fixed_string.h"
#include "dialogs/dialog.h"
#include "package/archive_walk.h"
#include "package/member_writer.h"
#include "package/ordered_pool.h"

namespace qinstall {

std::string MemberFailure(std::string_view action, std::string_view name, ResultCode code) {
  // The box holds a message of at most 100 characters.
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
  return message.String();
}

std::string DamagedArchive(std::string_view shownName, std::string_view firstDamage) {
  return "Archive " + std::string(shownName) + " is damaged: " + std::string(firstDamage);
}

namespace {

std::string_view ActionWord(MemberAction action) {
  return action == MemberAction::kCreate ? "create" : "write";
}

// The run's report: progress lines in the current window, the error box
// for a member that cannot be made, which ends the run.
class ScreenReport : public MemberReport {
 public:
  ScreenReport(Console& console, ExtractReport* report) : console_(console), report_(report) {}

  void Started(const MemberRecord& member) override {
    console_.Write("Expanding ");
    console_.Write(member.header.name.View());
    lineOpen_ = true;
  }
  void Created(const MemberRecord&) override { EndLine(); }
  bool Refused(const MemberRecord& member, MemberAction action, ResultCode code) override {
    lineOpen_ = false;  // a file that could not be written leaves its line as it stands
    const std::string message = MemberFailure(ActionWord(action), member.header.name.View(), code);
    if (report_) report_->shown = message;
    const Outcome<void> shown = ShowError(console_, message);
    stop_ = shown.Stopped() ? shown.GetStop() : Stop{ExitStatus::kFatal};
    return false;
  }
  // A member begun and then found damaged ends its line; the verdict is
  // told once the archive is read.
  void Damaged(const MemberRecord&, bool) override {
    if (lineOpen_) EndLine();
  }

  Stop GetStop() const { return stop_; }

 private:
  void EndLine() {
    console_.NewLine();
    lineOpen_ = false;
  }

  Console& console_;
  ExtractReport* report_;
  Stop stop_{ExitStatus::kFatal};
  bool lineOpen_ = false;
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
  archive.erase = [&files, archiveName](const File& read) {
    files.DeleteIfStill(archiveName, read);
  };
  return ExtractOpenedArchive(files, console, archive, report);
}

Outcome<ExtractResult> ExtractOpenedArchive(FileSystem& files, Console& console,
                                            OpenedArchive& archive, ExtractReport* report) {
  // The file read, whatever name leads to it: no member replaces it.
  FileIdentity identity;
  const FileIdentity* const read = archive.file.Identity(identity) ? &identity : nullptr;
  FileSource source(archive.file);
  // With more than one core, the archive is read and its blocks expanded on
  // other threads, and small members' files are made on another one, while
  // this one names the files: an archive of small members is bound by the
  // file operations. What the walk sees, damage included, is the same
  // either way; so are the files, the lines and the failures.
  const unsigned workers = archive.file.ReadableAlongside() ? WorkerCount(0) : 1;
  ArchiveWalk walk(source, workers);
  ScreenReport screen(console, report);
  MemberWriter writer(files, read, WritePolicy{}, screen, workers > 1);
  if (!writer.WriteAll(walk)) return screen.GetStop();
  // The archive is all read: nothing reads it any more when it is erased.
  walk.Stop();

  // A damaged archive is kept, so that it can be examined or fetched again.
  if (walk.Damaged()) {
    if (report) report->shown = DamagedArchive(archive.shownName, walk.FirstDamage());
    const Outcome<void> shown =
        ShowError(console, "Archive " + std::string(archive.shownName) + " is damaged");
    if (shown.Stopped()) return shown.GetStop();
    return ExtractResult::kDamaged;
  }
  // What was read is erased, never a file moved over its name meanwhile.
  archive.erase(archive.file);
  return ExtractResult::kExtracted;
}

namespace {

// The plan's report: a line per member, and where the run would end.
class PlanReport : public MemberReport {
 public:
  PlanReport(FileSystem& files, bool directoryExists, std::set<std::string>& written,
             std::ostream& out)
      : files_(files), directoryExists_(directoryExists), written_(written), out_(out) {}

  void Started(const MemberRecord&) override {}
  void Created(const MemberRecord& member) override {
    const std::string name = member.header.name.String();
    const std::string key = UpperCased(name);
    const bool replaces = written_.count(key) > 0 || (directoryExists_ && files_.Exists(name));
    written_.insert(key);
    out_ << "  " << Cp437ToUtf8(name) << " " << member.expanded << " "
         << DosStampText(member.header.date, member.header.time)
         << (replaces ? " (replaces a file)" : "") << "\n";
  }
  bool Refused(const MemberRecord& member, MemberAction action, ResultCode code) override {
    reason_ = MemberFailure(ActionWord(action), member.header.name.View(), code);
    out_ << "  " << Cp437ToUtf8(member.header.name.View()) << " (" << Cp437ToUtf8(reason_)
         << ": the run would end here)\n";
    return false;
  }
  void Damaged(const MemberRecord& member, bool) override {
    out_ << "  " << Cp437ToUtf8(member.header.name.View()) << " (" << member.Verdict()
         << "; not written)\n";
  }

  const std::string& Reason() const { return reason_; }

 private:
  FileSystem& files_;
  bool directoryExists_;
  std::set<std::string>& written_;
  std::ostream& out_;
  std::string reason_;
};

}  // namespace

PlannedArchive PlanArchive(FileSystem& files, File& archive, std::string_view shownName,
                           bool directoryExists, std::string_view nameThere,
                           std::set<std::string>& written, std::ostream& out) {
  FileIdentity identity;
  const FileIdentity* const read = archive.Identity(identity) ? &identity : nullptr;
  FileSource source(archive);
  ArchiveWalk walk(source, 1);
  PlanReport report(files, directoryExists, written, out);
  WritePolicy policy;
  policy.plan = true;
  policy.emptyDirectory = !directoryExists;
  policy.archiveName = std::string(nameThere);
  MemberWriter writer(files, read, std::move(policy), report, false);
  PlannedArchive planned;
  if (!writer.WriteAll(walk)) {
    planned.status = ExitStatus::kFatal;
    planned.reason = report.Reason();
    return planned;
  }
  if (walk.Damaged()) {
    out << "  (damaged: the archive would be kept)\n";
    planned.status = ExitStatus::kDamaged;
    planned.reason = DamagedArchive(shownName, walk.FirstDamage());
  }
  return planned;
}

}  // namespace qinstall
