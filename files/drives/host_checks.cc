/*
 * Judges host entries by their stat mode, a trial open and a brief flock, and flushes directories
 * to disk. The replacement check goes from the kind of entry to its mode bits, then opens the file
 * and hands the descriptor to the lock probe. An answer holds only for the moment of the call, as
 * no lock is kept.
 */
#include "files/drives/host_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "files/host_attributes.h"
#include "files/host_io.h"

namespace qinstall::drives {
namespace {

// A kind of entry that is not a regular file, in a few words.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

ResultCode CheckNotInUse(int fd) {
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // This also drops a lock the caller already held through the same open file description.
      flock(fd, LOCK_UN);
      return ResultCode::kOk;
    }
    if (errno == EINTR) continue;
    // A file system without flock has no holder of one either.
    return errno == EWOULDBLOCK ? ResultCode::kSharingViolation : ResultCode::kOk;
  }
}

ResultCode CheckNotInUse(const std::string& path) {
  // A symbolic link fails to open here and so counts as not in use; O_NONBLOCK keeps a FIFO from
  // stalling the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ResultCode::kOk;
  const ResultCode code = CheckNotInUse(fd);
  ::close(fd);
  return code;
}

std::string NotReplaceable(const std::string& path, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (!S_ISLNK(info.st_mode)) return KindOf(info.st_mode);
  struct stat led;
  if (stat(path.c_str(), &led) != 0) return "a symbolic link to nothing";
  return S_ISREG(led.st_mode) ? std::string() : "a symbolic link to " + KindOf(led.st_mode);
}

ResultCode CheckReplaceable(const std::string& path, const struct stat& info) {
  if (!NotReplaceable(path, info).empty()) return ResultCode::kAccessDenied;
  if (S_ISLNK(info.st_mode)) return ResultCode::kOk;  // the link is replaced, its file unread
  if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
  // Opening for writing, without truncating, makes the kernel refuse a running program with
  // ETXTBSY.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastError();
  const ResultCode code = CheckNotInUse(fd);
  ::close(fd);
  return code;
}

void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: neither a failed open nor a failed fsync reaches the caller.
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace qinstall::drives
