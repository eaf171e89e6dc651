/*
 * Makes unnamed files ahead of their names and bounds the descriptors they hold. Make reserves a
 * descriptor, opens the file from the held directory, then writes, dates and stamps it. The count
 * stays taken until the file is discarded, or is named at Commit and its descriptor closed in a
 * batch by a later Make or Tidy.
 */
#include "files/drives/host_maker.h"

#include <algorithm>

#include "base/dos_time.h"
#include "files/drives/host_pending_file.h"
#include "files/host_compat.h"

namespace qinstall::drives {
namespace {

// Named files kept open before they are closed together.
constexpr std::size_t kClosedTogether = 16;
// Descriptors left to the thread that names the files.
constexpr std::size_t kSpareDescriptors = 4;

}  // namespace

void MadeDescriptors::Close(std::size_t atLeast) {
  std::vector<int> closing;
  {
    const std::lock_guard lock(mutex_);
    if (fds_.empty() || fds_.size() < atLeast) return;
    closing.swap(fds_);
  }
  // Closed outside the lock, so Add need not wait; the count drops only afterwards, so Reserve
  // cannot hand out descriptors still open.
  host::CloseDescriptors(closing);
  held_.fetch_sub(closing.size());
}

HeldDirectory::HeldDirectory(const std::string& path) {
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

// The max keeps the unsigned subtraction from wrapping: with 3 descriptors free the budget is 0
// and Reserve refuses.
HostMaker::HostMaker(std::string directory)
    : directory_(std::move(directory)),
      held_(std::make_shared<HeldDirectory>(directory_)),
      descriptors_(std::make_shared<MadeDescriptors>(
          std::max(host::DescriptorsFree(), kSpareDescriptors) - kSpareDescriptors)) {}

ResultCode HostMaker::Make(std::span<const std::uint8_t> bytes, std::uint16_t date,
                           std::uint16_t time, std::unique_ptr<MadeFile>& made) {
  made.reset();
  descriptors_->Close(kClosedTogether);
  // Its name comes later (TakeName); only its directory now.
  HostNaming naming;
  naming.directory = directory_;
  auto file = std::make_unique<HostPendingFile>(std::move(naming));
  if (!descriptors_->Reserve()) return ResultCode::kGeneralFailure;
  ResultCode code = file->Open(true, held_);
  if (code != ResultCode::kOk) {
    descriptors_->Release();
    return code;
  }
  // From here the file's own Discard releases the count; before it, a failed Open must release by
  // hand.
  file->CloseLaterIn(descriptors_);
  code = file->Write(bytes);
  if (code == ResultCode::kOk) code = Date(date, time, *file);
  // Stamped after the write, which would otherwise move the modification time.
  if (code == ResultCode::kOk) code = file->Stamp();
  if (code == ResultCode::kOk) made = std::move(file);
  return code;
}

ResultCode HostMaker::Date(std::uint16_t date, std::uint16_t time, HostPendingFile& file) {
  const std::lock_guard lock(dateMutex_);
  if (!lastDate_ || lastDate_->first != date || lastDate_->second != time) {
    // A failed conversion thus leaves no date vouching for lastWhen_.
    lastDate_.reset();
    if (!UnpackDosTime(date, time, lastWhen_)) return ResultCode::kGeneralFailure;
    lastDate_.emplace(date, time);
  }
  file.SetModified(lastWhen_);
  return ResultCode::kOk;
}

}  // namespace qinstall::drives
