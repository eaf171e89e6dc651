// The one member writer: the members an archive walk finds, each made into
// its file in the current directory of a file layer (or its bytes onto one
// stream), under one policy and with one report. The installer's unpacking,
// `-E`, its dry run (the plan: every check, nothing written), `qar extract`
// and `qar extract -p` all write members through it, so that each member
// meets the same name rule, the same checks of what stands at its name and
// the same rule for damage: a member found damaged never takes a name and
// never stays behind looking whole, unless salvage is asked for (then it is
// written as far as it decoded, without its recorded stamp).
//
// What each member becomes is told to the caller's report: the installer
// shows it in its windows and error boxes, qar in lines on standard error.
//
// A member is read up to kMadeAheadLimit bytes before its file is begun, so
// that a small member's verdict is known first, whatever the threads; with
// a file maker, such members' files are made on another thread and named
// here in order (package/made_ahead.h). A larger member's file is written as
// it is read and is dropped, unnamed, when its damage shows at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "files/file_system.h"
#include "package/archive_walk.h"
#include "package/made_ahead.h"

namespace qinstall {

// What becomes of a file that stands at a member's name.
enum class ExistingFiles {
  kReplace,  // replaced (the installer's way, and qar's --overwrite)
  kRefuse,   // refused with 80, unless a member of this run made it
  kSkip,     // left alone, the member passed over
};

struct WritePolicy {
  ExistingFiles existing = ExistingFiles::kReplace;
  // A damaged member is written as far as it decoded (never in place of a
  // file, unless `existing` replaces).
  bool salvage = false;
  // Every check and nothing written: each file is begun and dropped.
  bool plan = false;
  // A plan for a directory that does not exist yet: no file stands there.
  bool emptyDirectory = false;
  // A plan for an archive that will be read from this name of the directory
  // (copied there by then): a member of that name would be the archive.
  std::string archiveName;
  // The members to write, by name; all when unset.
  std::function<bool(std::string_view name)> takes;
  // Each file gets its member's attribute (read-only, hidden, system,
  // archive) before it is named; otherwise the normal one, as the
  // installer gives every file.
  bool attributes = false;
};

enum class MemberAction { kCreate, kWrite };

class MemberReport {
 public:
  virtual ~MemberReport() = default;
  // The member's file is begun ("Expanding NAME").
  virtual void Started(const MemberRecord& member) = 0;
  // It is complete and named (or, in a plan, would be).
  virtual void Created(const MemberRecord& member) = 0;
  // Its file could not be begun or written; whether the writing goes on.
  virtual bool Refused(const MemberRecord& member, MemberAction action, ResultCode code) = 0;
  // A file stands at its name and is left alone.
  virtual void Skipped(const MemberRecord& /*member*/) {}
  // It was found damaged: its bytes discarded, or (with salvage) written.
  virtual void Damaged(const MemberRecord& member, bool written) = 0;
  // Bytes of the archive read so far.
  virtual void Progress(std::uint64_t /*position*/) {}
};

// Where the bytes go when no file is made: one member after another.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual ResultCode Write(std::span<const std::uint8_t> bytes) = 0;
};

class MemberWriter {
 public:
  // Members' files in the current directory of `files`; none replaces
  // `archive`, the file being read (when known). With `makeAhead`, small
  // members' files are made on a thread of their own where the directory
  // allows it (and a thread can be had).
  MemberWriter(FileSystem& files, const FileIdentity* archive, WritePolicy policy,
               MemberReport& report, bool makeAhead);
  // Members' bytes onto `sink`, in the archive's order.
  MemberWriter(ByteSink& sink, WritePolicy policy, MemberReport& report);
  ~MemberWriter();
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  // Every member the walk finds; false when the report ended the writing.
  // One writer may write several archives in turn: a member of a later one
  // replaces a file an earlier one made, as within one archive.
  bool WriteAll(ArchiveWalk& walk);
  // The file read from now on (the next archive), which no member replaces.
  void Reading(const FileIdentity* archive) { archive_ = archive; }

 private:
  using Ahead = FilesMadeAhead<MemberRecord>;

  bool Member(ArchiveWalk& walk);
  // A member read whole, its verdict known; `bytes` may be taken.
  bool Whole(const MemberRecord& member, std::vector<std::uint8_t>& bytes);
  // Writes a member here: its bytes so far, the rest from `walk` if given,
  // or the file `made` from them ahead.
  bool Write(const MemberRecord& member, std::span<const std::uint8_t> bytes, ArchiveWalk* walk,
             std::unique_ptr<MadeFile> made);
  // Begins the member's file, with the file `made` for it ahead if given
  // (`madeTaken` says whether that one holds the name now); kFileExists for
  // a name that is taken when the policy does not replace.
  ResultCode Begin(const MemberRecord& member, FileReplacement& file,
                   std::unique_ptr<MadeFile> made, bool& madeTaken);
  bool NameWaiting();
  bool NameOldest();
  bool MakeTheRestHere();

  FileSystem* files_ = nullptr;
  ByteSink* sink_ = nullptr;
  const FileIdentity* archive_ = nullptr;
  WritePolicy policy_;
  MemberReport& report_;
  std::unordered_set<std::string> created_;  // upper-cased names this run made
  std::unique_ptr<FileMaker> maker_;
  std::optional<Ahead> ahead_;  // after the maker it uses
  std::vector<std::uint8_t> gathered_;
};

}  // namespace qinstall
