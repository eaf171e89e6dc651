// qar extract: the members of an archive into a directory, the archive kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/cp437.h"
#include "files/file_system.h"
#include "files/host_io.h"
#include "package/member_writer.h"
#include "package/ordered_pool.h"
#include "tools/qar_common.h"
#include "tools/qar_read.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kExtractHelp =
    "Usage: qar extract [OPTION]... ARCHIVE... [--] [MEMBER]...\n"
    "Recreates the members of each ARCHIVE ('-' reads standard input) in DIR\n"
    "(the current directory by default, made when missing) with their recorded\n"
    "dates and times, as 'qinstall -E' does, and their attributes (read-only,\n"
    "hidden, system, archive), and keeps the archive. 'qar x' is the same.\n"
    "\n"
    "The first operand is an archive. Without '--', each operand after it that\n"
    "names a drive ('A:\\*.QAR') or an existing file that begins with a member\n"
    "header is an archive too, up to the first that is not: that one and all\n"
    "after it are MEMBER patterns. With '--' after the archives, every operand\n"
    "before it is an archive and every one after it a pattern. Given patterns,\n"
    "only the members whose names match one are taken ('*' any run of\n"
    "characters, '?' one; letters match either case); a pattern that matches\n"
    "no member of any archive is an error. Members are created only inside\n"
    "DIR: a name with a drive, a directory or '..' is refused. An existing file\n"
    "is refused unless --overwrite or --skip-existing says otherwise (a later\n"
    "member replaces one that this command made, in the same archive or an\n"
    "earlier one). A damaged member is not written (and replaces nothing).\n"
    "Several archives end with a summary line.\n"
    "\n"
    "  -C, --directory=DIR  create the members in DIR\n"
    "  -p, --stdout    write the members' bytes to standard output, in archive\n"
    "                  order, and create no file\n"
    "  --overwrite     replace existing files\n"
    "  --skip-existing leave existing files alone\n"
    "  --salvage       go on past damage: a damaged member is written as far as\n"
    "                  it decoded (with the time of writing and the normal\n"
    "                  attribute, not its own), and the archive is searched for\n"
    "                  the next member, which comes back whole\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode on N threads (default: one per core); with more\n"
    "                  than one, small members' files are made on one more\n"
    "  --help          this text\n";

struct ExtractRequest {
  std::vector<std::string> archives;
  // Of the archives, those taken as such because of what they hold (after
  // the first, without "--").
  std::vector<std::string> sniffed;
  std::string directory = ".";
  std::vector<std::string> patterns;  // as given
  bool overwrite = false;
  bool skipExisting = false;
  bool toStandardOutput = false;
  bool salvage = false;
  // 0 stands until -j is given; WorkerCount turns it into a number of threads.
  unsigned jobs = 0;
  bool quiet = false;
};

// Counted up from kLongOnly so that these codes stay apart from the letters 'C', 'p', 'q' and 'j',
// with which they share one switch in ParseExtract.
enum ExtractOption : int {
  kOverwrite = kLongOnly,
  kSkipExisting,
  kSalvage,
};

constexpr option kExtractOptions[] = {
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    kJobsOption,
    {"salvage", no_argument, nullptr, kSalvage},
    {"directory", required_argument, nullptr, 'C'},
    {"stdout", no_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
};

constexpr CommandSpec kExtractSpec{"extract", kExtractHelp, "C:pqj:", kExtractOptions};

// Whether an operand after the first is an archive: a name with a drive
// (no member pattern can match a member that extract writes), or an
// existing file that begins with a plausible member header.
bool StartsLikeAnArchive(const std::string& operand) {
  if (PlaceOf(operand) != Place::kHost) return true;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; only fstat, later, tells
  // whether this is a regular file.
  const int fd = open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  // Has room for two bytes past both headers, but the check at the end asks for the headers alone,
  // so a file that stops right after them is still judged by PlausibleMember.
  std::array<std::uint8_t, kMemberHeaderSize + kBlockHeaderSize + 2> start{};
  std::size_t count = 0;
  // A directory, device or pipe is not read: count stays 0 and the operand becomes a pattern.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    HostSource source(fd);
    count = ReadFully(source, start);
  }
  close(fd);
  return count >= kMemberHeaderSize + kBlockHeaderSize &&
         PlausibleMember(std::span(start).first(count), static_cast<std::uint64_t>(info.st_size));
}

// Returns a status when the command must end with it, nullopt when `request` is ready. The options
// are gathered first and checked against each other afterwards, so their order does not matter.
std::optional<int> ParseExtract(Arguments arguments, ExtractRequest& request) {
  SubcommandLine line;
  if (const std::optional<int> status = ParseSubcommandLine(kExtractSpec, arguments, line)) {
    return status;
  }
  for (const ParsedOption& given : line.options) {
    switch (given.code) {
      case kOverwrite: request.overwrite = true; break;
      case kSkipExisting: request.skipExisting = true; break;
      case kSalvage: request.salvage = true; break;
      case 'j':
        if (!ParseJobs("extract", given.value, request.jobs)) return kUsage;
        break;
      case 'C': request.directory = given.value; break;
      case 'p': request.toStandardOutput = true; break;
      case 'q': request.quiet = true; break;
    }
  }
  if (request.overwrite && request.skipExisting) {
    return UsageError("extract", "--overwrite and --skip-existing exclude each other");
  }
  if (line.operands.empty()) return UsageError("extract", "an archive is needed");
  const std::vector<std::string>& operands = line.operands;
  // The separator is the number of operands before "--": for `a.qar b.qar -- *.TXT` it is 2, which
  // gives two archives and one pattern. No file is looked into, so `sniffed` stays empty.
  if (line.separator) {
    const auto split = operands.begin() + static_cast<std::ptrdiff_t>(*line.separator);
    request.archives.assign(operands.begin(), split);
    request.patterns.assign(split, operands.end());
    return std::nullopt;
  }
  // Starts at 1 because the first operand is an archive whatever it holds. In `a.qar b.qar *.TXT
  // c.qar`, b.qar passes and *.TXT (no such file) stops the count at 2, so c.qar becomes a pattern
  // even if it is an archive.
  std::size_t patterns = 1;
  while (patterns < operands.size() && StartsLikeAnArchive(operands[patterns])) ++patterns;
  request.archives.assign(operands.begin(),
                          operands.begin() + static_cast<std::ptrdiff_t>(patterns));
  request.sniffed.assign(operands.begin() + 1,
                         operands.begin() + static_cast<std::ptrdiff_t>(patterns));
  request.patterns.assign(operands.begin() + static_cast<std::ptrdiff_t>(patterns), operands.end());
  return std::nullopt;
}

// Writes the members' bytes to standard output.
class StandardOutput : public ByteSink {
 public:
  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (WriteAll(STDOUT_FILENO, bytes) == ResultCode::kOk) return ResultCode::kOk;
    // Taken right after the failed write, before a later call can replace the system's last error;
    // LineReport::Refused prints it.
    why_ = SystemReason();
    return ResultCode::kGeneralFailure;
  }
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

// What becomes of each member, in lines: progress on standard output,
// problems on standard error.
class LineReport : public MemberReport {
 public:
  // Extract passes either `files` or `sink` and leaves the other null. A null sink means that
  // members become files, and only then may files_ be used.
  LineReport(const ExtractRequest& request, FileSystem* files, const StandardOutput* sink)
      : request_(request), files_(files), sink_(sink) {}

  // The archive read from now on.
  void Reading(ArchiveInput& input) {
    // Must run before anything is reported of an archive, since Refused and Damaged use input_
    // without a check. The meter is built anew because its total is this archive's size.
    input_ = &input;
    meter_.emplace(input.Size(), !request_.quiet);
  }

  void Started(const MemberRecord& member) override {
    // With a sink, standard output carries the members' bytes, and a progress line would end up
    // among them.
    if (!sink_) Say("Expanding " + Shown(member.header.name.View()));
  }
  void Created(const MemberRecord&) override {}
  // Answers true for a refusal that concerns this member alone, such as an existing file, and
  // false for a failed write or a creation error with no known cause. Either way refused_ is set,
  // which Extract turns into kUnwritable at the end.
  bool Refused(const MemberRecord& member, MemberAction action, ResultCode code) override {
    Meter().Clear();
    const std::string_view name = member.header.name.View();
    const std::string shown = Shown(name);
    refused_ = true;
    // Comes before the checks on files because files_ is null here.
    if (sink_) {
      Complain("standard output", sink_->Why());
      return false;
    }
    if (action == MemberAction::kWrite) {
      Complain(Join(shown), "cannot write (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    // kAccessDenied is told apart in turn: the archive being read, then an existing read-only file
    // that is not a directory, then anything else, shown by its number. An archive that is itself
    // read-only therefore gets the first message.
    std::uint8_t bits = 0;
    if (code == ResultCode::kInvalidName) {
      Complain(input_->Shown(), "member " + shown + " would leave the directory; refused");
    } else if (code == ResultCode::kFileExists) {
      Complain(Join(shown), "exists; not replaced without --overwrite");
    } else if (code == ResultCode::kAccessDenied && IsTheArchive(name)) {
      Complain(Join(shown), "is the archive being read; not replaced");
    } else if (code == ResultCode::kAccessDenied &&
               files_->QueryAttribute(name, bits) == ResultCode::kOk &&
               (bits & attribute::kReadOnly) && !(bits & attribute::kDirectory)) {
      Complain(Join(shown), "is read-only; not replaced");
    } else {
      Complain(Join(shown), "cannot create (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    return true;
  }
  void Skipped(const MemberRecord& member) override {
    Say("Skipping " + Shown(member.header.name.View()) + " (exists)");
  }
  // A member salvaged up to byte 4096 reads "A.TXT: partial (4096 bytes), " and then the verdict;
  // one that was left out reads "A.TXT: ", the verdict and "; not written".
  void Damaged(const MemberRecord& member, bool written) override {
    Meter().Clear();
    std::string text = Shown(member.header.name.View()) + ": ";
    if (written && member.partial)
      text += "partial (" + std::to_string(member.expanded) + " bytes), ";
    text += member.Verdict();
    if (!written) text += "; not written";
    Complain(input_->Shown(), text);
  }
  // Measured against input.Size(), so the position has to be one in the archive, not a count of
  // expanded bytes.
  void Progress(std::uint64_t position) override { Meter().Update(position); }

  bool Refusals() const { return refused_; }
  ProgressMeter& Meter() { return *meter_; }

 private:
  void Say(const std::string& text) {
    if (request_.quiet) return;
    Meter().Clear();
    PrintLine(std::cout, text);
  }

  // Replacing the archive while it is read would lose the rest of it.
  bool IsTheArchive(std::string_view name) {
    std::string host;
    struct stat info {};
    const struct stat& archive = input_->Identity();
    // Compares device and inode, not names, and stat follows links, so the archive is recognised
    // under another name too. An inode of 0 means that the input has no identity to compare.
    return archive.st_ino != 0 && files_->HostPath(name, host) == ResultCode::kOk &&
           stat(host.c_str(), &info) == 0 && info.st_dev == archive.st_dev &&
           info.st_ino == archive.st_ino;
  }

  // The member's file as the person named its directory: with a drive's
  // backslash on a mapped drive, with the host's slash elsewhere.
  std::string Join(std::string_view name) const {
    const std::string& directory = request_.directory;
    const char separator = PlaceOf(directory) == Place::kMappedDrive ? '\\' : '/';
    // Avoids a doubled separator: "out" and "out/" both give out/X.TXT. On a mapped drive a slash
    // or colon also counts as an ending, so "A:" gives A:X.TXT.
    const bool ends = directory.ends_with(separator) ||
                      (separator == '\\' && (directory.ends_with('/') || directory.ends_with(':')));
    return directory + (ends ? "" : std::string(1, separator)) + std::string(name);
  }

  const ExtractRequest& request_;
  FileSystem* files_;
  const StandardOutput* sink_;
  ArchiveInput* input_ = nullptr;
  // Holds a switched-off meter from the start, so that Meter() has something to return before the
  // first Reading.
  std::optional<ProgressMeter> meter_{std::in_place, 0, false};
  bool refused_ = false;
};

// What is said of one archive once its members are written: the notes on
// it, and its status.
int Conclude(const ArchiveWalk& walk, const ArchiveInput& input, bool salvage,
             ArchiveCounts& counts) {
  // Judged first, since after a failed read the walk has seen only part of the archive. Each path
  // through this function adds to exactly one of the counts, which the summary line relies on.
  if (walk.ReadFailed()) {
    Complain(input.Shown(), "cannot read: " + SystemReason());
    ++counts.unreadable;
    return kUnreadable;
  }
  // Ends with the same status as damage but is counted apart, and returns before the notes below,
  // which make sense only for an archive.
  if (!walk.AnyMember() && !walk.StartsLikeAnArchive()) {
    Complain(input.Shown(), "not a package archive");
    ++counts.notArchives;
    return kDamaged;
  }
  // These notes and the next do not set the status; Damaged() does.
  for (const SkippedStretch& stretch : walk.Skipped()) {
    Complain(input.Shown(), "bytes " + std::to_string(stretch.from) + " to " +
                                std::to_string(stretch.to) + " skipped: no member found there");
  }
  if (const Finding& end = walk.EndFinding()) {
    Complain(input.Shown(), DamagedAt(end.offset, DescribeFault(end.fault)));
  }
  if (!walk.Damaged()) {
    ++counts.sound;
    return kSuccess;
  }
  Complain(input.Shown(), salvage ? "damaged; what could be recovered was extracted"
                                  : "damaged; damaged members were not written ('qar extract "
                                    "--salvage' recovers what it can)");
  ++counts.damaged;
  return kDamaged;
}

}  // namespace

std::string_view ExtractHelp() { return kExtractHelp; }

// Takes the archives one after the other through a single writer, report and selection, so that
// what was matched, made or refused in one archive still counts in the next. Each archive's result
// is merged into `status` by Worse, and most failures let the loop go on.
int Extract(Arguments arguments) {
  ExtractRequest request;
  if (const std::optional<int> status = ParseExtract(arguments, request)) return *status;
  Drives drives;
  bool unmatchedArchives = false;
  const std::vector<std::string> archives =
      ExpandArchiveOperands(request.archives, drives, unmatchedArchives);
  // An operand that expands to no archive does not stop the others, but its failure is already in
  // the status and the counts.
  int status = unmatchedArchives ? kUnreadable : kSuccess;
  ArchiveCounts counts;
  counts.unreadable += unmatchedArchives;

  // Shared by all archives: a pattern needs to match in only one of them, so ReportUnmatched is
  // asked after the loop.
  Selection selection(request.patterns);
  // The members met so far, by name, when a later archive was taken as one
  // for what it holds: a member of that name would be a pattern's aim too.
  std::unordered_set<std::string> metNames;
  const bool noteNames = !request.sniffed.empty();
  WritePolicy policy;
  // ParseExtract has refused both options together, so the order of these tests decides nothing.
  policy.existing = request.overwrite      ? ExistingFiles::kReplace
                    : request.skipExisting ? ExistingFiles::kSkip
                                           : ExistingFiles::kRefuse;
  policy.salvage = request.salvage;
  policy.attributes = true;
  // Also set without patterns when names must be noted; that relies on a Selection with no
  // patterns taking every member.
  if (!request.patterns.empty() || noteNames) {
    policy.takes = [&](std::string_view name) {
      // Noted before the selection is asked, so members that are not taken count as well; upper
      // case makes the later comparison ignore case.
      if (noteNames) metNames.insert(UpperCased(name));
      return selection.Takes(name);
    };
  }
  const unsigned workers = WorkerCount(request.jobs);
  StandardOutput sink;
  // `sink`, `own` and `report` are declared before `writer`, which is built on them, so that they
  // are destroyed after it.
  std::optional<FileSystem> own;
  FileSystem* files = nullptr;
  std::optional<LineReport> report;
  std::optional<MemberWriter> writer;
  // Lives outside the loop so that the pointer given to writer->Reading does not dangle when an
  // iteration ends.
  std::optional<FileIdentity> read;
  bool stopped = false;
  for (const std::string& archive : archives) {
    if (std::find(request.sniffed.begin(), request.sniffed.end(), archive) !=
        request.sniffed.end()) {
      // Cuts the name after its last separator: "in/B.QAR" gives "B.QAR". Without a separator
      // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole name. A name
      // that CP437 cannot express yields nothing and is not compared.
      const std::optional<std::string> base = Utf8ToCp437(archive.substr(
          archive.find_last_of(PlaceOf(archive) == Place::kHost ? "/" : "\\/:") + 1));
      // Only a warning; the archive is still read. For `a.qar b.qar`, it appears when a.qar held a
      // member B.QAR, which the second operand may have been meant to select.
      if (base && metNames.contains(UpperCased(*base))) {
        Complain(archive,
                 "taken as an archive, though a member met before has that name; put "
                 "'--' after the archives to take it as a member pattern");
      }
    }
    std::string why;
    const std::unique_ptr<ArchiveInput> input =
        ArchiveInput::Open(archive, request.salvage, why, drives);
    if (!input) {
      Complain(archive, why);
      status = Worse(status, kUnreadable);
      ++counts.unreadable;
      continue;
    }
    // Built for the first archive that opens and kept for the rest. If none opens it stays empty,
    // which the pattern check after the loop uses.
    if (!writer) {
      // The directory is made once an archive can be read.
      if (!request.toStandardOutput) {
        files = TargetDirectory(request.directory, drives, own);
        if (!files) return kUnwritable;
      }
      report.emplace(request, files, files ? nullptr : &sink);
      if (files) {
        // With more than one thread, small members' files are made on
        // another one and named here in order.
        writer.emplace(*files, nullptr, policy, *report, workers > 1);
      } else {
        writer.emplace(sink, policy, *report);
      }
    }
    // The file read, whatever name leads to it: no member replaces it.
    const struct stat& identity = input->Identity();
    read = FileIdentity{nullptr, static_cast<std::uint64_t>(identity.st_dev),
                        static_cast<std::uint64_t>(identity.st_ino)};
    // Set anew for each archive before its members are written. Without a known inode null is
    // passed, so that no file is compared with an identity of zeros.
    writer->Reading(identity.st_ino != 0 ? &*read : nullptr);
    report->Reading(*input);
    // Declared after `input`, which it reads from, and so destroyed before it.
    const std::unique_ptr<ArchiveWalk> walk = WalkOver(*input, request.salvage, workers);
    const bool completed = writer->WriteAll(*walk);
    // Clears the meter and flushes the progress lines before Conclude writes to standard error, so
    // that the notes on an archive follow its members.
    report->Meter().Clear();
    std::cout.flush();
    // Gives up on the later archives too. Conclude is passed over because the walk may not have
    // reached the end, and `stopped` holds back the pattern check and the summary, which would
    // speak of archives never read.
    if (!completed) {
      status = Worse(status, kUnwritable);
      stopped = true;
      break;
    }
    status = Worse(status, Conclude(*walk, *input, request.salvage, counts));
  }
  // Refusals that let the extraction go on do not show in `completed`, so they are added here,
  // once for all archives.
  if (report && report->Refusals()) status = Worse(status, kUnwritable);
  // Patterns are judged by the archives read, and only when one was.
  if (!stopped && !request.patterns.empty() && writer) {
    std::string named = archives.size() == 1
                            ? (archives[0] == "-" ? "(standard input)" : archives[0])
                            : Plural(archives.size(), "archive", "archives");
    if (selection.ReportUnmatched(named)) status = Worse(status, kNoMatch);
  }
  // Counts the archives after expansion, so a single drive operand that matches three files gets a
  // summary too.
  if (archives.size() > 1 && !stopped) {
    // With --quiet or --stdout the summary goes to standard error, and only when something went
    // wrong; under --stdout it would otherwise mix with the members' bytes.
    if (!request.quiet && !request.toStandardOutput) {
      PrintLine(std::cout, counts.Summary());
    } else if (status != kSuccess) {
      PrintLine(std::cerr, counts.Summary());
    }
  }
  std::cout.flush();
  return status;
}

}  // namespace qinstall::qar
