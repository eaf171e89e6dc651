// An open file of the file layer: a host descriptor, or a body that a drive
// back-end other than the host's gives (a file inside a disk image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "files/file_types.h"

namespace qinstall {

// An open file of a drive back-end other than the host's.
class FileBody {
 public:
  virtual ~FileBody() = default;
  virtual ResultCode Read(std::span<std::uint8_t> buffer, std::size_t& count) = 0;
  virtual ResultCode Write(std::span<const std::uint8_t> bytes) = 0;
  // Goes back over `count` bytes that were read ahead and not used.
  virtual void Unread(std::size_t count) = 0;
  virtual ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) = 0;
  virtual ResultCode Flush() = 0;
  virtual ResultCode Close() = 0;
  virtual FileIdentity Identity() const = 0;
};

// An open file. Closes itself when destroyed; Close reports the result.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The back-ends' ways to make one: a host descriptor, or another body.
  explicit File(int fd) : fd_(fd) {}
  explicit File(std::unique_ptr<FileBody> body) : body_(std::move(body)) {}

  bool IsOpen() const { return fd_ >= 0 || body_ != nullptr; }
  // Whether another thread may read this file while the file layer does
  // anything else: true for a host file, whose reads touch only its own
  // descriptor; a file inside a disk image shares the image with every other
  // operation of its drive.
  bool ReadableAlongside() const { return fd_ >= 0; }
  // Which file this is; false when that cannot be told.
  bool Identity(FileIdentity& identity) const;

  // Reads up to buffer.size() bytes; `count` receives how many were read
  // (fewer at the end of the file, 0 at its end or on an error).
  ResultCode Read(std::span<std::uint8_t> buffer, std::size_t& count);

  // Reads one text line into `line` (code page 437 bytes, without its end).
  // LF ends a line and is not stored; CR is dropped wherever it stands; a
  // Ctrl-Z (0x1A) or the end of the file also ends the line. `endOfFile` is
  // set only when the end of the file, or a Ctrl-Z, comes before any
  // character of a new line (a CR counts as one). Lines have no length limit.
  ResultCode ReadLine(std::string& line, bool& endOfFile);

  // Writes all of `bytes`; a short write is a failure (112 for a full disk).
  ResultCode Write(std::span<const std::uint8_t> bytes);
  ResultCode Write(std::string_view text);
  // Writes `text` and then CR LF.
  ResultCode WriteLine(std::string_view text);

  // Pushes written bytes to the file so that a later stamp is not undone.
  ResultCode Flush();
  // Sets the file's last-write date and time (packed words, host local time).
  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time);
  ResultCode Close();

 private:
  void DropReadAhead();
  // Reads up to `size` bytes, fewer only at the end.
  ResultCode ReadRaw(std::uint8_t* bytes, std::size_t size, std::size_t& count);

  int fd_ = -1;
  std::unique_ptr<FileBody> body_;
  std::vector<std::uint8_t> lineBuffer_;  // read-ahead of ReadLine
  std::size_t linePosition_ = 0;          // next unread byte of lineBuffer_
};

}  // namespace qinstall
