// The few host calls the file layer needs beyond POSIX.1-2008, each with the
// plain POSIX form that a host without it uses.
//
// Linux builds take the Linux calls; every other host takes the POSIX forms.
// A Linux build with QI_POSIX_FALLBACKS defined (the CMake option of that
// name) takes the POSIX forms too, so that the path macOS and the BSDs use is
// built and tested here. Each form keeps the file layer's promises: no
// half-written file under its final name, other hard links to a replaced file
// untouched, no temporary file left by an ending signal.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <span>

namespace qinstall::host {

#if defined(__linux__) && defined(O_TMPFILE) && !defined(QI_POSIX_FALLBACKS)
inline constexpr bool kLinuxCalls = true;
#else
inline constexpr bool kLinuxCalls = false;
#endif

// An unnamed new file in `directory`, open to read and write (Linux:
// O_TMPFILE, named later from its descriptor or through /proc/self/fd). -1
// with errno EOPNOTSUPP where the host, the file system or a missing /proc
// gives none: the caller then creates the file under a temporary name made
// with O_EXCL and noted for the signal handlers (temporary_files.h), and
// renames it when complete. A relative `directory` is found from `at`, an
// open directory, as openat() finds it.
int OpenUnnamedFile(const char* directory, int at = AT_FDCWD);

// Gives the unnamed file `fd` the name `path` (relative ones from `at`); -1
// with errno EEXIST when the name is taken, since a link never replaces an
// entry.
int NameUnnamedFile(int fd, const char* path, int at = AT_FDCWD);

// Renames `from` to `to` only when no entry `to` exists (-1 with errno EEXIST
// otherwise), so that a name made meanwhile by another process is never
// replaced. Linux: renameat2(RENAME_NOREPLACE). POSIX: a hard link at `to`,
// which link() never makes over an entry, then the removal of `from`, with
// SIGINT, SIGTERM and SIGHUP held back in between; only SIGKILL, a signal
// taken by another thread, or a power cut between the two leaves the file
// under both names, never under none. -1 with errno EOPNOTSUPP where neither
// way works (a directory; a file system without hard links or without
// RENAME_NOREPLACE): the caller, having found `to` free, renames.
int RenameNoReplace(const char* from, const char* to);

// Closes every descriptor of `fds` (which it sorts), ignoring failures: the
// files were all named and their data handed to the system. Linux: a run of
// consecutive numbers, all of them in `fds` and so the caller's, goes in one
// close_range call. POSIX: one close each.
void CloseDescriptors(std::span<int> fds);

// How many more descriptors the process may open now: its limit less the
// ones open, counted in /proc/self/fd where that can be read, else taken as
// the lowest free number (right unless some below others were closed).
// SIZE_MAX when there is no limit.
std::size_t DescriptorsFree();

// Whole-file record locks, the kind emulators take on disk images, taken
// without waiting: 0, or -1 with errno (EAGAIN or EACCES while another holds
// one). Linux: open-file-description locks (F_OFD_SETLK), which belong to the
// descriptor. POSIX: classic fcntl locks (F_SETLK), which belong to the
// process: they conflict with the same locks of other programs, but another
// descriptor of the file that the process closes ends them, and they do not
// stand between two opens in one process (the flock taken beside them does).
int LockWholeFile(int fd, bool exclusive);

// Pushes a file's data to the disk: fdatasync, or fsync where the host has
// no fdatasync (macOS).
int SyncData(int fd);

// A file's times to the nanosecond: st_mtim and its kin (POSIX.1-2008, Linux
// and the BSDs), st_mtimespec and its kin on macOS.
#if defined(__APPLE__)
inline timespec ModifiedTime(const struct stat& info) { return info.st_mtimespec; }
inline timespec ChangedTime(const struct stat& info) { return info.st_ctimespec; }
inline timespec AccessedTime(const struct stat& info) { return info.st_atimespec; }
#else
inline timespec ModifiedTime(const struct stat& info) { return info.st_mtim; }
inline timespec ChangedTime(const struct stat& info) { return info.st_ctim; }
inline timespec AccessedTime(const struct stat& info) { return info.st_atim; }
#endif

}  // namespace qinstall::host
