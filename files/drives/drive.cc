#include "files/drives/drive.h"

namespace qinstall::drives {

ResultCode Drive::ReplaceIf(Path path, FileReplacement& file, const ReplaceConditions& when) {
  file.Abandon();
  DirectoryEntry entry;
  const bool taken = Stat(path, entry) == ResultCode::kOk;
  if (taken && when.onlyNew) return ResultCode::kFileExists;
  FileIdentity identity;
  if (taken && when.unless && Identity(path, identity) == ResultCode::kOk &&
      identity == *when.unless) {
    return ResultCode::kAccessDenied;
  }
  const ResultCode code = Replace(path, file);
  // Nothing of a file is on the drive before its bytes are written.
  if (when.checkOnly) file.Abandon();
  return code;
}

std::unique_ptr<FileMaker> Drive::Maker(Path) { return nullptr; }

ResultCode Drive::ReplaceMade(Path, FileReplacement& file, const ReplaceConditions&,
                              std::unique_ptr<PendingFile>) {
  file.Abandon();
  return ResultCode::kGeneralFailure;  // this drive makes no files ahead
}

ResultCode CopyThrough(Drive& input, Path from, Drive& output, Path to, Durability durability) {
  DirectoryEntry stamp;
  if (const ResultCode code = input.Stat(from, stamp); code != ResultCode::kOk) return code;
  if (stamp.attribute & attribute::kDirectory) return ResultCode::kAccessDenied;
  FileIdentity a, b;
  if (output.Identity(to, b) == ResultCode::kOk && input.Identity(from, a) == ResultCode::kOk &&
      a == b) {
    return ResultCode::kOk;  // a file copied onto itself
  }
  File in;
  if (const ResultCode code = input.Open(from, Access::kRead, in); code != ResultCode::kOk) {
    return code;
  }
  FileReplacement copy;
  if (const ResultCode code = output.Replace(to, copy); code != ResultCode::kOk) return code;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    std::size_t count = 0;
    if (const ResultCode code = in.Read(buffer, count); code != ResultCode::kOk) return code;
    if (count == 0) break;
    if (const ResultCode code = copy.Write(std::span(buffer).first(count));
        code != ResultCode::kOk) {
      return code;
    }
  }
  if (const ResultCode code = copy.SetLastWrite(stamp.date, stamp.time); code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = copy.Commit(durability); code != ResultCode::kOk) return code;
  constexpr std::uint8_t kCarried =
      attribute::kReadOnly | attribute::kHidden | attribute::kSystem | attribute::kArchive;
  return output.SetAttribute(to, stamp.attribute & kCarried);
}

}  // namespace qinstall::drives
