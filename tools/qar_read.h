// The reading side of qar: an archive operand opened for reading, a host
// file, a pipe or a file of a mapped drive, that the archive walk of
// package/archive_walk.h reads (and, to salvage, searches).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "package/archive.h"
#include "package/archive_walk.h"
#include "tools/qar_common.h"
#include "tools/qar_digest.h"

namespace qinstall::qar {

// An archive operand opened for reading: a host file, or standard input for
// "-". It counts what it has delivered, so the walk knows where it stands.
class ArchiveInput : public SeekableSource {
 public:
  // Opens the operand, or gives nothing and says why in `why`. With
  // `randomAccess` a pipe is read whole into memory, so that the walk can
  // go back to search it. An operand on a mapped drive ("C:\\X.QAR",
  // inside a disk image too) is read whole through `drives`.
  static std::unique_ptr<ArchiveInput> Open(const std::string& operand, bool randomAccess,
                                            std::string& why, Drives& drives);
  ~ArchiveInput() override;

  std::size_t Read(std::span<std::uint8_t> buffer) override;
  bool Failed() const override { return failed_; }

  // Bytes delivered so far, from the archive's start.
  std::uint64_t Position() const { return position_; }
  // Whether the input can go back and read at any offset.
  bool RandomAccess() const { return randomAccess_; }
  // Moves to `offset` (random access only).
  void Seek(std::uint64_t offset) override { position_ = offset; }
  // Reads at `offset` without moving; the count read (random access only).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  // The archive's length, or 0 when it is not known (a pipe).
  std::uint64_t Size() const override { return size_; }
  // The name for messages: the operand, or "(standard input)".
  const std::string& Shown() const { return shown_; }
  // The host file's identity (zeros for a pipe).
  const struct stat& Identity() const { return identity_; }
  // Whether the operand is a file of a mapped drive (read whole).
  bool OnDrive() const { return onDrive_; }

  // The archive's SHA-256 is taken of the bytes as they are read in order
  // from here on (the walk's own reads), and of the rest at the end.
  void Digest() { digest_ = std::make_unique<Sha256>(); }
  // The digest of the whole archive, reading what the walk left unread
  // (after the walk, with nothing reading ahead any more); empty when a
  // read failed.
  std::string FinishDigest();

 private:
  ArchiveInput() = default;
  std::size_t ReadOnce(std::uint64_t offset, std::span<std::uint8_t> buffer);

  int fd_ = -1;
  bool ownsDescriptor_ = false;
  bool randomAccess_ = false;
  bool seekable_ = false;           // a file: read with pread at position_
  std::vector<std::uint8_t> held_;  // a pipe read whole
  bool holding_ = false;
  // A file or pipe is read in large pieces: the headers of a small member
  // would otherwise cost a read each. The piece last read, and where it
  // starts in the archive.
  std::vector<std::uint8_t> window_;
  std::uint64_t windowAt_ = 0;
  std::size_t windowSize_ = 0;
  std::uint64_t base_ = 0;  // where standard input stood when it was handed over
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
  bool failed_ = false;
  std::string shown_;
  struct stat identity_ {};
  bool onDrive_ = false;
  std::unique_ptr<Sha256> digest_;
  std::uint64_t digested_ = 0;  // the digest holds the bytes before this offset
};

// A walk over the input: with salvage (when it can go back), or plain with
// `workers` threads.
std::unique_ptr<ArchiveWalk> WalkOver(ArchiveInput& input, bool salvage, unsigned workers);

}  // namespace qinstall::qar
