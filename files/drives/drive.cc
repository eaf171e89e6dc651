/*
 * Copies a file between two back-ends through the Drive interface alone: the content goes in 64
 * KiB pieces into a FileReplacement, which takes the target's name only at Commit, so an earlier
 * failure returns before the target is replaced.
 */
#include "files/drives/drive.h"

namespace qinstall::drives {

ResultCode Drive::CopyFrom(Drive& origin, DrivePath from, DrivePath to, Durability durability) {
  return CopyThrough(origin, from, *this, to, durability);
}

ResultCode CopyThrough(Drive& input, DrivePath from, Drive& output, DrivePath to,
                       Durability durability) {
  DirectoryEntry stamp;
  if (const ResultCode code = input.Stat(from, stamp); code != ResultCode::kOk) return code;
  if (stamp.attribute & attribute::kDirectory) return ResultCode::kAccessDenied;
  FileIdentity a, b;
  // A target without an identity, such as a missing one, fails this test and the copy goes on.
  if (output.Identity(to, b) == ResultCode::kOk && input.Identity(from, a) == ResultCode::kOk &&
      a == b) {
    return ResultCode::kOk;  // a file copied onto itself
  }
  File in;
  if (const ResultCode code = input.Open(from, Access::kRead, in); code != ResultCode::kOk) {
    return code;
  }
  FileReplacement copy;
  if (const ResultCode code = output.Replace(to, copy, {}); code != ResultCode::kOk) return code;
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
  // Set last because it works by name, and until the commit `to` still means the old file or
  // nothing.
  return output.SetAttribute(to, stamp.attribute & attribute::kSettable);
}

}  // namespace qinstall::drives
