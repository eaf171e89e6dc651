// qar add and qar delete: an archive changed as a whole. The archive is
// read through once for its verdict and where each member lies; the new
// archive is then written as a new file that takes the archive's name only
// when complete (other hard links keep the old bytes, a kill leaves the old
// archive). Members left alone are copied block for block, byte for byte,
// never decoded and coded again; new members are packed as by pack.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "package/block_packer.h"
#include "tools/qar_common.h"
#include "tools/qar_pack.h"
#include "tools/qar_read.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kAddHelp =
    "Usage: qar add [OPTION]... ARCHIVE FILE[=NAME]...\n"
    "Adds the FILEs to ARCHIVE as members, named and packed as by pack (whose\n"
    "options it takes). A FILE whose member name the archive holds replaces\n"
    "that member in its place (and any later member of that name goes); the\n"
    "others are appended in the order given. Every other member is copied\n"
    "block for block, byte for byte. A missing ARCHIVE is made.\n"
    "\n"
    "The archive is written as a new file that takes its name only when\n"
    "complete: a failed or killed add leaves the old archive, and its other\n"
    "hard links keep the old bytes. A damaged archive is refused; with\n"
    "--salvage its sound members are kept and its damaged ones dropped (said\n"
    "at the end). Padding after the last member is not kept.\n"
    "\n"
    "  --auto, --binary, --ascii, --dict SIZE, --store, --best, --short-names\n"
    "                  as for pack (derived names avoid the archive's own)\n"
    "  --salvage       edit a damaged archive, keeping its sound members\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode and compress on N threads (default: one per core)\n"
    "  --help          this text\n";

constexpr std::string_view kDeleteHelp =
    "Usage: qar delete [OPTION]... ARCHIVE MEMBER...\n"
    "Removes from ARCHIVE the members whose names match a MEMBER pattern ('*'\n"
    "any run of characters, '?' one; letters match either case), as extract\n"
    "selects them; a pattern that matches nothing is an error. Every other\n"
    "member is copied block for block, byte for byte.\n"
    "\n"
    "The archive is written as a new file that takes its name only when\n"
    "complete: a failed or killed delete leaves the old archive, and its other\n"
    "hard links keep the old bytes; when nothing matches it is not written.\n"
    "A damaged archive is refused; with --salvage its sound members are kept\n"
    "and its damaged ones dropped (said at the end). Padding after the last\n"
    "member is not kept.\n"
    "\n"
    "  --salvage       edit a damaged archive, keeping its sound members\n"
    "  -q, --quiet     print only problems\n"
    "  -j, --jobs=N    decode on N threads (default: one per core)\n"
    "  --help          this text\n";

enum DeleteOption : int { kSalvage = kLongOnly };

constexpr option kDeleteOptions[] = {
    {"salvage", no_argument, nullptr, kSalvage},
    {"quiet", no_argument, nullptr, 'q'},
    kJobsOption,
};

constexpr CommandSpec kAddSpec{"add", kAddHelp, kPackShortOptions, {}};
constexpr CommandSpec kDeleteSpec{"delete", kDeleteHelp, "qj:", kDeleteOptions};

// The archive as read: its members where they lie, and its verdict.
struct Original {
  std::unique_ptr<ArchiveInput> input;  // null for an archive that does not exist yet
  std::vector<MemberRecord> members;
  bool damaged = false;
};

// Holds the archive's directory for the read-modify-write, so that two
// edits of one archive do not lose one of them: the other waits.
class DirectoryHold {
 public:
  // False, after a complaint, when the directory cannot be held.
  bool Take(const std::string& archive, Drives& drives) {
    ResultCode code = ResultCode::kOk;
    if (PlaceOf(archive) == Place::kMappedDrive) {
      std::string why;
      FileSystem* files = drives.Get(why);
      if (!files) {
        Complain(archive, why);
        return false;
      }
      const std::optional<std::string> name = Utf8ToCp437(archive);
      if (!name) return true;  // opening it names the fault
      code = files->LockForUpdate(*name, held_);
    } else {
      // A name given on the command line, relative to the working directory.
      code = own_.emplace(DriveMap(), ".").LockForUpdate(HostName{archive}, held_);
    }
    // A directory that is missing shows when the archive is written.
    if (code == ResultCode::kOk || code == ResultCode::kPathNotFound ||
        code == ResultCode::kFileNotFound) {
      return true;
    }
    Complain(archive, "cannot hold its directory (RC = " + std::to_string(Number(code)) + ")");
    return false;
  }

 private:
  std::optional<FileSystem> own_;
  File held_;
};

// Whether nothing at all stands at the archive's name (not even a link).
bool Missing(const std::string& operand, Drives& drives) {
  if (PlaceOf(operand) == Place::kHost) {
    struct stat info {};
    return lstat(operand.c_str(), &info) != 0 && errno == ENOENT;
  }
  std::string why;
  FileSystem* files = drives.Get(why);
  const std::optional<std::string> name = Utf8ToCp437(operand);
  std::uint8_t bits = 0;
  return files && name && files->QueryAttribute(*name, bits) == ResultCode::kFileNotFound;
}

// Reads the archive through; a status when the edit must end here.
std::optional<int> ReadOriginal(const std::string& operand, bool mayBeMissing, bool salvage,
                                unsigned jobs, Drives& drives, Original& original) {
  std::string why;
  if (mayBeMissing && Missing(operand, drives)) return std::nullopt;
  original.input = ArchiveInput::Open(operand, true, why, drives);
  if (!original.input) {
    Complain(operand, why);
    return kUnreadable;
  }
  const std::unique_ptr<ArchiveWalk> walk = WalkOver(*original.input, salvage, WorkerCount(jobs));
  while (walk->NextMember()) {
    Block block;
    while (walk->NextBlock(block)) {
    }
    original.members.push_back(walk->Member());
  }
  if (walk->ReadFailed()) {
    Complain(operand, "cannot read: " + SystemReason());
    return kUnreadable;
  }
  if (!walk->AnyMember() && !walk->StartsLikeAnArchive()) {
    Complain(operand, "not a package archive; not changed");
    return kDamaged;
  }
  original.damaged = walk->Damaged();
  walk->Stop();
  if (original.damaged && !salvage) {
    Complain(operand, "damaged (" + Shown(walk->FirstDamage()) +
                          "); not changed ('--salvage' keeps its sound members)");
    return kDamaged;
  }
  return std::nullopt;
}

// What the new archive holds, in order: a member of the old one, copied,
// or a file, packed.
struct Piece {
  const MemberRecord* member = nullptr;
  const Source* source = nullptr;
};

// Copies a member's bytes as they are into `packer`, followed by an end
// block when it had none and is not `last`; false when a read or a write
// failed (said, with the status).
bool CopyMember(const MemberRecord& member, bool last, ArchiveInput& input, BlockPacker& packer,
                std::vector<std::uint8_t>& chunk, int& status) {
  for (std::uint64_t at = member.offset; at < member.end;) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), member.end - at));
    const std::size_t count = input.ReadAt(at, std::span(chunk).first(wanted));
    if (count != wanted) {
      Complain(input.Shown(), "cannot read: " + (input.Failed() ? SystemReason() : "it changed"));
      status = kUnreadable;
      return false;
    }
    if (!packer.Bytes(std::span(chunk).first(count))) {
      status = kUnwritable;
      return false;
    }
    at += count;
  }
  // The last member may end without its end block; one that follows needs it.
  std::vector<std::uint8_t> end;
  if (!member.endBlock && !last) AppendEndBlock(end);
  if (!end.empty() && !packer.Bytes(end)) {
    status = kUnwritable;
    return false;
  }
  return true;
}

// Writes the new archive; the status.
int WriteEdited(const std::string& operand, const std::vector<Piece>& pieces, Original& original,
                const PackRequest& request, Drives& drives) {
  std::vector<std::uint8_t> chunk(kBlockCapacity);
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.source) total += TotalSize({*piece.source});
  }
  ProgressMeter meter(total, !request.quiet);
  std::uint64_t done = 0;
  PendingArchive archive(operand, drives);
  if (!archive.IsOpen()) return kUnwritable;
  int status = kSuccess;
  BlockPacker packer(
      request.options, WorkerCount(request.jobs),
      [&archive](std::span<const std::uint8_t> bytes) { return archive.Write(bytes); });
  for (const Piece& piece : pieces) {
    const bool last = &piece == &pieces.back();
    const bool written =
        piece.member ? CopyMember(*piece.member, last, *original.input, packer, chunk, status)
                     : PackMember(*piece.source, request, chunk, packer, meter, done, status);
    if (!written) {
      packer.Finish();
      return status;
    }
  }
  if (!packer.Finish()) return kUnwritable;
  meter.Clear();
  return archive.Commit() ? kSuccess : kUnwritable;
}

// The closing note of a salvaging edit: what was kept, what dropped.
void NoteSalvage(const std::string& operand, const Original& original, std::size_t kept) {
  if (!original.damaged) return;
  std::string dropped;
  std::size_t count = 0;
  for (const MemberRecord& member : original.members) {
    if (!member.Damaged()) continue;
    dropped += (count++ == 0 ? "" : ", ") + Shown(member.header.name.View());
  }
  Complain(
      operand,
      "damaged; kept " + Plural(kept, "sound member", "sound members") + " unchanged, dropped " +
          (count == 0 ? std::string("no member")
                      : Plural(count, "damaged member", "damaged members") + " (" + dropped + ")") +
          " and every stretch that held no member");
}

}  // namespace

std::string_view AddHelp() { return kAddHelp; }
std::string_view DeleteHelp() { return kDeleteHelp; }

int Add(Arguments arguments) {
  PackRequest request;
  const std::vector<option> options = PackOptionTable(true);
  CommandSpec commandSpec = kAddSpec;
  commandSpec.longOptions = options;
  if (const std::optional<int> status = ParsePackRequest(commandSpec, arguments, request)) {
    return *status;
  }
  if (request.archive == "-") return UsageError("add", "the archive must be a file, not '-'");
  Drives drives;
  DirectoryHold hold;
  if (!hold.Take(request.archive, drives)) return kUnwritable;
  Original original;
  if (const std::optional<int> status =
          ReadOriginal(request.archive, true, request.salvage, request.jobs, drives, original)) {
    return *status;
  }
  std::set<std::string> reserved;
  for (const MemberRecord& member : original.members) {
    reserved.insert(UpperCased(member.header.name.View()));
  }
  int status = kSuccess;
  std::optional<std::vector<Source>> sources = CheckSources(request, reserved, status);
  if (!sources) return status;
  for (Source& source : *sources) source.replaces = reserved.contains(source.name);

  // Each file in place of the first member of its name, or at the end.
  std::vector<Piece> pieces;
  std::vector<bool> placed(sources->size(), false);
  std::size_t kept = 0;
  for (const MemberRecord& member : original.members) {
    if (member.Damaged()) continue;
    const std::string name = UpperCased(member.header.name.View());
    const auto same = std::find_if(sources->begin(), sources->end(),
                                   [&name](const Source& source) { return source.name == name; });
    if (same == sources->end()) {
      pieces.push_back({&member, nullptr});
      ++kept;
      continue;
    }
    const auto index = static_cast<std::size_t>(same - sources->begin());
    if (!placed[index]) pieces.push_back({nullptr, &*same});
    placed[index] = true;
  }
  for (std::size_t i = 0; i < sources->size(); ++i) {
    if (!placed[i]) pieces.push_back({nullptr, &(*sources)[i]});
  }
  status = WriteEdited(request.archive, pieces, original, request, drives);
  if (status == kSuccess) NoteSalvage(request.archive, original, kept);
  return status;
}

int Delete(Arguments arguments) {
  SubcommandLine line;
  if (const std::optional<int> status = ParseSubcommandLine(kDeleteSpec, arguments, line)) {
    return *status;
  }
  PackRequest request;
  for (const ParsedOption& given : line.options) {
    if (given.code == 'j' && !ParseJobs("delete", given.value, request.jobs)) return kUsage;
    request.quiet |= given.code == 'q';
    request.salvage |= given.code == kSalvage;
  }
  if (line.operands.size() < 2) {
    return UsageError("delete", "an archive and at least one member pattern are needed");
  }
  request.archive = line.operands[0];
  if (request.archive == "-") return UsageError("delete", "the archive must be a file, not '-'");
  const std::vector<std::string> patterns(line.operands.begin() + 1, line.operands.end());
  Drives drives;
  DirectoryHold hold;
  if (!hold.Take(request.archive, drives)) return kUnwritable;
  Original original;
  if (const std::optional<int> status =
          ReadOriginal(request.archive, false, request.salvage, request.jobs, drives, original)) {
    return *status;
  }
  Selection selection(patterns);
  std::vector<Piece> pieces;
  bool removed = false;
  for (const MemberRecord& member : original.members) {
    if (member.Damaged()) continue;
    if (selection.Takes(member.header.name.View())) {
      if (!request.quiet) PrintLine(std::cout, "Deleting " + Shown(member.header.name.View()));
      removed = true;
      continue;
    }
    pieces.push_back({&member, nullptr});
  }
  std::cout.flush();
  const bool unmatched = selection.ReportUnmatched(original.input->Shown());
  int status = kSuccess;
  if (removed) {
    status = WriteEdited(request.archive, pieces, original, request, drives);
    if (status == kSuccess) NoteSalvage(request.archive, original, pieces.size());
  }
  return unmatched ? Worse(status, kNoMatch) : status;
}

}  // namespace qinstall::qar
