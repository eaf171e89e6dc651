/*
 * Wraps POSIX reads and writes so that callers see result codes, and builds host paths. ReadAll
 * and WriteAll loop until done and report a failure through LastError, which must run before any
 * other call can change errno. JoinHost and JoinedSize share one separator rule, so the length
 * always fits the path.
 */
#include "files/host_io.h"

#include <unistd.h>

#include <cerrno>

namespace qinstall {
namespace {

// An empty directory gets a separator too, so joining "" and "a" gives "/a".
bool NeedsSeparator(const std::string& directory) {
  return directory.empty() || directory.back() != '/';
}

}  // namespace

ResultCode FromErrno(int error, ResultCode missing) {
  // Only ENOENT depends on the caller's `missing`; the other errors map to the same code
  // everywhere.
  switch (error) {
    case ENOENT: return missing;
    case ENOTDIR:
    case ELOOP: return ResultCode::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY: return ResultCode::kAccessDenied;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return ResultCode::kSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ResultCode::kDiskFull;
    case EILSEQ: return ResultCode::kInvalidName;
    case ENAMETOOLONG: return ResultCode::kNameTooLong;
    default: return ResultCode::kGeneralFailure;
  }
}

ResultCode LastError(ResultCode missing) { return FromErrno(errno, missing); }

ResultCode ReadAll(int fd, std::span<std::uint8_t> bytes, std::size_t& count) {
  count = 0;
  while (count < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + count, bytes.size() - count);
    if (got < 0) {
      // An interrupted call moved no bytes, so the same range is asked for again.
      if (errno == EINTR) continue;
      return LastError();
    }
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  return ResultCode::kOk;
}

ResultCode WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // Without this exit a write of nothing would leave `bytes` as it is and loop forever.
    if (written == 0) return ResultCode::kDiskFull;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return ResultCode::kOk;
}

std::size_t JoinedSize(const std::string& directory, std::string_view name) {
  // "/a" with "b" gives 2 + 1 + 1 = 4, and "/a/" with "b" gives 3 + 0 + 1 = 4.
  return name.empty() ? directory.size()
                      : directory.size() + (NeedsSeparator(directory) ? 1 : 0) + name.size();
}

std::string JoinHost(const std::string& directory, std::string_view name) {
  if (name.empty()) return directory;
  std::string path;
  path.reserve(JoinedSize(directory, name));
  path += directory;
  if (NeedsSeparator(directory)) path += '/';
  path += name;
  return path;
}

}  // namespace qinstall
