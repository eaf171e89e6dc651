#include "files/drives/host_pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/dos_time.h"
#include "files/drives/host_checks.h"
#include "files/drives/host_maker.h"
#include "files/host_attributes.h"
#include "files/host_compat.h"
#include "files/host_io.h"
#include "files/temporary_files.h"

namespace qinstall::drives {

ResultCode HostPendingFile::Open(bool unnamedOnly, std::shared_ptr<const HeldDirectory> held) {
  held_ = std::move(held);
  fd_ = held_ && held_->Fd() >= 0 ? host::OpenUnnamedFile(".", held_->Fd())
                                  : host::OpenUnnamedFile(naming_.directory.c_str());
  if (fd_ >= 0) return ResultCode::kOk;
  if (errno != EOPNOTSUPP) return LastError(ResultCode::kPathNotFound);
  if (unnamedOnly) return ResultCode::kGeneralFailure;
  temporary_ = MakeUnderTemporaryName(naming_.directory, token_, [this](const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd_ >= 0;
  });
  if (temporary_.empty()) return LastError(ResultCode::kPathNotFound);
  HoldAsTemporary(fd_);
  return ResultCode::kOk;
}

ResultCode HostPendingFile::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  return WriteAll(fd_, bytes);
}

ResultCode HostPendingFile::SetLastWrite(std::uint16_t date, std::uint16_t time) {
  time_t when = 0;
  if (!UnpackDosTime(date, time, when)) return ResultCode::kGeneralFailure;
  SetModified(when);
  return ResultCode::kOk;
}

ResultCode HostPendingFile::SetAttribute(std::uint8_t bits) {
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  mode_t mode = 0;
  if (naming_.mode) {
    mode = *naming_.mode;
  } else {
    struct stat info;
    if (fstat(fd_, &info) != 0) return LastError();
    mode = info.st_mode;
  }
  naming_.mode = ModeWithAttribute(mode, bits) & 07777;
  return ResultCode::kOk;
}

bool HostPendingFile::TakeName(HostNaming&& naming) {
  if (naming.directory != naming_.directory) return false;
  naming_ = std::move(naming);
  if (held_ && held_->Is(naming_.listedIn)) nameInHeld_ = naming_.name;
  return true;
}

ResultCode HostPendingFile::Commit(Durability durability) {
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
  if (naming_.beforeNaming) naming_.beforeNaming();
  code = temporary_.empty() ? LinkUnnamed() : RenameTemporary();
  if (naming_.afterNaming) naming_.afterNaming(code == ResultCode::kOk);
  if (code == ResultCode::kOk && durability == Durability::kSynced) {
    SyncDirectory(naming_.directory);
  }
  if (code == ResultCode::kOk && made_) made_->Add(std::exchange(fd_, -1));
  Discard();
  return code;
}

ResultCode HostPendingFile::Finish(Durability durability) {
  if (naming_.mode && fchmod(fd_, *naming_.mode) != 0) return LastError();
  if (naming_.modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, *naming_.modified};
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
ResultCode HostPendingFile::LinkUnnamed() {
  if (!naming_.taken) {
    const int named = nameInHeld_.empty()
                          ? host::NameUnnamedFile(fd_, naming_.target.c_str())
                          : host::NameUnnamedFile(fd_, nameInHeld_.c_str(), held_->Fd());
    if (named == 0) return ResultCode::kOk;
    if (errno != EEXIST) return LastError(ResultCode::kPathNotFound);
    if (const ResultCode code = CheckArrival(); code != ResultCode::kOk) return code;
  }
  HoldAsTemporary(fd_);
  temporary_ = MakeUnderTemporaryName(naming_.directory, token_, [this](const std::string& path) {
    return host::NameUnnamedFile(fd_, path.c_str()) == 0;
  });
  if (temporary_.empty()) return LastError(ResultCode::kPathNotFound);
  const ResultCode code = RenameTemporary();
  ReleaseAsTemporary(fd_);
  return code;
}

// An entry came at the free name meanwhile (or a listing missed it): it is
// replaced only if it could have been when the file was begun, and never
// where the name had to be new.
ResultCode HostPendingFile::CheckArrival() {
  if (naming_.onlyNew) return ResultCode::kFileExists;
  struct stat info;
  if (lstat(naming_.target.c_str(), &info) == 0) {
    if (const ResultCode code = CheckReplaceable(naming_.target, info); code != ResultCode::kOk) {
      return code;
    }
  }
  naming_.taken = true;
  return ResultCode::kOk;
}

ResultCode HostPendingFile::RenameTemporary() {
  if (!naming_.taken) {
    if (host::RenameNoReplace(temporary_.c_str(), naming_.target.c_str()) == 0) {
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
  if (rename(temporary_.c_str(), naming_.target.c_str()) != 0) {
    return LastError(ResultCode::kPathNotFound);
  }
  ForgetTemporary(std::exchange(token_, -1));
  temporary_.clear();
  return ResultCode::kOk;
}

void HostPendingFile::Discard() {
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

ResultCode BeginHostReplacement(HostNaming naming, const struct stat& found, bool checkOnly,
                                std::unique_ptr<MadeFile> made, FileReplacement& file) {
  file.Abandon();
  if (naming.target.size() >= PATH_MAX || naming.name.size() > NAME_MAX) {
    return ResultCode::kNameTooLong;
  }
  if (naming.taken && naming.onlyNew) return ResultCode::kFileExists;
  if (naming.taken) {
    if (const ResultCode code = CheckReplaceable(naming.target, found); code != ResultCode::kOk) {
      return code;
    }
  }
  if (checkOnly) {
    // What making the unnamed file would find: a directory we may write in.
    if (faccessat(AT_FDCWD, naming.directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return LastError();
    }
    return ResultCode::kOk;
  }
  if (made) {
    if (!made->TakeName(std::move(naming))) return ResultCode::kGeneralFailure;
    file = FileReplacement(std::move(made));
    return ResultCode::kOk;
  }
  auto pending = std::make_unique<HostPendingFile>(std::move(naming));
  if (const ResultCode code = pending->Open(); code != ResultCode::kOk) return code;
  file = FileReplacement(std::move(pending));
  return ResultCode::kOk;
}

}  // namespace qinstall::drives
