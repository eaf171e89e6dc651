// qar extract: the members of an archive into a directory, the archive kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
    "Usage: qar extract [OPTION]... ARCHIVE [MEMBER]...\n"
    "Recreates the members of ARCHIVE ('-' reads standard input) in DIR (the\n"
    "current directory by default) with their recorded dates and times, as\n"
    "'qinstall -E' does, but keeps the archive. Given MEMBER patterns, only the\n"
    "members whose names match one are taken ('*' any run of characters, '?'\n"
    "one; letters match either case); a pattern that matches nothing is an\n"
    "error. Members are created only inside DIR: a name with a drive, a\n"
    "directory or '..' is refused. An existing file is refused unless\n"
    "--overwrite or --skip-existing says otherwise (a later member replaces an\n"
    "earlier one of the same name). A damaged member is not written (and\n"
    "replaces nothing), and the status is 1.\n"
    "\n"
    "  -C, --directory=DIR  create the members in DIR\n"
    "  -p, --stdout    write the members' bytes to standard output, in archive\n"
    "                  order, and create no file\n"
    "  --overwrite     replace existing files\n"
    "  --skip-existing leave existing files alone\n"
    "  --salvage       go on past damage: a damaged member is written as far as\n"
    "                  it decoded (with the time of writing, not its own), and\n"
    "                  the archive is searched for the next member, which\n"
    "                  comes back whole\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode on N threads (default: one per core); with more\n"
    "                  than one, small members' files are made on one more\n"
    "  --help          this text\n";

struct ExtractRequest {
  std::string archive;
  std::string directory = ".";
  std::vector<std::string> patterns;  // as given
  bool overwrite = false;
  bool skipExisting = false;
  bool toStandardOutput = false;
  bool salvage = false;
  unsigned jobs = 0;
  bool quiet = false;
};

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
  request.archive = line.operands[0];
  request.patterns.assign(line.operands.begin() + 1, line.operands.end());
  return std::nullopt;
}

// The member patterns: which members are taken, and which patterns took one.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& patterns) : given_(patterns) {
    for (const std::string& pattern : patterns) {
      // A pattern with a character no member name can hold matches nothing.
      const std::optional<std::string> converted = Utf8ToCp437(pattern);
      wanted_.push_back(converted ? UpperCased(*converted) : std::string());
      usable_.push_back(converted.has_value());
    }
    matched_.assign(patterns.size(), false);
  }

  bool Takes(std::string_view name) {
    if (given_.empty()) return true;
    const std::string upper = UpperCased(name);
    bool taken = false;
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (usable_[i] && WildcardMatch(wanted_[i], upper)) {
        matched_[i] = true;
        taken = true;
      }
    }
    return taken;
  }

  // Names each pattern that took no member; whether there was one.
  bool ReportUnmatched(const std::string& archive) const {
    bool any = false;
    for (std::size_t i = 0; i < given_.size(); ++i) {
      if (matched_[i]) continue;
      Complain(archive, "no member matches '" + given_[i] + "'");
      any = true;
    }
    return any;
  }

 private:
  std::vector<std::string> given_;
  std::vector<std::string> wanted_;  // code page 437, upper-cased
  std::vector<bool> usable_;
  std::vector<bool> matched_;
};

// Writes the members' bytes to standard output.
class StandardOutput : public ByteSink {
 public:
  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (WriteAll(STDOUT_FILENO, bytes) == ResultCode::kOk) return ResultCode::kOk;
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
  LineReport(const ExtractRequest& request, ArchiveInput& input, FileSystem* files,
             const StandardOutput* sink)
      : request_(request),
        input_(input),
        files_(files),
        sink_(sink),
        meter_(input.Size(), !request.quiet) {}

  void Started(const MemberRecord& member) override {
    if (!sink_) Say("Expanding " + Shown(member.header.name.View()));
  }
  void Created(const MemberRecord&) override {}
  bool Refused(const MemberRecord& member, MemberAction action, ResultCode code) override {
    meter_.Clear();
    const std::string_view name = member.header.name.View();
    const std::string shown = Shown(name);
    if (sink_) {
      Complain("standard output", sink_->Why());
      return false;
    }
    if (action == MemberAction::kWrite) {
      Complain(Join(shown), "cannot write (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    refused_ = true;
    if (code == ResultCode::kInvalidName) {
      Complain(input_.Shown(), "member " + shown + " would leave the directory; refused");
    } else if (code == ResultCode::kFileExists) {
      Complain(Join(shown), "exists; not replaced without --overwrite");
    } else if (code == ResultCode::kAccessDenied && IsTheArchive(name)) {
      Complain(Join(shown), "is the archive being read; not replaced");
    } else {
      Complain(Join(shown), "cannot create (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    return true;
  }
  void Skipped(const MemberRecord& member) override {
    Say("Skipping " + Shown(member.header.name.View()) + " (exists)");
  }
  void Damaged(const MemberRecord& member, bool written) override {
    meter_.Clear();
    std::string text = Shown(member.header.name.View()) + ": ";
    if (written && member.partial)
      text += "partial (" + std::to_string(member.expanded) + " bytes), ";
    text += member.Verdict();
    if (!written) text += "; not written";
    Complain(input_.Shown(), text);
  }
  void Progress(std::uint64_t position) override { meter_.Update(position); }

  bool Refusals() const { return refused_; }
  ProgressMeter& Meter() { return meter_; }

 private:
  void Say(const std::string& text) {
    if (request_.quiet) return;
    meter_.Clear();
    PrintLine(std::cout, text);
  }

  // Replacing the archive while it is read would lose the rest of it.
  bool IsTheArchive(std::string_view name) {
    std::string host;
    struct stat info {};
    const struct stat& archive = input_.Identity();
    return archive.st_ino != 0 && files_->HostPath(name, host) == ResultCode::kOk &&
           stat(host.c_str(), &info) == 0 && info.st_dev == archive.st_dev &&
           info.st_ino == archive.st_ino;
  }

  // The member's file as the person named its directory: with a drive's
  // backslash on a mapped drive, with the host's slash elsewhere.
  std::string Join(std::string_view name) const {
    const std::string& directory = request_.directory;
    const char separator = files_ && files_->NamesMappedDrive(directory) ? '\\' : '/';
    const bool ends = directory.ends_with(separator) ||
                      (separator == '\\' && (directory.ends_with('/') || directory.ends_with(':')));
    return directory + (ends ? "" : std::string(1, separator)) + std::string(name);
  }

  const ExtractRequest& request_;
  ArchiveInput& input_;
  FileSystem* files_;
  const StandardOutput* sink_;
  ProgressMeter meter_;
  bool refused_ = false;
};

}  // namespace

std::string_view ExtractHelp() { return kExtractHelp; }

int Extract(Arguments arguments) {
  ExtractRequest request;
  if (const std::optional<int> status = ParseExtract(arguments, request)) return *status;
  std::optional<FileSystem> files;
  if (!request.toStandardOutput) {
    files = TargetDirectory(request.directory);
    if (!files) return kFailure;
  }
  std::string why;
  const std::unique_ptr<ArchiveInput> input =
      ArchiveInput::Open(request.archive, request.salvage, why,
                         files && NamesMappedDrive(request.directory) ? &*files : nullptr);
  if (!input) {
    Complain(request.archive, why);
    return kFailure;
  }

  Selection selection(request.patterns);
  WritePolicy policy;
  policy.existing = request.overwrite      ? ExistingFiles::kReplace
                    : request.skipExisting ? ExistingFiles::kSkip
                                           : ExistingFiles::kRefuse;
  policy.salvage = request.salvage;
  if (!request.patterns.empty()) {
    policy.takes = [&selection](std::string_view name) { return selection.Takes(name); };
  }
  const unsigned workers = WorkerCount(request.jobs);
  const std::unique_ptr<ArchiveWalk> walk = WalkOver(*input, request.salvage, workers);
  StandardOutput sink;
  LineReport report(request, *input, files ? &*files : nullptr, files ? nullptr : &sink);
  bool completed = false;
  if (files) {
    // The file read, whatever name leads to it: no member replaces it.
    const struct stat& archive = input->Identity();
    const FileIdentity read{nullptr, static_cast<std::uint64_t>(archive.st_dev),
                            static_cast<std::uint64_t>(archive.st_ino)};
    // With more than one thread, small members' files are made on another
    // one and named here in order.
    MemberWriter writer(*files, archive.st_ino != 0 ? &read : nullptr, policy, report, workers > 1);
    completed = writer.WriteAll(*walk);
  } else {
    MemberWriter writer(sink, policy, report);
    completed = writer.WriteAll(*walk);
  }
  report.Meter().Clear();
  std::cout.flush();
  if (!completed) return kFailure;
  if (walk->ReadFailed()) {
    Complain(input->Shown(), "cannot read: " + SystemReason());
    return kFailure;
  }
  if (!walk->AnyMember() && !walk->StartsLikeAnArchive()) {
    Complain(input->Shown(), "not a package archive");
    return kFailure;
  }
  for (const SkippedStretch& stretch : walk->Skipped()) {
    Complain(input->Shown(), "bytes " + std::to_string(stretch.from) + " to " +
                                 std::to_string(stretch.to) + " skipped: no member found there");
  }
  if (const Finding& end = walk->EndFinding()) {
    Complain(input->Shown(), DamagedAt(end.offset, DescribeFault(end.fault)));
  }
  const bool unmatched = selection.ReportUnmatched(input->Shown());
  if (walk->Damaged()) {
    Complain(input->Shown(), request.salvage
                                 ? "damaged; what could be recovered was extracted"
                                 : "damaged; damaged members were not written ('qar extract "
                                   "--salvage' recovers what it can)");
    return kFailure;
  }
  return report.Refusals() || unmatched ? kFailure : kSuccess;
}

}  // namespace qinstall::qar
