#include "files/host_compat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/process.h"

namespace qinstall::host {
namespace {

// Whether an unnamed file can be given a name through /proc (it cannot
// where /proc is not mounted, in some containers).
[[maybe_unused]] bool CanNameUnnamedFiles() {
  static const bool available = access("/proc/self/fd", F_OK) == 0;
  return available;
}

// A link and an unlink as one step for the signals that end a run.
int LinkThenUnlink(const char* from, const char* to) {
  int result = -1;
  int error = 0;
  {
    const EndingSignalsHeldBack held;
    // Flags 0: a symbolic link is moved itself, not followed.
    result = linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
    error = errno;
    if (result == 0 && unlink(from) != 0) {
      error = errno;
      unlink(to);  // back as it was: the file under its old name alone
      result = -1;
    } else if (result != 0 && error != EEXIST) {
      // Directories, file systems without hard links, hosts that forbid
      // linking another's file: a plain rename must do.
      if (error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOTSUP ||
          error == ENOSYS) {
        error = EOPNOTSUPP;
      }
    }
  }
  errno = error;
  return result;
}

}  // namespace

int OpenUnnamedFile(const char* directory, int at) {
  if constexpr (kLinuxCalls) {
#if defined(O_TMPFILE)
    const int fd = ::openat(at, directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0 && CanNameUnnamedFiles()) return fd;
    if (fd >= 0) {
      ::close(fd);
      errno = EOPNOTSUPP;
    } else if (errno == EISDIR || errno == EINVAL) {
      errno = EOPNOTSUPP;  // a kernel or file system without O_TMPFILE
    }
    return -1;
#endif
  }
  (void)directory;
  (void)at;
  errno = EOPNOTSUPP;
  return -1;
}

int NameUnnamedFile(int fd, const char* path, int at) {
  if constexpr (kLinuxCalls) {
    // Linked from the descriptor itself where the kernel lets this process
    // (since Linux 6.10, the credentials that opened the file may; before,
    // it asks for CAP_DAC_READ_SEARCH, and answers ENOENT without it): the
    // way through /proc walks two more paths per file. Once refused, the
    // descriptor link is not tried again.
    static std::atomic<bool> descriptorRefused{false};
    if (!descriptorRefused.load(std::memory_order_relaxed)) {
      const int result = linkat(fd, "", at, path, AT_EMPTY_PATH);
      if (result == 0 || (errno != ENOENT && errno != EPERM)) return result;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int result = linkat(AT_FDCWD, self.c_str(), at, path, AT_SYMLINK_FOLLOW);
    if (result == 0) descriptorRefused.store(true, std::memory_order_relaxed);
    return result;
  }
  (void)fd;
  (void)path;
  (void)at;
  errno = EOPNOTSUPP;
  return -1;
}

int RenameNoReplace(const char* from, const char* to) {
  if constexpr (kLinuxCalls) {
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
      // This file system cannot refuse to replace in a rename; a link can.
#endif
  }
  return LinkThenUnlink(from, to);
}

void CloseDescriptors(std::span<int> fds) {
  std::ranges::sort(fds);
  for (std::size_t start = 0; start < fds.size();) {
    std::size_t end = start + 1;  // past the run of consecutive numbers
    while (end < fds.size() && fds[end] == fds[end - 1] + 1) ++end;
    bool closed = false;
    if constexpr (kLinuxCalls) {
#if defined(CLOSE_RANGE_CLOEXEC)  // a C library that has close_range
      closed = end - start > 1 && close_range(static_cast<unsigned>(fds[start]),
                                              static_cast<unsigned>(fds[end - 1]), 0) == 0;
#endif
    }
    if (!closed) {
      for (std::size_t i = start; i < end; ++i) ::close(fds[i]);
    }
    start = end;
  }
}

std::size_t DescriptorsFree() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') ++open;
    }
    closedir(listing);
    --open;  // the listing's own
  } else if (const int lowest = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); lowest >= 0) {
    ::close(lowest);
    open = static_cast<std::size_t>(lowest);
  }
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

int LockWholeFile(int fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // the whole file: start 0, length 0
#if defined(F_OFD_SETLK) && !defined(QI_POSIX_FALLBACKS)
  constexpr int kSetLock = F_OFD_SETLK;
#else
  constexpr int kSetLock = F_SETLK;
#endif
  return fcntl(fd, kSetLock, &lock);
}

int SyncData(int fd) {
#if defined(__APPLE__) || defined(QI_POSIX_FALLBACKS)
  return fsync(fd);
#else
  return fdatasync(fd);
#endif
}

}  // namespace qinstall::host
