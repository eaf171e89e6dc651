/*
 * Opens an archive operand and serves its bytes to the archive walk, whether they come from a
 * mapped drive, a host file or a pipe. Open picks one of three ways: content held whole in memory,
 * a file read by position, or a stream read once in order. ReadAt hides the difference, and Read
 * adds the current position and the optional digest on top of it. WalkOver then chooses the kind
 * of walk by whether the input can go back.
 */
#include "tools/qar_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/cp437.h"
#include "files/host_io.h"
#include "tools/qar_common.h"

namespace qinstall::qar {

// --- The input ---------------------------------------------------------------

namespace {

// A whole file of a mapped drive, read through the file layer.
bool ReadThroughDrives(const std::string& operand, Drives& drives,
                       std::vector<std::uint8_t>& content, std::string& why) {
  FileSystem* files = drives.Get(why);
  if (!files) return false;
  const std::optional<std::string> name = Utf8ToCp437(operand);
  File file;
  const ResultCode code = name ? files->Open(*name, Access::kRead, file) : ResultCode::kInvalidName;
  if (code != ResultCode::kOk) {
    why = "cannot open (RC = " + std::to_string(Number(code)) + ")";
    return false;
  }
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t count = 0;
    if (file.Read(chunk, count) != ResultCode::kOk) {
      why = "cannot read";
      return false;
    }
    // A successful read of no bytes marks the end of the file.
    if (count == 0) return true;
    content.insert(content.end(), chunk, chunk + count);
  }
}

}  // namespace

std::unique_ptr<ArchiveInput> ArchiveInput::Open(const std::string& operand, bool randomAccess,
                                                 std::string& why, Drives& drives) {
  // Held by the unique_ptr from the start, so an early return closes a descriptor already opened.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<ArchiveInput> input(new ArchiveInput());
  const Place place = PlaceOf(operand);
  if (place == Place::kUnmappedDrive) {
    why = UnmappedDrive(operand);
    return nullptr;
  }
  if (place == Place::kMappedDrive) {
    if (!ReadThroughDrives(operand, drives, input->held_, why)) return nullptr;
    input->shown_ = operand;
    input->onDrive_ = true;
    input->holding_ = true;
    input->randomAccess_ = true;
    input->size_ = input->held_.size();
    return input;
  }
  input->fd_ = OpenArchiveOperand(operand, why);
  if (input->fd_ < 0) return nullptr;
  // Standard input belongs to the process and is not closed by the destructor.
  input->ownsDescriptor_ = input->fd_ != STDIN_FILENO;
  input->shown_ = operand == "-" ? "(standard input)" : operand;
  if (fstat(input->fd_, &input->identity_) != 0) {
    why = SystemReason();
    return nullptr;
  }
  if (S_ISDIR(input->identity_.st_mode)) {
    why = "is a directory";
    return nullptr;
  }
  // A regular file is read at our own position, so that going back costs
  // nothing; standard input may be one too (a redirection).
  if (S_ISREG(input->identity_.st_mode)) {
    input->seekable_ = true;
    input->randomAccess_ = true;
    input->size_ = static_cast<std::uint64_t>(input->identity_.st_size);
    if (operand == "-") {
      // A redirected file may have been read in part already, and the archive starts where it
      // stands: at 100 in a file of 1000 bytes, base_ is 100 and size_ 900, and offset 0 reads
      // byte 100.
      const off_t at = lseek(input->fd_, 0, SEEK_CUR);
      if (at > 0) input->size_ -= static_cast<std::uint64_t>(at);
      input->base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
  } else if (randomAccess) {
    // A pipe read whole: salvage must be able to go back.
    std::uint8_t chunk[65536];
    // ReadAll sets `count` to what it got; a chunk that is not full means the end, and the loop
    // stops.
    for (std::size_t count = sizeof chunk; count == sizeof chunk;) {
      if (ReadAll(input->fd_, chunk, count) != ResultCode::kOk) {
        why = "cannot read: " + SystemReason();
        return nullptr;
      }
      input->held_.insert(input->held_.end(), chunk, chunk + count);
    }
    input->holding_ = true;
    input->randomAccess_ = true;
    input->size_ = input->held_.size();
  } else {
    input->identity_ = {};
  }
  return input;
}

ArchiveInput::~ArchiveInput() {
  if (ownsDescriptor_ && fd_ >= 0) close(fd_);
}

namespace {

constexpr std::size_t kWindowSize = 64 * 1024;

}  // namespace

// One read of the file at `offset` (or of the pipe, where it stands); the
// count, 0 at the end or on a failure, which is noted.
std::size_t ArchiveInput::ReadOnce(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // A read broken off by a signal is tried again; other errors set failed_, which is what tells a
  // failure from the end, as both return 0.
  for (;;) {
    const ssize_t count =
        seekable_ ? pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(base_ + offset))
                  : read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    failed_ = true;
    return 0;
  }
}

// Copies from the window where it covers the offset and refills it where it does not, until the
// buffer is full or no more comes. A short count therefore means the end, a failure, or an offset
// that a pipe cannot reach.
std::size_t ArchiveInput::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (holding_) {
    if (offset >= held_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(buffer.size(), held_.size() - offset);
    std::memcpy(buffer.data(), held_.data() + offset, count);
    return count;
  }
  if (window_.empty()) window_.resize(kWindowSize);
  std::size_t total = 0;
  while (total < buffer.size()) {
    const std::uint64_t at = offset + total;
    const std::span<std::uint8_t> rest = buffer.subspan(total);
    if (at >= windowAt_ && at < windowAt_ + windowSize_) {
      const std::size_t count = std::min<std::uint64_t>(rest.size(), windowAt_ + windowSize_ - at);
      std::memcpy(rest.data(), window_.data() + (at - windowAt_), count);
      total += count;
      continue;
    }
    // A pipe gives its bytes once: it is read only where the last piece ended.
    if (!seekable_ && at != windowAt_ + windowSize_) break;
    // A request at least as large as the window goes straight into the caller's buffer. For a pipe
    // the window is then marked empty at the new end, so that the next read in order passes the
    // check above; a file keeps its window, which still holds good.
    if (rest.size() >= window_.size()) {
      const std::size_t count = ReadOnce(at, rest);
      if (count == 0) break;
      if (!seekable_) {
        windowAt_ = at + count;
        windowSize_ = 0;
      }
      total += count;
      continue;
    }
    windowAt_ = at;
    windowSize_ = ReadOnce(at, window_);
    if (windowSize_ == 0) break;
  }
  return total;
}

std::size_t ArchiveInput::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = ReadAt(position_, buffer);
  // Only bytes that continue the digest are added, so none count twice. After reading to 100 and
  // seeking back to 40, the reads are left out until one starts at 100 again; what is missed that
  // way is left to FinishDigest.
  if (digest_ && position_ == digested_) {
    digest_->Update(buffer.first(count));
    digested_ += count;
  }
  position_ += count;
  return count;
}

// Goes on from digested_ through ReadAt, so position_ does not move. The result is also empty when
// Digest was not called.
std::string ArchiveInput::FinishDigest() {
  if (!digest_) return {};
  std::vector<std::uint8_t> chunk(kWindowSize);
  for (;;) {
    const std::size_t count = ReadAt(digested_, chunk);
    if (count == 0) break;
    digest_->Update(std::span(chunk).first(count));
    digested_ += count;
  }
  // ReadAt returns 0 at the end and on a failure alike, so a digest over part of the archive is
  // caught here.
  if (failed_) return {};
  return digest_->Hex();
}

// An input that cannot go back gets the plain walk and `salvage` is ignored; to salvage a pipe, it
// must have been opened with `randomAccess`. The cast picks the constructor that takes a mere
// ByteSource.
std::unique_ptr<ArchiveWalk> WalkOver(ArchiveInput& input, bool salvage, unsigned workers) {
  if (input.RandomAccess()) return std::make_unique<ArchiveWalk>(input, salvage, workers);
  return std::make_unique<ArchiveWalk>(static_cast<ByteSource&>(input), workers);
}

}  // namespace qinstall::qar
