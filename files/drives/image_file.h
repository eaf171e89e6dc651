// The bytes of a disk image: a host file held for the whole run, or memory.
//
// A volume reads and writes its image only through this narrow interface, so
// that tests can put a fault between any two writes and the fuzzer can hand
// over bytes without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result_code.h"

namespace qinstall::drives {

class ImageStore {
 public:
  virtual ~ImageStore() = default;

  virtual std::uint64_t Size() const = 0;
  // Whether writes are possible at all (a read-only host file is not).
  virtual bool Writable() const = 0;
  // Reads exactly `bytes.size()` bytes at `offset`; 31 when they are not there.
  virtual ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) = 0;
  virtual ResultCode WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Makes what was written durable.
  virtual ResultCode SyncData() = 0;
};

// A host file opened for the run and locked against every other user: an
// exclusive flock and a record lock over the whole file, the lock emulators
// take (host_compat.h says which kind on which host). A file without write
// permission is opened to read, under shared locks, so that two readers may
// share a distribution image.
class HostImageFile : public ImageStore {
 public:
  // The image, or null with `why` saying what stood in the way.
  static std::unique_ptr<HostImageFile> Open(const std::string& path, std::string& why);
  ~HostImageFile() override;
  HostImageFile(const HostImageFile&) = delete;
  HostImageFile& operator=(const HostImageFile&) = delete;

  std::uint64_t Size() const override { return size_; }
  bool Writable() const override { return writable_; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
  ResultCode WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  ResultCode SyncData() override;

 private:
  HostImageFile(int fd, std::uint64_t size, bool writable)
      : fd_(fd), size_(size), writable_(writable) {}

  int fd_;
  std::uint64_t size_;
  bool writable_;
};

// An image in memory (the fuzzer's, and tests').
class MemoryImage : public ImageStore {
 public:
  explicit MemoryImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t Size() const override { return bytes_.size(); }
  bool Writable() const override { return true; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
  ResultCode WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  ResultCode SyncData() override { return ResultCode::kOk; }

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qinstall::drives
