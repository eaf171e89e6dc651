#include "package/member_writer.h"

#include <system_error>
#include <utility>

#include "base/fixed_string.h"

namespace qinstall {

MemberWriter::MemberWriter(FileSystem& files, const FileIdentity* archive, WritePolicy policy,
                           MemberReport& report, bool makeAhead)
    : files_(&files), archive_(archive), policy_(std::move(policy)), report_(report) {
  if (!makeAhead || policy_.plan) return;
  maker_ = files.Maker(".");
  if (!maker_) return;
  try {
    ahead_.emplace(*maker_, kMadeAheadFiles);
  } catch (const std::system_error& error) {
    // No thread to be had: the files are made here, one after another.
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
  }
}

MemberWriter::MemberWriter(ByteSink& sink, WritePolicy policy, MemberReport& report)
    : sink_(&sink), policy_(std::move(policy)), report_(report) {}

MemberWriter::~MemberWriter() = default;

bool MemberWriter::WriteAll(ArchiveWalk& walk) {
  while (walk.NextMember()) {
    if (policy_.takes && !policy_.takes(walk.Member().header.name.View())) continue;
    if (!Member(walk)) return false;
  }
  return NameWaiting();
}

// The member the walk just found: read as far as kMadeAheadLimit before
// anything is made of it.
bool MemberWriter::Member(ArchiveWalk& walk) {
  gathered_.clear();
  Block block;
  bool ended = false;
  while (!ended && gathered_.size() <= kMadeAheadLimit) {
    ended = !walk.NextBlock(block);
    if (!ended) gathered_.insert(gathered_.end(), block.bytes.begin(), block.bytes.end());
    report_.Progress(walk.Position());
  }
  if (ended) return Whole(walk.Member(), gathered_);
  // Too large to hold: the members before it take their names first.
  if (!NameWaiting()) return false;
  return Write(walk.Member(), gathered_, &walk, nullptr);
}

bool MemberWriter::Whole(const MemberRecord& member, std::vector<std::uint8_t>& bytes) {
  if (ahead_ && !member.Damaged()) {
    if (ahead_->Full() && !NameOldest()) return false;
    if (ahead_) {
      auto& next = ahead_->Next();
      next.member = member;
      next.bytes.swap(bytes);  // the ring's buffer comes back for the next member
      next.date = member.header.date;
      next.time = member.header.time;
      ahead_->Add();
      return true;
    }
  }
  if (!NameWaiting()) return false;
  return Write(member, bytes, nullptr, nullptr);
}

ResultCode MemberWriter::Begin(const MemberRecord& member, FileReplacement& file,
                               std::unique_ptr<MadeFile> made, bool& madeTaken) {
  madeTaken = false;
  const std::string_view name = member.header.name.View();
  // A name with a drive or a directory would place a file outside the
  // current directory: it is refused as an invalid name.
  if (!IsPlainMemberName(name)) return ResultCode::kInvalidName;
  if (policy_.plan && !policy_.archiveName.empty() &&
      UpperCased(name) == UpperCased(policy_.archiveName)) {
    return ResultCode::kAccessDenied;
  }
  if (policy_.plan && policy_.emptyDirectory) return ResultCode::kOk;
  // Whether the name is taken, and by the archive, is told by the same look
  // at the directory that begins the file.
  const bool given = made != nullptr;
  ResultCode code = files_->Replace(name, file,
                                    {.unless = archive_,
                                     .onlyNew = policy_.existing != ExistingFiles::kReplace,
                                     .checkOnly = policy_.plan,
                                     .made = std::move(made)});
  madeTaken = given && code == ResultCode::kOk;
  if (code == ResultCode::kFileExists && created_.contains(UpperCased(name))) {
    // An earlier member of this run made it, and this one replaces it. A
    // file made ahead went with the refusal: its bytes are written anew.
    code = files_->Replace(name, file, {.unless = archive_});
  }
  return code;
}

bool MemberWriter::Write(const MemberRecord& member, std::span<const std::uint8_t> bytes,
                         ArchiveWalk* walk, std::unique_ptr<MadeFile> made) {
  const auto drain = [walk] {
    Block block;
    while (walk && walk->NextBlock(block)) {
    }
  };
  // A member whose damage is known before its file is begun takes no name.
  if (member.Damaged() && !policy_.salvage) {
    report_.Damaged(member, false);
    return true;
  }

  FileReplacement file;
  ResultCode code = ResultCode::kOk;
  bool madeAhead = false;
  if (!sink_) {
    code = Begin(member, file, std::move(made), madeAhead);
    if (code != ResultCode::kOk) {
      drain();
      const bool skipped =
          code == ResultCode::kFileExists && policy_.existing == ExistingFiles::kSkip;
      if (skipped) {
        report_.Skipped(member);
      } else if (!report_.Refused(member, MemberAction::kCreate, code)) {
        return false;
      }
      // The verdict on a member left unwritten is told all the same.
      if (const MemberRecord& done = walk ? walk->Member() : member; done.Damaged()) {
        report_.Damaged(done, false);
      }
      return true;
    }
  }
  report_.Started(member);

  const bool writes = !policy_.plan && !madeAhead;
  auto put = [&](std::span<const std::uint8_t> data) {
    if (!writes || code != ResultCode::kOk || data.empty()) return;
    code = sink_ ? sink_->Write(data) : file.Write(data);
  };
  put(bytes);
  Block block;
  while (walk && walk->NextBlock(block)) {
    put(block.bytes);
    report_.Progress(walk->Position());
  }
  const MemberRecord& done = walk ? walk->Member() : member;
  if (done.Damaged() && !policy_.salvage) {
    // Found damaged only at its end: the file is dropped, what stood at the
    // name keeps its content.
    file.Abandon();
    report_.Damaged(done, sink_ != nullptr);
    return true;
  }
  if (!sink_) {
    // A salvaged member keeps the time it was written and the normal
    // attribute: it is not the file the archive recorded.
    if (code == ResultCode::kOk && writes && !done.Damaged()) {
      file.SetLastWrite(done.header.date, done.header.time);
    }
    if (code == ResultCode::kOk && policy_.attributes && !policy_.plan && !done.Damaged()) {
      code = file.SetAttribute(done.header.attribute);
    }
    if (policy_.plan) {
      file.Abandon();
    } else if (code == ResultCode::kOk) {
      code = file.Commit();
    }
  }
  if (code != ResultCode::kOk) return report_.Refused(done, MemberAction::kWrite, code);
  // Only a policy that keeps files needs to know which this run made.
  if (policy_.existing != ExistingFiles::kReplace) {
    created_.insert(UpperCased(done.header.name.View()));
  }
  if (done.Damaged()) {
    report_.Damaged(done, true);
  } else {
    report_.Created(done);
  }
  return true;
}

bool MemberWriter::NameWaiting() {
  while (ahead_ && ahead_->Waiting() > 0) {
    if (!NameOldest()) return false;
  }
  return true;
}

bool MemberWriter::NameOldest() {
  Ahead::File& oldest = *ahead_->Oldest();
  if (!oldest.made) return MakeTheRestHere();
  // The file made ahead is named; should the name refuse it, its bytes are
  // still there to be written anew.
  const bool named = Write(oldest.member, oldest.bytes, nullptr, std::move(oldest.made));
  ahead_->Done();
  return named;
}

// The oldest file was not made (its making failed): nothing more is made
// ahead, the files made after it are dropped so that the room they took is
// free again, and every waiting member is written here, as without making
// ahead, which tells what failed and why.
bool MemberWriter::MakeTheRestHere() {
  const std::vector<Ahead::File> waiting = ahead_->TakeBack();
  ahead_.reset();
  for (const Ahead::File& file : waiting) {
    if (!Write(file.member, file.bytes, nullptr, nullptr)) return false;
  }
  return true;
}

}  // namespace qinstall
