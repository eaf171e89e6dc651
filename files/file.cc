/*
 * Reads, writes and stamps one open file, sending each operation to the FileBody if there is one
 * and to the host descriptor otherwise. ReadLine fills a read-ahead buffer, so the underlying
 * position may stand beyond what the caller has consumed. Read uses up that buffer first, and
 * Write goes back over its unused part, which lets the three be mixed on one file. Moving hands
 * over the handle and the buffer together and leaves the source closed.
 */
#include "files/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/dos_time.h"
#include "files/host_io.h"

namespace qinstall {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor becomes -1, so its destructor does not close the one now owned here. Its
// buffer is cleared to agree with position 0.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      body_(std::move(other.body_)),
      lineBuffer_(std::move(other.lineBuffer_)),
      linePosition_(std::exchange(other.linePosition_, 0)) {
  other.lineBuffer_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak; an old
    // body goes with the unique_ptr assignment.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    body_ = std::move(other.body_);
    lineBuffer_ = std::move(other.lineBuffer_);
    other.lineBuffer_.clear();
    linePosition_ = std::exchange(other.linePosition_, 0);
  }
  return *this;
}

bool File::Identity(FileIdentity& identity) const {
  if (body_) {
    identity = body_->Identity();
    return true;
  }
  struct stat info;
  if (fd_ < 0 || fstat(fd_, &info) != 0) return false;
  // For a host file, device and inode together tell which file it is, whatever name it was opened
  // by.
  identity = {nullptr, static_cast<std::uint64_t>(info.st_dev),
              static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

ResultCode File::ReadRaw(std::uint8_t* bytes, std::size_t size, std::size_t& count) {
  if (body_) return body_->Read(std::span(bytes, size), count);
  const ResultCode code = ReadAll(fd_, std::span(bytes, size), count);
  // A read that fails part of the way counts as nothing read.
  if (code != ResultCode::kOk) count = 0;
  return code;
}

// Gives back what ReadLine read ahead, so that writing (or another reader of
// the descriptor) continues where the lines left off.
void File::DropReadAhead() {
  const std::size_t ahead = lineBuffer_.size() - linePosition_;
  if (ahead > 0) {
    if (body_) {
      body_->Unread(ahead);
    } else {
      // The size is unsigned, so it is cast before it is negated. After a chunk of 65536 bytes of
      // which lines used 100, this goes back 65436.
      lseek(fd_, -static_cast<off_t>(ahead), SEEK_CUR);
    }
  }
  lineBuffer_.clear();
  linePosition_ = 0;
}

ResultCode File::Read(std::span<std::uint8_t> buffer, std::size_t& count) {
  count = 0;
  if (!IsOpen()) return ResultCode::kGeneralFailure;
  // Bytes that ReadLine left over come first, then the file supplies the rest of the buffer.
  const std::size_t ahead = std::min(buffer.size(), lineBuffer_.size() - linePosition_);
  if (ahead > 0) std::memcpy(buffer.data(), lineBuffer_.data() + linePosition_, ahead);
  linePosition_ += ahead;
  std::size_t more = 0;
  const ResultCode code = ReadRaw(buffer.data() + ahead, buffer.size() - ahead, more);
  if (code != ResultCode::kOk) return code;
  count = ahead + more;
  return ResultCode::kOk;
}

ResultCode File::ReadLine(std::string& line, bool& endOfFile) {
  line.clear();
  endOfFile = false;
  bool anyRead = false;  // a CR counts, though it is not kept
  if (!IsOpen()) {
    endOfFile = true;
    return ResultCode::kGeneralFailure;
  }
  for (;;) {
    // Refills only once the buffer is used up; `line` keeps what it has, so a line may run across
    // several chunks.
    if (linePosition_ == lineBuffer_.size()) {
      lineBuffer_.resize(kReadChunk);
      std::size_t count = 0;
      const ResultCode code = ReadRaw(lineBuffer_.data(), lineBuffer_.size(), count);
      lineBuffer_.resize(count);
      linePosition_ = 0;
      if (code != ResultCode::kOk) {
        endOfFile = true;
        return code;
      }
      if (count == 0) {
        // A last line without LF is still handed out as a line. For a file holding just "AB", the
        // first call gives "AB" with endOfFile false, and the second gives an empty line with
        // endOfFile true.
        endOfFile = !anyRead;
        return ResultCode::kOk;
      }
    }
    while (linePosition_ < lineBuffer_.size()) {
      const auto c = static_cast<char>(lineBuffer_[linePosition_++]);
      if (c == '\n') return ResultCode::kOk;
      if (c == '\x1A') {
        endOfFile = !anyRead;
        return ResultCode::kOk;
      }
      anyRead = true;
      if (c != '\r') line += c;
    }
  }
}

ResultCode File::Write(std::span<const std::uint8_t> bytes) {
  if (!IsOpen()) return ResultCode::kGeneralFailure;
  // Without this the bytes would land after the whole chunk read ahead, not after the last line
  // taken.
  DropReadAhead();
  if (body_) return body_->Write(bytes);
  return WriteAll(fd_, bytes);
}

ResultCode File::Write(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ResultCode File::WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return Write(std::string_view(line));
}

// Writes to a descriptor go straight to it; nothing waits in this process.
ResultCode File::Flush() {
  if (body_) return body_->Flush();
  return fd_ < 0 ? ResultCode::kGeneralFailure : ResultCode::kOk;
}

ResultCode File::SetLastWrite(std::uint16_t date, std::uint16_t time) {
  if (body_) return body_->SetLastWrite(date, time);
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  time_t when = 0;
  if (!UnpackDosTime(date, time, when)) return ResultCode::kGeneralFailure;
  // The access time is left as it is; only the last-write time changes.
  const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return futimens(fd_, times) == 0 ? ResultCode::kOk : FromErrno(errno);
}

ResultCode File::Close() {
  lineBuffer_.clear();
  linePosition_ = 0;
  if (body_) {
    // The body is dropped even when its Close fails, so the file counts as closed either way and
    // the code is reported once.
    const ResultCode code = body_->Close();
    body_.reset();
    return code;
  }
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  // fd_ is -1 before the result is known, so neither a second Close nor the destructor can close a
  // number that may have been reused.
  const int result = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux; the data went with write().
  return result == 0 || errno == EINTR ? ResultCode::kOk : FromErrno(errno);
}

}  // namespace qinstall
