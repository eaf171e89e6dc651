// A host directory's maker of files ahead of their names (FileMaker): the
// files are made unnamed in the directory, held open, on any thread, and
// their descriptors stay within a budget.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "files/file_replacement.h"

namespace qinstall::drives {

class HostPendingFile;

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
  void Close(std::size_t atLeast);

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

  explicit HeldDirectory(const std::string& path);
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

// Makes files unnamed on the calling thread (several threads may call it)
// and closes the ones named since, some at a time.
class HostMaker final : public FileMaker {
 public:
  explicit HostMaker(std::string directory);

  ResultCode Make(std::span<const std::uint8_t> bytes, std::uint16_t date, std::uint16_t time,
                  std::unique_ptr<MadeFile>& made) override;
  void Tidy() override { descriptors_->CloseAll(); }

 private:
  // The members of an archive mostly share a few dates, and a local time's
  // conversion takes the C library's time zone lock and over a thousand
  // instructions: the last one is kept (under a lock of its own, for makers
  // on several threads).
  ResultCode Date(std::uint16_t date, std::uint16_t time, HostPendingFile& file);

  std::string directory_;
  // Opened before the descriptors are counted, so counted among the open ones.
  std::shared_ptr<const HeldDirectory> held_;
  std::mutex dateMutex_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> lastDate_;  // converted last
  time_t lastWhen_ = 0;
  std::shared_ptr<MadeDescriptors> descriptors_;
};

}  // namespace qinstall::drives
