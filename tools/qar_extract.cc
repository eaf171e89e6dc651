// qar extract: the members of an archive into a directory, the archive kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "package/made_ahead.h"
#include "platform/cp437.h"
#include "platform/file_system.h"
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
    "earlier one of the same name).\n"
    "\n"
    "  -C, --directory=DIR  create the members in DIR\n"
    "  -p, --stdout    write the members' bytes to standard output, in archive\n"
    "                  order, and create no file\n"
    "  --overwrite     replace existing files\n"
    "  --skip-existing leave existing files alone\n"
    "  --salvage       go on past damage: a damaged member is written as far as\n"
    "                  it decoded, and the archive is searched for the next\n"
    "                  member, which comes back whole\n"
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
  CommandLine line;
  if (const std::optional<int> status = ParseCommandLine(kExtractSpec, arguments, line)) {
    return status;
  }
  for (const ParsedOption& given : line.options) {
    switch (given.code) {
      case kOverwrite:
        request.overwrite = true;
        break;
      case kSkipExisting:
        request.skipExisting = true;
        break;
      case kSalvage:
        request.salvage = true;
        break;
      case 'j':
        if (!ParseJobs("extract", given.value, request.jobs)) return kUsage;
        break;
      case 'C':
        request.directory = given.value;
        break;
      case 'p':
        request.toStandardOutput = true;
        break;
      case 'q':
        request.quiet = true;
        break;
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

class Extractor {
 public:
  Extractor(const ExtractRequest& request, FileSystem* files, ArchiveInput& input,
            Selection& selection)
      : request_(request),
        files_(files),
        input_(input),
        selection_(selection),
        walk_(input, request.salvage, WorkerCount(request.jobs)),
        meter_(input.Size(), !request.quiet) {
    // With more than one thread, small members' files are made on another
    // one and named here in order (see FilesMadeAhead).
    if (files_ && WorkerCount(request.jobs) > 1) maker_ = files_->Maker(".");
    if (maker_) ahead_.emplace(*maker_, kMadeAheadFiles);
  }

  // The members one after another; false after a failure that ends it.
  bool Run() {
    while (walk_.NextMember()) {
      if (!selection_.Takes(walk_.Member().header.name.View())) continue;
      if (!(files_ ? Take() : Extracted(walk_.Member(), ToStandardOutput()))) return false;
    }
    if (!NameWaiting()) return false;
    meter_.Clear();
    for (const SkippedStretch& stretch : walk_.Skipped()) {
      Complain(input_.Shown(), "bytes " + std::to_string(stretch.from) + " to " +
                                   std::to_string(stretch.to) + " skipped: no member found there");
    }
    return true;
  }

  bool Refused() const { return refused_; }
  bool Damaged() const { return damaged_ || !walk_.Skipped().empty() || walk_.EndsCut(); }
  const ArchiveWalk& Walk() const { return walk_; }

 private:
  void ReportDamage(const MemberRecord& member) {
    damaged_ = true;
    meter_.Clear();
    std::string text = Shown(member.header.name.View()) + ": ";
    if (member.partial) text += "partial (" + std::to_string(member.expanded) + " bytes), ";
    text += "damaged at offset " + std::to_string(member.damageOffset) + ": " + member.Problems();
    Complain(input_.Shown(), text);
  }

  void Say(const std::string& text) {
    if (request_.quiet) return;
    meter_.Clear();
    std::cout << text << '\n';
  }

  bool ToStandardOutput() {
    Block block;
    while (walk_.NextBlock(block)) {
      if (!WriteAll(STDOUT_FILENO, block.bytes)) {
        Complain("standard output", SystemReason());
        return false;
      }
      meter_.Update(walk_.Position());
    }
    return true;
  }

  // Where a member's content comes from: bytes read already (all of it, or
  // its start when `walk` gives the rest), or a file made from them ahead
  // (the bytes are kept, should the file be dropped).
  struct Content {
    static Content Walked(std::span<const std::uint8_t> start = {}) {
      return {start, true, nullptr};
    }
    static Content Gathered(std::span<const std::uint8_t> bytes) { return {bytes, false, nullptr}; }
    static Content Made(std::unique_ptr<PendingFile> file, std::span<const std::uint8_t> bytes) {
      return {bytes, false, std::move(file)};
    }

    std::span<const std::uint8_t> gathered;
    bool walk;
    std::unique_ptr<PendingFile> made;
  };

  // After a member: its damage, if any, once it was dealt with.
  bool Extracted(const MemberRecord& member, bool dealtWith) {
    if (dealtWith && !member.Sound()) ReportDamage(member);
    return dealtWith;
  }

  // The member the walk just found, made ahead when it is small.
  bool Take() {
    if (ahead_ && ahead_->Full() && !NameOldest()) return false;
    if (!ahead_) return Extracted(walk_.Member(), Member(walk_.Member(), Content::Walked()));
    gathered_.clear();
    Block block;
    bool ended = false;
    while (!ended && gathered_.size() <= kMadeAheadLimit) {
      ended = !walk_.NextBlock(block);
      if (!ended) gathered_.insert(gathered_.end(), block.bytes.begin(), block.bytes.end());
      meter_.Update(walk_.Position());
    }
    if (!ended) {
      // Too large to hold: the members before it take their names first.
      if (!NameWaiting()) return false;
      return Extracted(walk_.Member(), Member(walk_.Member(), Content::Walked(gathered_)));
    }
    auto& next = ahead_->Next();
    next.member = walk_.Member();
    next.bytes.swap(gathered_);
    next.date = next.member.header.date;
    next.time = next.member.header.time;
    ahead_->Add();
    return true;
  }

  bool NameWaiting() {
    while (ahead_ && ahead_->Waiting() > 0) {
      if (!NameOldest()) return false;
    }
    return true;
  }

  bool NameOldest() {
    Ahead::File& oldest = *ahead_->Oldest();
    if (!oldest.made) return MakeTheRestHere();
    const bool named = Extracted(
        oldest.member, Member(oldest.member, Content::Made(std::move(oldest.made), oldest.bytes)));
    ahead_->Done();
    return named;
  }

  // The oldest file was not made (its making failed): nothing more is made
  // ahead, the files made after it are dropped so that the room they took is
  // free again, and every waiting member is written here, as on one thread.
  bool MakeTheRestHere() {
    const std::vector<Ahead::File> waiting = ahead_->TakeBack();
    ahead_.reset();
    for (const Ahead::File& file : waiting) {
      if (!Extracted(file.member, Member(file.member, Content::Gathered(file.bytes)))) return false;
    }
    return true;
  }

  bool Member(const MemberRecord& member, Content content) {
    const MemberHeader& header = member.header;
    const std::string_view name = header.name.View();
    const std::string shown = Shown(name);
    if (!IsPlainMemberName(name)) {
      Complain(input_.Shown(), "member " + shown + " would leave the directory; refused");
      refused_ = true;
      return true;
    }
    const std::string key = UpperCased(name);
    // Whether the name is taken, and by the archive, is told by the same
    // look at the directory that begins the file.
    const struct stat& archive = input_.Identity();
    const FileIdentity read{nullptr, static_cast<std::uint64_t>(archive.st_dev),
                            static_cast<std::uint64_t>(archive.st_ino)};
    const ReplaceConditions when{.unless = archive.st_ino != 0 ? &read : nullptr,
                                 .onlyNew = !request_.overwrite};
    bool made = content.made != nullptr;
    FileReplacement file;
    ResultCode code = files_->Replace(name, file, when, std::move(content.made));
    if (code == ResultCode::kFileExists && created_.contains(key)) {
      // An earlier member of this run made it, and this one replaces it. A
      // file made ahead went with the refusal: its bytes are written anew.
      made = false;
      code = files_->Replace(name, file, ReplaceConditions{.unless = when.unless});
    }
    if (code != ResultCode::kOk) {
      if (code == ResultCode::kFileExists) {
        if (request_.skipExisting) {
          Say("Skipping " + shown + " (exists)");
          return true;
        }
        Complain(Join(shown), "exists; not replaced without --overwrite");
        refused_ = true;
        return true;
      }
      if (code == ResultCode::kAccessDenied && IsTheArchive(name)) {
        Complain(Join(shown), "is the archive being read; not replaced");
        refused_ = true;
        return true;
      }
      Complain(Join(shown), "cannot create (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    created_.insert(key);
    Say("Expanding " + shown);

    ResultCode written = ResultCode::kOk;
    if (!made) {
      written = file.Write(content.gathered);
      Block block;
      while (content.walk && written == ResultCode::kOk && walk_.NextBlock(block)) {
        if (!block.bytes.empty()) written = file.Write(block.bytes);
        meter_.Update(walk_.Position());
      }
      if (written == ResultCode::kOk) file.SetLastWrite(header.date, header.time);
    }
    if (written == ResultCode::kOk) written = file.Commit();
    if (written != ResultCode::kOk) {
      Complain(Join(shown), "cannot write (RC = " + std::to_string(Number(written)) + ")");
      return false;
    }
    return true;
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

  std::string Join(std::string_view name) const {
    return request_.directory + (request_.directory.ends_with('/') ? "" : "/") + std::string(name);
  }

  using Ahead = FilesMadeAhead<MemberRecord>;

  const ExtractRequest& request_;
  FileSystem* files_;  // none when the bytes go to standard output
  ArchiveInput& input_;
  Selection& selection_;
  std::unique_ptr<FileMaker> maker_;
  ArchiveWalk walk_;
  ProgressMeter meter_;
  std::unordered_set<std::string> created_;  // upper-cased names made by this run
  std::optional<Ahead> ahead_;  // after the maker it uses
  std::vector<std::uint8_t> gathered_;
  bool refused_ = false;
  bool damaged_ = false;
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
  Extractor extractor(request, files ? &*files : nullptr, *input, selection);
  const bool completed = extractor.Run();
  std::cout.flush();
  if (!completed) return kFailure;
  if (extractor.Walk().ReadFailed()) {
    Complain(input->Shown(), "cannot read: " + SystemReason());
    return kFailure;
  }
  if (!extractor.Walk().AnyMember() && !extractor.Walk().StartsLikeAnArchive()) {
    Complain(input->Shown(), "not a package archive");
    return kFailure;
  }
  const bool unmatched = selection.ReportUnmatched(input->Shown());
  if (extractor.Damaged()) {
    Complain(input->Shown(), request.salvage ? "damaged; what could be recovered was extracted"
                                             : "damaged; 'qar extract --salvage' recovers what "
                                               "follows the damage");
    return kFailure;
  }
  return extractor.Refused() || unmatched ? kFailure : kSuccess;
}

}  // namespace qinstall::qar
