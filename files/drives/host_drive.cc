#include "files/drives/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "files/file_replacement.h"
#include "files/host_compat.h"
#include "files/temporary_files.h"

namespace qinstall {
namespace drives {

// The one place where the host's errors become result codes. `missing` is
// what ENOENT means where it happens: a missing file (2) or directory (3).
ResultCode FromErrno(int error, ResultCode missing) {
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

namespace {

ResultCode LastError(ResultCode missing = ResultCode::kFileNotFound) {
  return FromErrno(errno, missing);
}

bool NeedsSeparator(const std::string& directory) {
  return directory.empty() || directory.back() != '/';
}

// The length of JoinHost(directory, name), without making it.
std::size_t JoinedSize(const std::string& directory, std::string_view name) {
  return name.empty() ? directory.size()
                      : directory.size() + (NeedsSeparator(directory) ? 1 : 0) + name.size();
}

}  // namespace

std::string JoinHost(const std::string& directory, std::string_view name) {
  if (name.empty()) return directory;
  std::string path;
  path.reserve(JoinedSize(directory, name));
  path += directory;
  if (NeedsSeparator(directory)) path += '/';
  path += name;
  return path;
}

// Packed DOS date and time words (host local time) as a host time.
bool UnpackTime(std::uint16_t date, std::uint16_t time, time_t& when) {
  struct tm local {};
  local.tm_year = (date >> 9) + 80;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  // As if it were UTC, then moved by the zone's offset at that instant:
  // mktime would look at the zone's file again for every file unpacked.
  const time_t wall = timegm(&local);
  if (wall == static_cast<time_t>(-1)) return false;
  struct tm there {};
  if (!localtime_r(&wall, &there)) return false;
  when = wall - there.tm_gmtoff;
  // Near a change of offset the instant found may lie on its other side.
  if (!localtime_r(&when, &there)) return false;
  when = wall - there.tm_gmtoff;
  return true;
}

// Writes all of `bytes` to `fd`, across short writes and interruptions.
ResultCode WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (written == 0) return ResultCode::kDiskFull;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return ResultCode::kOk;
}

// Reads up to `size` bytes, fewer only at the end of the file.
ResultCode ReadFull(int fd, std::uint8_t* bytes, std::size_t size, std::size_t& count) {
  count = 0;
  while (count < size) {
    const ssize_t got = ::read(fd, bytes + count, size - count);
    if (got < 0) {
      if (errno == EINTR) continue;
      const ResultCode code = LastError();
      count = 0;
      return code;
    }
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  return ResultCode::kOk;
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool Writable(mode_t mode) { return (mode & 0222) != 0; }

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The DOS attribute that a host file's mode stands for.
std::uint8_t AttributeOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return attribute::kDirectory;
  std::uint8_t bits = attribute::kNormal;
  if (!Writable(info.st_mode)) bits |= attribute::kReadOnly;
  if (info.st_mode & S_IXUSR) bits |= attribute::kArchive;
  if (info.st_mode & S_IXGRP) bits |= attribute::kSystem;
  if (info.st_mode & S_IXOTH) bits |= attribute::kHidden;
  return bits;
}

// The mode of a regular file with its attribute set to `bits`. Clearing
// read-only gives write permission back where there is read permission, as
// the umask allows, and at least to the owner.
mode_t ModeWithAttribute(mode_t mode, std::uint8_t bits) {
  mode &= 0666;
  if (bits & attribute::kArchive) mode |= S_IXUSR;
  if (bits & attribute::kSystem) mode |= S_IXGRP;
  if (bits & attribute::kHidden) mode |= S_IXOTH;
  if (bits & attribute::kReadOnly) {
    mode &= ~mode_t{0222};
  } else if (!Writable(mode)) {
    mode |= ((mode & 0444) >> 1) & ~CurrentUmask();
    if (!Writable(mode)) mode |= S_IWUSR;
  }
  return mode;
}

// In use: another open file description holds an exclusive flock. A shared
// lock taken and released at once tells without blocking anyone.
ResultCode CheckNotInUse(int fd) {
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return ResultCode::kOk;
    }
    if (errno == EINTR) continue;
    // A file system without flock has no holder of one either.
    return errno == EWOULDBLOCK ? ResultCode::kSharingViolation : ResultCode::kOk;
  }
}

// A host time as the packed DOS date and time of a directory entry, held to
// the range that the packed words can carry.
void PackTime(time_t when, std::uint16_t& date, std::uint16_t& time) {
  struct tm local {};
  if (!localtime_r(&when, &local) || local.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (local.tm_year > 207) {
    date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
  time =
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

// A kind of entry that is not a regular file, in a few words.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What stands at `path` (`info` its lstat) that a new file may not replace;
// empty for a regular file or a symbolic link to one. A device, a FIFO or a
// socket would be swapped for a plain file under the same name (as root,
// /dev/null itself), and a link to anything but a file is no file of ours.
std::string NotReplaceable(const std::string& path, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (!S_ISLNK(info.st_mode)) return KindOf(info.st_mode);
  struct stat led;
  if (stat(path.c_str(), &led) != 0) return "a symbolic link to nothing";
  return S_ISREG(led.st_mode) ? std::string() : "a symbolic link to " + KindOf(led.st_mode);
}

// Whether an existing target may be replaced now: a regular file or a link
// to one, not read-only, not a running program, not under another's lock.
// Nothing of it changes here.
ResultCode CheckReplaceable(const std::string& path, const struct stat& info) {
  if (!NotReplaceable(path, info).empty()) return ResultCode::kAccessDenied;
  if (S_ISLNK(info.st_mode)) return ResultCode::kOk;  // the link is replaced, its file unread
  if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastError();
  const ResultCode code = CheckNotInUse(fd);
  ::close(fd);
  return code;
}

// Pushes a directory's entries to the disk.
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

// The descriptors of the files a maker made. Named ones are closed on the
// thread that makes files, some at a time: closing a new file costs about as
// much as looking its directory up, and the thread that names the files is
// the one that waits. All it holds, named or waiting for a name, stay within
// a budget, so that the naming thread keeps a few descriptors to read a
// directory or to check a file it replaces, however low the limit.
class MadeDescriptors {
 public:
  explicit MadeDescriptors(std::size_t budget) : budget_(budget) {}
  ~MadeDescriptors() { CloseAll(); }
  MadeDescriptors(const MadeDescriptors&) = delete;
  MadeDescriptors& operator=(const MadeDescriptors&) = delete;

  // Whether one more file may be opened; counted if so.
  bool Reserve() {
    if (held_.fetch_add(1) < budget_) return true;
    held_.fetch_sub(1);
    return false;
  }
  // A counted file's descriptor, closed (or never opened).
  void Release() { held_.fetch_sub(1); }
  // A counted file's descriptor once the file is named, to be closed here.
  void Add(int fd) {
    const std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  void CloseAll() { Close(0); }
  // Closes the named ones once there are `atLeast`: a batch's descriptors
  // mostly follow one another, and a run of them costs one call.
  void Close(std::size_t atLeast) {
    std::vector<int> closing;
    {
      const std::lock_guard lock(mutex_);
      if (fds_.empty() || fds_.size() < atLeast) return;
      closing.swap(fds_);
    }
    host::CloseDescriptors(closing);
    held_.fetch_sub(closing.size());
  }

 private:
  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
};

// The directory a maker makes its files in, held open: they are made there
// and named from it, which spares the host a walk down the directory's path
// twice a file. A file is named from it only while the path still leads to
// it, that is, when the listing its name was looked up in is of this
// directory; else by the path, as any file.
class HeldDirectory {
 public:
  using Identity = std::pair<dev_t, ino_t>;

  explicit HeldDirectory(const std::string& path) {
#if defined(O_PATH)
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // held without leave to read it
#else
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    fd_ = ::open(path.c_str(), kFlags);
    struct stat info;
    if (fd_ >= 0 && fstat(fd_, &info) == 0) {
      identity_ = {info.st_dev, info.st_ino};
    } else if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  ~HeldDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // -1 when the directory could not be opened.
  int Fd() const { return fd_; }
  bool Is(const std::optional<Identity>& identity) const {
    return fd_ >= 0 && identity == identity_;
  }

 private:
  int fd_ = -1;
  Identity identity_{};
};

// The host's new file: unnamed until Commit links it into the directory,
// or, where the host has no unnamed files, under a temporary name made with
// O_EXCL and noted for the signal handlers.
class HostPendingFile final : public PendingFile {
 public:
  HostPendingFile(std::string directory, std::string name, bool nameTaken,
                  HostReplaceOptions options)
      : directory_(std::move(directory)),
        target_(JoinHost(directory_, name)),
        nameTaken_(nameTaken),
        options_(std::move(options)) {}
  ~HostPendingFile() override { Discard(); }
  HostPendingFile(const HostPendingFile&) = delete;
  HostPendingFile& operator=(const HostPendingFile&) = delete;

  // A new file, unnamed where the host allows, else under a temporary name;
  // `unnamedOnly` refuses the second (31). `held`, when given, is the
  // directory held open: the file is made from it.
  ResultCode Open(bool unnamedOnly = false, std::shared_ptr<const HeldDirectory> held = nullptr) {
    held_ = std::move(held);
    fd_ = held_ && held_->Fd() >= 0 ? host::OpenUnnamedFile(".", held_->Fd())
                                    : host::OpenUnnamedFile(directory_.c_str());
    if (fd_ >= 0) return ResultCode::kOk;
    if (errno != EOPNOTSUPP) return LastError(ResultCode::kPathNotFound);
    if (unnamedOnly) return ResultCode::kGeneralFailure;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      temporary_ = JoinHost(directory_, TemporaryName());
      token_ = NoteTemporary(temporary_.c_str());
      fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        HoldAsTemporary(fd_);
        return ResultCode::kOk;
      }
      const int error = errno;
      ForgetTemporary(std::exchange(token_, -1));
      temporary_.clear();
      if (error != EEXIST) return FromErrno(error, ResultCode::kPathNotFound);
    }
    return ResultCode::kAccessDenied;
  }

  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return ResultCode::kGeneralFailure;
    return WriteAll(fd_, bytes.data(), bytes.size());
  }

  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) override {
    time_t when = 0;
    if (!UnpackTime(date, time, when)) return ResultCode::kGeneralFailure;
    SetModified(when);
    return ResultCode::kOk;
  }
  void SetModified(time_t when) { options_.modified = timespec{when, 0}; }

  // Mode and time given to a file made ahead of its name, now.
  ResultCode Stamp() { return Finish(Durability::kCached); }

  // Where the file's descriptor is counted and, once named, closed, when
  // it was made ahead.
  void CloseLaterIn(std::shared_ptr<MadeDescriptors> made) { made_ = std::move(made); }

  // Turns a file made ahead into the replacement of `target`, the entry
  // `name` of its directory. `listedAs` is the directory whose listing the
  // name was just looked up in, if a listing answered.
  void Adopt(std::string target, std::string_view name, bool nameTaken, HostReplaceOptions options,
             const std::optional<HeldDirectory::Identity>& listedAs) {
    target_ = std::move(target);
    nameTaken_ = nameTaken;
    options_ = std::move(options);
    if (held_ && held_->Is(listedAs)) name_ = name;
  }
  const std::string& Directory() const { return directory_; }

  ResultCode Commit(Durability durability) override {
    if (fd_ < 0) return ResultCode::kGeneralFailure;
    ResultCode code = Finish(durability);
    if (code == ResultCode::kOk && !temporary_.empty() && ::close(std::exchange(fd_, -1)) != 0 &&
        errno != EINTR) {
      code = LastError();
    }
    if (code != ResultCode::kOk) {
      Discard();
      return code;
    }
    if (options_.beforeNaming) options_.beforeNaming();
    code = temporary_.empty() ? LinkUnnamed() : RenameTemporary();
    if (options_.afterNaming) options_.afterNaming(code == ResultCode::kOk);
    if (code == ResultCode::kOk && durability == Durability::kSynced) SyncDirectory(directory_);
    if (code == ResultCode::kOk && made_) made_->Add(std::exchange(fd_, -1));
    Discard();
    return code;
  }

 private:
  // Mode, time, and the bytes on the disk where asked, before any name.
  ResultCode Finish(Durability durability) {
    if (options_.mode && fchmod(fd_, *options_.mode) != 0) return LastError();
    if (options_.modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, *options_.modified};
      if (futimens(fd_, times) != 0) return LastError();
    }
    if (durability == Durability::kSynced && fsync(fd_) != 0) return LastError();
    return ResultCode::kOk;
  }

  // A name that nobody holds is given at once; over an existing entry the
  // file takes a temporary name first, since only a rename replaces one:
  // Linux has no link that replaces an entry (linkat refuses a name that is
  // taken), and an exchange of names needs both to exist and would leave the
  // old file under the temporary name instead. A kill between the link and
  // the rename leaves the temporary name, which the next replace in the
  // directory removes (RemoveStaleTemporaries).
  ResultCode LinkUnnamed() {
    if (!nameTaken_) {
      const int named = name_.empty() ? host::NameUnnamedFile(fd_, target_.c_str())
                                      : host::NameUnnamedFile(fd_, name_.c_str(), held_->Fd());
      if (named == 0) return ResultCode::kOk;
      if (errno != EEXIST) return LastError(ResultCode::kPathNotFound);
      if (const ResultCode code = CheckArrival(); code != ResultCode::kOk) return code;
    }
    HoldAsTemporary(fd_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      temporary_ = JoinHost(directory_, TemporaryName());
      token_ = NoteTemporary(temporary_.c_str());
      if (host::NameUnnamedFile(fd_, temporary_.c_str()) == 0) {
        const ResultCode code = RenameTemporary();
        ReleaseAsTemporary(fd_);
        return code;
      }
      const int error = errno;
      ForgetTemporary(std::exchange(token_, -1));
      temporary_.clear();
      if (error != EEXIST) return FromErrno(error, ResultCode::kPathNotFound);
    }
    return ResultCode::kAccessDenied;
  }

  // An entry came at the free name meanwhile (or a listing missed it): it
  // is replaced only if it could have been when the file was begun, and
  // never where the name had to be new.
  ResultCode CheckArrival() {
    if (options_.onlyNew) return ResultCode::kFileExists;
    struct stat info;
    if (lstat(target_.c_str(), &info) == 0) {
      if (const ResultCode code = CheckReplaceable(target_, info); code != ResultCode::kOk) {
        return code;
      }
    }
    nameTaken_ = true;
    return ResultCode::kOk;
  }

  ResultCode RenameTemporary() {
    if (!nameTaken_) {
      if (host::RenameNoReplace(temporary_.c_str(), target_.c_str()) == 0) {
        ForgetTemporary(std::exchange(token_, -1));
        temporary_.clear();
        return ResultCode::kOk;
      }
      if (errno == EEXIST) {
        if (const ResultCode code = CheckArrival(); code != ResultCode::kOk) return code;
      } else if (errno != EOPNOTSUPP) {
        return LastError(ResultCode::kPathNotFound);
      }
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0)
      return LastError(ResultCode::kPathNotFound);
    ForgetTemporary(std::exchange(token_, -1));
    temporary_.clear();
    return ResultCode::kOk;
  }

  // Closes the file and removes a temporary name it still has.
  void Discard() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
      if (made_) made_->Release();
    }
    if (!temporary_.empty()) {
      unlink(temporary_.c_str());
      temporary_.clear();
    }
    ForgetTemporary(std::exchange(token_, -1));
  }

  std::string directory_;
  std::string target_;
  bool nameTaken_;  // an entry stands at the name, found and checked
  HostReplaceOptions options_;
  int fd_ = -1;
  std::string temporary_;                      // the temporary name, when the file has one
  int token_ = -1;                             // its note for the signal handlers
  std::shared_ptr<MadeDescriptors> made_;      // made ahead: counted there, closed once named
  std::shared_ptr<const HeldDirectory> held_;  // made ahead: the directory made in
  std::string name_;  // the name to take in `held_`, when it is the path's directory
};

// Makes files unnamed on the calling thread (several threads may call it)
// and closes the ones named since, some at a time.
class HostMaker final : public FileMaker {
 public:
  explicit HostMaker(std::string directory) : directory_(std::move(directory)) {}

  ResultCode Make(std::span<const std::uint8_t> bytes, std::uint16_t date, std::uint16_t time,
                  std::unique_ptr<PendingFile>& made) override {
    made.reset();
    descriptors_->Close(kClosedTogether);
    auto file =
        std::make_unique<HostPendingFile>(directory_, std::string(), false, HostReplaceOptions{});
    if (!descriptors_->Reserve()) return ResultCode::kGeneralFailure;
    ResultCode code = file->Open(true, held_);
    if (code != ResultCode::kOk) {
      descriptors_->Release();
      return code;
    }
    file->CloseLaterIn(descriptors_);
    code = file->Write(bytes);
    if (code == ResultCode::kOk) code = Date(date, time, *file);
    if (code == ResultCode::kOk) code = file->Stamp();
    if (code == ResultCode::kOk) made = std::move(file);
    return code;
  }
  void Tidy() override { descriptors_->CloseAll(); }

 private:
  // The members of an archive mostly share a few dates, and a local time's
  // conversion takes the C library's time zone lock and over a thousand
  // instructions: the last one is kept (under a lock of its own, for makers
  // on several threads).
  ResultCode Date(std::uint16_t date, std::uint16_t time, HostPendingFile& file) {
    const std::lock_guard lock(dateMutex_);
    if (!lastDate_ || lastDate_->first != date || lastDate_->second != time) {
      lastDate_.reset();
      if (!UnpackTime(date, time, lastWhen_)) return ResultCode::kGeneralFailure;
      lastDate_.emplace(date, time);
    }
    file.SetModified(lastWhen_);
    return ResultCode::kOk;
  }

  std::string directory_;
  // Opened before the descriptors are counted, so counted among the open ones.
  std::shared_ptr<const HeldDirectory> held_ = std::make_shared<HeldDirectory>(directory_);
  std::mutex dateMutex_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> lastDate_;  // converted last
  time_t lastWhen_ = 0;
  // Named files kept open before they are closed together.
  static constexpr std::size_t kClosedTogether = 16;
  // Descriptors left to the thread that names the files.
  static constexpr std::size_t kSpareDescriptors = 4;

  std::shared_ptr<MadeDescriptors> descriptors_ = std::make_shared<MadeDescriptors>(
      std::max(host::DescriptorsFree(), kSpareDescriptors) - kSpareDescriptors);
};

// `target` is `name` joined to `directory`. `made`, when given, is a file
// HostMaker made for `directory`, which is then only named; `listedAs` is
// the directory whose listing `name` was just looked up in, if one answered.
ResultCode ReplaceInHost(const std::string& directory, const std::string& name, std::string target,
                         FileReplacement& file, HostReplaceOptions options,
                         std::unique_ptr<PendingFile> made = nullptr,
                         const std::optional<HeldDirectory::Identity>& listedAs = std::nullopt) {
  file.Abandon();
  if (target.size() >= PATH_MAX || name.size() > NAME_MAX) return ResultCode::kNameTooLong;
  struct stat info;
  bool taken = false;
  if (options.found) {
    taken = options.found->exists;
    info = options.found->info;
  } else {
    taken = lstat(target.c_str(), &info) == 0;
    if (!taken && errno != ENOENT) return LastError(ResultCode::kPathNotFound);
  }
  if (taken && options.onlyNew) return ResultCode::kFileExists;
  if (taken) {
    if (const ResultCode code = CheckReplaceable(target, info); code != ResultCode::kOk) {
      return code;
    }
  }
  if (options.checkOnly) {
    // What making the unnamed file would find: a directory we may write in.
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return LastError();
    return ResultCode::kOk;
  }
  if (made) {
    // Made by this file's HostMaker: the kind is known.
    auto* const ready = static_cast<HostPendingFile*>(made.get());
    if (ready->Directory() != directory) return ResultCode::kGeneralFailure;
    ready->Adopt(std::move(target), name, taken, std::move(options), listedAs);
    file = FileReplacement(std::move(made));
    return ResultCode::kOk;
  }
  auto pending = std::make_unique<HostPendingFile>(directory, name, taken, std::move(options));
  if (const ResultCode code = pending->Open(); code != ResultCode::kOk) return code;
  file = FileReplacement(std::move(pending));
  return ResultCode::kOk;
}

}  // namespace

// An entry of a host directory as the resolver found it.
struct HostDrive::Entry {
  std::string name;  // the real host name, or the name as given when absent
  bool exists = false;
  struct stat info {};  // lstat of the entry when it exists
  // When a listing just checked to be current told of it: the directory
  // listed (device and inode).
  std::optional<std::pair<dev_t, ino_t>> listedIn;
};

// Where a path leads on the host.
struct HostDrive::Resolved {
  std::string directory;  // host path of the directory that holds the entry
  std::string given;      // the last component as given, UTF-8 (empty for a directory itself)
  Entry entry;            // the entry; its name is empty for the directory itself
  std::string path;       // host path of the entry
  bool IsDirectoryItself() const { return given.empty(); }
};

// Looks `name` (code page 437) up in the host directory `directory`: the
// exact name first, then ignoring case. For a file about to be written a
// current listing of the directory answers first, with one look at the
// directory; should it have missed an entry, the naming step meets it and
// checks it then.
ResultCode HostDrive::Lookup(const std::string& directory, std::string_view name, Entry& entry,
                             bool forNewFile) {
  entry = Entry{Cp437ToUtf8(name), false, {}, std::nullopt};
  if (entry.name.size() > NAME_MAX) return ResultCode::kNameTooLong;
  if (JoinedSize(directory, entry.name) >= PATH_MAX) return ResultCode::kNameTooLong;
  if (forNewFile) {
    if (const auto listed = cache_.FromListing(directory, entry.name)) {
      if (listed->realName.empty()) {
        entry.listedIn = listed->directory;
        return ResultCode::kOk;
      }
      if (lstat(JoinHost(directory, listed->realName).c_str(), &entry.info) == 0) {
        entry.name = listed->realName;
        entry.exists = true;
        entry.listedIn = listed->directory;
        return ResultCode::kOk;
      }
    }
  }
  if (lstat(JoinHost(directory, entry.name).c_str(), &entry.info) == 0) {
    entry.exists = true;
    return ResultCode::kOk;
  }
  if (errno != ENOENT) return LastError(ResultCode::kPathNotFound);
  const std::optional<std::string> real = cache_.Lookup(directory, entry.name);
  if (!real) {
    // A directory we may not read hides its other spellings for good, and
    // its exact names still work; any other failure (no descriptor left,
    // say) must not pass for "no other spelling", or a new file would land
    // beside the one it should replace.
    if (errno == EACCES) return ResultCode::kOk;
    return LastError(ResultCode::kPathNotFound);
  }
  if (!real->empty() && lstat(JoinHost(directory, *real).c_str(), &entry.info) == 0) {
    entry.name = *real;
    entry.exists = true;
  }
  return ResultCode::kOk;
}

ResultCode HostDrive::WalkDirectories(Path components, std::string& hostDirectory,
                                      std::vector<std::string>* realNames) {
  hostDirectory = root_;
  if (realNames) realNames->clear();
  for (const std::string& component : components) {
    Entry entry;
    if (const ResultCode code = Lookup(hostDirectory, component, entry); code != ResultCode::kOk) {
      return code;
    }
    if (!entry.exists) return ResultCode::kPathNotFound;
    hostDirectory = JoinHost(hostDirectory, entry.name);
    // Only a symbolic link needs a second look, to what it leads to.
    struct stat info = entry.info;
    if (S_ISLNK(info.st_mode) && stat(hostDirectory.c_str(), &info) != 0) {
      return LastError(ResultCode::kPathNotFound);
    }
    if (!S_ISDIR(info.st_mode)) return ResultCode::kPathNotFound;
    if (realNames) realNames->push_back(*VisibleName(entry.name));
  }
  return ResultCode::kOk;
}

// An empty path is the root itself, with an empty entry name.
ResultCode HostDrive::Resolve(Path path, Resolved& out, bool forNewFile) {
  out = Resolved{};
  if (path.empty()) {
    out.directory = root_;
    out.path = out.directory;
    out.entry.exists = stat(out.path.c_str(), &out.entry.info) == 0;
    return out.entry.exists ? ResultCode::kOk : LastError(ResultCode::kPathNotFound);
  }
  const Path parents = path.first(path.size() - 1);
  // Files unpacked one after another into a directory below the root need
  // not walk to it each time: a listing of it still current proves that its
  // path leads where it led (the same directory, unchanged but by us).
  bool known = false;
  if (forNewFile && walked_ && std::ranges::equal(parents, walked_->components)) {
    out.directory = walked_->hostDirectory;
    known = Lookup(out.directory, path.back(), out.entry, forNewFile) == ResultCode::kOk &&
            out.entry.listedIn;
  }
  if (!known) {
    walked_.reset();
    if (const ResultCode code = WalkDirectories(parents, out.directory, nullptr);
        code != ResultCode::kOk) {
      return code;
    }
    if (const ResultCode code = Lookup(out.directory, path.back(), out.entry, forNewFile);
        code != ResultCode::kOk) {
      return code;
    }
    if (forNewFile && !parents.empty()) {
      walked_ = Walked{std::vector<std::string>(parents.begin(), parents.end()), out.directory};
    }
  }
  out.given = Cp437ToUtf8(path.back());
  out.path = JoinHost(out.directory, out.entry.name);
  return ResultCode::kOk;
}

ResultCode HostDrive::Directory(Path path, std::vector<std::string>& realNames) {
  std::string hostDirectory;
  return WalkDirectories(path, hostDirectory, &realNames);
}

ResultCode HostDrive::Open(Path path, Access access, File& file) {
  file = File();
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  return OpenHostPath(target.path, access, file);
}

ResultCode HostDrive::OpenHostPath(const std::string& hostPath, Access access, File& file) {
  file = File();
  struct stat info;
  if (stat(hostPath.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  // Checked here, not left to the host: root may write anything.
  if (access == Access::kReadWrite && !Writable(info.st_mode)) return ResultCode::kAccessDenied;
  const int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(hostPath.c_str(), flags);
  if (fd < 0) return LastError();
  File opened(fd);
  if (const ResultCode code = CheckNotInUse(fd); code != ResultCode::kOk) return code;
  file = std::move(opened);
  return ResultCode::kOk;
}

ResultCode HostDrive::DeleteHostPathIfStill(const std::string& hostPath, const FileIdentity& read) {
  struct stat now;
  if (lstat(hostPath.c_str(), &now) != 0) return LastError();
  if (!S_ISREG(now.st_mode) || read.space != nullptr ||
      static_cast<std::uint64_t>(now.st_dev) != read.first ||
      static_cast<std::uint64_t>(now.st_ino) != read.second || !Writable(now.st_mode)) {
    return ResultCode::kAccessDenied;
  }
  if (unlink(hostPath.c_str()) != 0) return LastError();
  return ResultCode::kOk;
}

ResultCode HostDrive::Replace(Path path, FileReplacement& file) {
  return ReplaceIf(path, file, {});
}

ResultCode HostDrive::ReplaceIf(Path path, FileReplacement& file, const ReplaceConditions& when) {
  return ReplaceMade(path, file, when, nullptr);
}

std::unique_ptr<FileMaker> HostDrive::Maker(Path directory) {
  // Files made ahead must be unnamed: a temporary name for each would be
  // left behind by a killed run.
  if (!host::kLinuxCalls) return nullptr;
  std::string hostDirectory;
  if (WalkDirectories(directory, hostDirectory, nullptr) != ResultCode::kOk) return nullptr;
  return std::make_unique<HostMaker>(std::move(hostDirectory));
}

ResultCode HostDrive::ReplaceMade(Path path, FileReplacement& file, const ReplaceConditions& when,
                                  std::unique_ptr<PendingFile> made) {
  file.Abandon();
  Resolved target;
  if (const ResultCode code = Resolve(path, target, true); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (target.entry.exists) {
    // A symbolic link is replaced, never followed; but it is judged by what
    // it leads to: a dangling one stands for no file here (and, being no
    // file either, is refused below as nothing a new file may replace).
    struct stat led = target.entry.info;
    const bool leads = !S_ISLNK(led.st_mode) || stat(target.path.c_str(), &led) == 0;
    if (leads && when.onlyNew) return ResultCode::kFileExists;
    if (leads && when.unless && when.unless->space == nullptr &&
        static_cast<std::uint64_t>(led.st_dev) == when.unless->first &&
        static_cast<std::uint64_t>(led.st_ino) == when.unless->second) {
      return ResultCode::kAccessDenied;
    }
  }
  HostReplaceOptions options;
  options.found = HostReplaceOptions::Found{target.entry.exists, target.entry.info};
  options.onlyNew = when.onlyNew && !target.entry.exists;
  options.checkOnly = when.checkOnly;
  HostDirectoryCache* const cache = &cache_;
  // A listing checked just now by the lookup needs no second look before
  // the name is given.
  if (!target.entry.listedIn) {
    options.beforeNaming = [cache, directory = target.directory] {
      cache->BeforeChange(directory);
    };
  }
  options.afterNaming = [cache, directory = target.directory,
                         entry = target.entry.name](bool named) {
    if (named) {
      cache->Added(directory, entry);
    } else {
      cache->Touched(directory);
    }
  };
  if (!when.checkOnly) RemoveStaleTemporariesOnce(target.directory);
  // A made file is named from the directory it was made in while the
  // listing just checked is of that directory.
  return ReplaceInHost(target.directory, target.entry.name, std::move(target.path), file,
                       std::move(options), std::move(made), target.entry.listedIn);
}

ResultCode HostDrive::Delete(Path path) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  const struct stat& info = target.entry.info;
  if (S_ISDIR(info.st_mode)) return ResultCode::kAccessDenied;
  if (S_ISREG(info.st_mode)) {
    if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
    const int fd = ::open(target.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const ResultCode code = CheckNotInUse(fd);
      ::close(fd);
      if (code != ResultCode::kOk) return code;
    }
  }
  cache_.BeforeChange(target.directory);
  if (unlink(target.path.c_str()) != 0) return LastError();
  cache_.Removed(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode HostDrive::DeleteIfStill(Path path, const FileIdentity& read) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  const struct stat& now = target.entry.info;
  if (!target.entry.exists || !S_ISREG(now.st_mode) || read.space != nullptr ||
      static_cast<std::uint64_t>(now.st_dev) != read.first ||
      static_cast<std::uint64_t>(now.st_ino) != read.second) {
    return ResultCode::kAccessDenied;
  }
  return Delete(path);
}

ResultCode HostDrive::Move(Path from, Path to) { return MoveFrom(*this, from, to); }

ResultCode HostDrive::MoveFrom(HostDrive& origin, Path from, Path to) {
  Resolved source, target;
  if (const ResultCode code = origin.Resolve(from, source); code != ResultCode::kOk) return code;
  if (source.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!source.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = Resolve(to, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  // The target found ignoring case may be the source itself: a change of case.
  const bool sameEntry = target.entry.exists && target.directory == source.directory &&
                         target.entry.name == source.entry.name;
  if (target.entry.exists && !sameEntry) return ResultCode::kAccessDenied;
  if (sameEntry && target.given == source.entry.name) return ResultCode::kOk;
  const std::string newPath = JoinHost(target.directory, target.given);
  origin.cache_.BeforeChange(source.directory);
  cache_.BeforeChange(target.directory);
  int result = -1;
  if (!sameEntry) {
    result = host::RenameNoReplace(source.path.c_str(), newPath.c_str());
  }
  if (sameEntry || (result != 0 && errno == EOPNOTSUPP)) {
    // The target was found free just above.
    result = rename(source.path.c_str(), newPath.c_str());
  }
  // EINVAL: a directory moved into itself, refused as a FAT image refuses it.
  if (result != 0 && errno == EINVAL) return ResultCode::kAccessDenied;
  if (result != 0) return LastError(ResultCode::kPathNotFound);
  origin.cache_.Removed(source.directory, source.entry.name);
  cache_.Added(target.directory, target.given);
  return ResultCode::kOk;
}

ResultCode HostDrive::MakeDirectory(Path path) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself() || target.entry.exists) return ResultCode::kAccessDenied;
  cache_.BeforeChange(target.directory);
  if (mkdir(target.path.c_str(), 0777) != 0) return LastError(ResultCode::kPathNotFound);
  cache_.Added(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode HostDrive::Stat(Path path, DirectoryEntry& entry) {
  entry = DirectoryEntry{};
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return ResultCode::kFileNotFound;
  entry.attribute = AttributeOf(info);
  PackTime(info.st_mtime, entry.date, entry.time);
  entry.size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX));
  if (!path.empty()) entry.name = path.back();
  return ResultCode::kOk;
}

ResultCode HostDrive::SetAttribute(Path path, std::uint8_t attributeBits) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  constexpr std::uint8_t kSettable =
      attribute::kReadOnly | attribute::kHidden | attribute::kSystem | attribute::kArchive;
  // A directory's execute bits are its search permission; it carries none
  // of these attributes and can take none.
  if (S_ISDIR(info.st_mode)) {
    return (attributeBits & kSettable) ? ResultCode::kAccessDenied : ResultCode::kOk;
  }
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  const mode_t mode = ModeWithAttribute(info.st_mode, attributeBits);
  if (chmod(target.path.c_str(), mode) != 0) return LastError();
  return ResultCode::kOk;
}

ResultCode HostDrive::Find(Path directoryPath, std::string_view wanted, std::uint8_t mask,
                           std::vector<DirectoryEntry>& found) {
  std::string directory;
  if (const ResultCode code = WalkDirectories(directoryPath, directory, nullptr);
      code != ResultCode::kOk) {
    return code;
  }
  DIR* stream = opendir(directory.c_str());
  if (!stream) return LastError(ResultCode::kPathNotFound);
  while (const dirent* hostEntry = readdir(stream)) {
    const std::string_view hostName = hostEntry->d_name;
    if (hostName == "." || hostName == "..") continue;
    const std::optional<std::string> name = VisibleName(hostName);
    // A name longer than an entry holds (12 characters and the terminator)
    // is left out rather than cut into the name of another file.
    if (!name || name->size() >= decltype(DirectoryEntry::name)::kCapacity) continue;
    if (!WildcardMatch(wanted, UpperCased(*name))) continue;
    struct stat info;
    if (stat(JoinHost(directory, hostName).c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    DirectoryEntry entry;
    entry.attribute = AttributeOf(info);
    constexpr std::uint8_t kSpecial =
        attribute::kHidden | attribute::kSystem | attribute::kDirectory;
    if (entry.attribute & kSpecial & ~mask) continue;
    PackTime(info.st_mtime, entry.date, entry.time);
    entry.size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX));
    entry.name = *name;
    found.push_back(entry);
  }
  closedir(stream);
  return ResultCode::kOk;
}

ResultCode HostDrive::CopyHostFile(const std::string& source, Path target, Durability durability) {
  Resolved to;
  if (const ResultCode code = Resolve(target, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (to.entry.exists) {
    if (const ResultCode code = CheckReplaceable(to.path, to.entry.info); code != ResultCode::kOk) {
      return code;
    }
  }

  const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (input < 0) return LastError();
  File inputFile(input);  // closes it on every way out
  struct stat info;
  if (fstat(input, &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  if (const ResultCode code = CheckNotInUse(input); code != ResultCode::kOk) return code;
  struct stat existing;
  if (to.entry.exists && stat(to.path.c_str(), &existing) == 0 && existing.st_dev == info.st_dev &&
      existing.st_ino == info.st_ino) {
    return ResultCode::kOk;  // a file copied onto itself
  }

  // The copy takes the target's place only when it is whole.
  HostReplaceOptions options;
  options.mode = info.st_mode & 07777;
  options.modified = host::ModifiedTime(info);
  HostDirectoryCache* const cache = &cache_;
  options.beforeNaming = [cache, &to] { cache->BeforeChange(to.directory); };
  options.afterNaming = [cache, &to](bool named) {
    if (named) {
      cache->Added(to.directory, to.entry.name);
    } else {
      cache->Touched(to.directory);
    }
  };
  FileReplacement copy;
  RemoveStaleTemporariesOnce(to.directory);
  if (const ResultCode code =
          ReplaceInHost(to.directory, to.entry.name, to.path, copy, std::move(options));
      code != ResultCode::kOk) {
    return code;
  }
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    std::size_t count = 0;
    if (const ResultCode code = ReadFull(input, buffer.data(), buffer.size(), count);
        code != ResultCode::kOk) {
      return code;
    }
    if (count == 0) break;
    if (const ResultCode code = copy.Write(std::span(buffer).first(count));
        code != ResultCode::kOk) {
      return code;
    }
  }
  return copy.Commit(durability);
}

ResultCode HostDrive::Backup(Path source, Path backup) {
  Resolved from, to;
  if (const ResultCode code = Resolve(source, from); code != ResultCode::kOk) return code;
  if (from.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!from.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = Resolve(backup, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  const struct stat& existing = to.entry.info;
  if (to.entry.exists && S_ISDIR(existing.st_mode)) return ResultCode::kAccessDenied;
  if (to.entry.exists && S_ISREG(existing.st_mode)) {
    const int fd = ::open(to.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const ResultCode code = CheckNotInUse(fd);
      ::close(fd);
      if (code != ResultCode::kOk) return code;
    }
  }

  struct stat sourceInfo;
  if (stat(from.path.c_str(), &sourceInfo) != 0) return LastError();
  if (!S_ISREG(sourceInfo.st_mode)) return ResultCode::kAccessDenied;
  // A rename onto another name of the same file does nothing at all.
  struct stat backupInfo;
  if (to.entry.exists && stat(to.path.c_str(), &backupInfo) == 0 &&
      backupInfo.st_dev == sourceInfo.st_dev && backupInfo.st_ino == sourceInfo.st_ino &&
      S_ISREG(existing.st_mode)) {
    return ResultCode::kOk;
  }

  RemoveStaleTemporariesOnce(to.directory);
  HostDirectoryCache& cache = cache_;
  cache.BeforeChange(to.directory);
  std::string temporary;
  int token = -1;
  int linked = -1;
  for (unsigned attempt = 0; attempt < 100 && linked != 0; ++attempt) {
    temporary = JoinHost(to.directory, TemporaryName());
    token = NoteTemporary(temporary.c_str());
    linked = linkat(AT_FDCWD, from.path.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0) {
      ForgetTemporary(std::exchange(token, -1));
      if (errno != EEXIST) break;
    }
  }
  if (linked != 0) {
    const int error = errno;
    cache.Touched(to.directory);
    if (error != EPERM && error != EXDEV && error != EMLINK && error != EOPNOTSUPP) {
      return FromErrno(error, ResultCode::kPathNotFound);
    }
    // Links refused: a copy, which replaces only a writable file.
    if (to.entry.exists && S_ISREG(existing.st_mode) && !Writable(existing.st_mode)) {
      chmod(to.path.c_str(), existing.st_mode | S_IWUSR);
    }
    return CopyHostFile(from.path, backup, Durability::kSynced);
  }
  const bool renamed = rename(temporary.c_str(), to.path.c_str()) == 0;
  const int error = errno;
  if (!renamed) unlink(temporary.c_str());
  ForgetTemporary(token);
  if (!renamed) {
    cache.Touched(to.directory);
    return FromErrno(error, ResultCode::kPathNotFound);
  }
  cache.Added(to.directory, to.entry.name);
  SyncDirectory(to.directory);
  return ResultCode::kOk;
}

void HostDrive::RemoveStaleTemporariesOnce(const std::string& directory) {
  if (tidied_.insert(directory).second) RemoveStaleTemporaries(directory);
}

ResultCode HostDrive::LockDirectory(Path directory, File& held) {
  held = File();
  std::string path;
  if (const ResultCode code = HostPath(directory, path); code != ResultCode::kOk) return code;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError(ResultCode::kPathNotFound);
  File opened(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return LastError();
  }
  held = std::move(opened);
  return ResultCode::kOk;
}

ResultCode HostDrive::HostPath(Path path, std::string& hostPath) {
  hostPath.clear();
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  hostPath = target.path;
  return ResultCode::kOk;
}

ResultCode HostDrive::Identity(Path path, FileIdentity& identity) {
  std::string hostPath;
  if (const ResultCode code = HostPath(path, hostPath); code != ResultCode::kOk) return code;
  struct stat info;
  if (stat(hostPath.c_str(), &info) != 0) return LastError();
  identity = {nullptr, static_cast<std::uint64_t>(info.st_dev),
              static_cast<std::uint64_t>(info.st_ino)};
  return ResultCode::kOk;
}

}  // namespace drives

ResultCode ReplaceHostFile(const std::string& directory, const std::string& name,
                           FileReplacement& file, const HostReplaceOptions& options) {
  RemoveStaleTemporaries(directory);
  return drives::ReplaceInHost(directory, name, drives::JoinHost(directory, name), file, options);
}

std::string WhyNotReplaceable(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return {};
  return drives::NotReplaceable(path, info);
}

}  // namespace qinstall
