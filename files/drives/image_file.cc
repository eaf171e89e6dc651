/*
 * Gives a volume bounded access to an image's bytes, held either in a locked host file or in a
 * vector. HostImageFile::Open settles the mode and takes both locks before it builds the object,
 * so an existing object keeps them until its destructor. The size is fixed at opening, and each
 * read or write is checked against it before the file is touched. Offsets go with every pread and
 * pwrite, so no file position is shared between calls.
 */
#include "files/drives/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/host_compat.h"
#include "files/host_io.h"

namespace qinstall::drives {
namespace {

// Takes a lock without waiting; true when it is held (or the host's file
// system has no such locks, so no other holder either).
bool TakeFlock(int fd, bool exclusive) {
  for (;;) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
}

// POSIX lets a record lock held elsewhere show as either EAGAIN or EACCES, so both mean "in use";
// other errors pass as held, as in TakeFlock.
bool TakeRecordLock(int fd, bool exclusive) {
  for (;;) {
    if (host::LockWholeFile(fd, exclusive) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EACCES;
  }
}

}  // namespace

std::unique_ptr<HostImageFile> HostImageFile::Open(const std::string& path, std::string& why) {
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  // Only a refusal to write leads to the second try; a missing file, for example, keeps its first
  // errno for `why`.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) {
    why = std::string("cannot open it: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return nullptr;
  }
  // The mode chooses the lock: exclusive for a writable image, shared for one opened to read.
  if (!TakeFlock(fd, writable) || !TakeRecordLock(fd, writable)) {
    ::close(fd);
    why = "it is in use by another process";
    return nullptr;
  }
  return std::unique_ptr<HostImageFile>(
      new HostImageFile(fd, static_cast<std::uint64_t>(info.st_size), writable));
}

// Closing the descriptor releases both locks.
HostImageFile::~HostImageFile() { ::close(fd_); }

ResultCode HostImageFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  // Written as a subtraction so that a huge offset cannot wrap a sum. With size 1000 and offset
  // 990, 10 bytes pass and 11 fail; offset 1000 passes only for an empty span.
  if (offset > size_ || bytes.size() > size_ - offset) return ResultCode::kGeneralFailure;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero here means the file ends before the size taken at opening, so a part-filled buffer is
    // reported as a failure.
    if (got <= 0) return ResultCode::kGeneralFailure;
    done += static_cast<std::size_t>(got);
  }
  return ResultCode::kOk;
}

ResultCode HostImageFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!writable_) return ResultCode::kAccessDenied;
  // The image never grows: a volume writes only inside itself.
  if (offset > size_ || bytes.size() > size_ - offset) return ResultCode::kGeneralFailure;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FromErrno(errno);
    // Going on after a write of nothing could loop without end.
    if (put == 0) return ResultCode::kDiskFull;
    done += static_cast<std::size_t>(put);
  }
  return ResultCode::kOk;
}

ResultCode HostImageFile::SyncData() {
  if (!writable_) return ResultCode::kOk;
  return host::SyncData(fd_) == 0 ? ResultCode::kOk : FromErrno(errno);
}

ResultCode MemoryImage::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
    return ResultCode::kGeneralFailure;
  }
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), bytes_.data() + offset, bytes.size());
  return ResultCode::kOk;
}

ResultCode MemoryImage::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
    return ResultCode::kGeneralFailure;
  }
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return ResultCode::kOk;
}

}  // namespace qinstall::drives
