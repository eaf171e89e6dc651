// The reading side of qar: an archive operand opened for reading, and a walk
// through it member by member and block by block that knows where each thing
// lies in the archive and, when asked to salvage, goes on past damage to the
// next member it can find.
//
// The walk yields blocks as the archive reader delivers them (expanded), so
// that what a command does with a block (check it, write it) stays apart from
// the reading.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/read_ahead.h"
#include "platform/file_system.h"

namespace qinstall::qar {

// An archive operand opened for reading: a host file, or standard input for
// "-". It counts what it has delivered, so the walk knows where it stands.
class ArchiveInput : public ByteSource {
 public:
  // Opens the operand, or gives nothing and says why in `why`. With
  // `randomAccess` a pipe is read whole into memory, so that the walk can
  // go back to search it.
  // An operand on a mapped drive ("C:\\X.QAR", inside a disk image too) is
  // read whole through `drives` when given, else through the drives of the
  // environment.
  static std::unique_ptr<ArchiveInput> Open(const std::string& operand, bool randomAccess,
                                            std::string& why, FileSystem* drives = nullptr);
  ~ArchiveInput() override;

  std::size_t Read(std::span<std::uint8_t> buffer) override;
  bool Failed() const override { return failed_; }

  // Bytes delivered so far, from the archive's start.
  std::uint64_t Position() const { return position_; }
  // Whether the input can go back and read at any offset.
  bool RandomAccess() const { return randomAccess_; }
  // Moves to `offset` (random access only).
  void Seek(std::uint64_t offset) { position_ = offset; }
  // Reads at `offset` without moving; the count read (random access only).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // The archive's length, or 0 when it is not known (a pipe).
  std::uint64_t Size() const { return size_; }
  // The name for messages: the operand, or "(standard input)".
  const std::string& Shown() const { return shown_; }
  // The host file's identity (zeros for a pipe).
  const struct stat& Identity() const { return identity_; }

 private:
  ArchiveInput() = default;
  std::size_t ReadOnce(std::uint64_t offset, std::span<std::uint8_t> buffer);

  int fd_ = -1;
  bool ownsDescriptor_ = false;
  bool randomAccess_ = false;
  bool seekable_ = false;          // a file: read with pread at position_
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
};

// A member as the walk met it.
struct MemberRecord {
  MemberHeader header;
  std::uint64_t offset = 0;    // of its header in the archive
  std::uint64_t expanded = 0;  // bytes its file gets
  std::uint64_t packed = 0;    // bytes of its blocks' data
  unsigned stored = 0;
  unsigned compressed = 0;
  bool overCapacity = false;  // a compressed block expands past a block's capacity
  Damage damage;
  std::uint64_t damageOffset = 0;  // of the block (or header) where damage was met
  bool partial = false;            // salvage stopped reading it at the damage

  // What is wrong with its blocks or its name, in words; empty when nothing.
  std::string Problems() const;
  bool Sound() const;
};

// A stretch of the archive that salvage passed over to find a member.
struct SkippedStretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;  // where the next member starts, or the archive's end
};

class ArchiveWalk {
 public:
  // `salvage` needs an input with random access. With more than one worker
  // the archive is read ahead on a thread of its own and its blocks are
  // expanded by the workers; what the walk reports is the same.
  ArchiveWalk(ArchiveInput& input, bool salvage, unsigned workers = 1);

  // Reads the next member's header; false at the archive's end.
  bool NextMember();
  // The member being read.
  const MemberRecord& Member() const { return member_; }
  // Reads the member's next block into `block`, adding it to the member's
  // record; false after its last one. A block of a damaged member is
  // delivered as far as it decoded.
  bool NextBlock(Block& block);

  // The offset of the last block NextBlock delivered.
  std::uint64_t BlockOffset() const { return blockOffset_; }
  // Bytes behind the last member that made no member header.
  std::size_t TrailingBytes() const;
  // Whether any member was met.
  bool AnyMember() const { return anyMember_; }
  // What salvage passed over.
  const std::vector<SkippedStretch>& Skipped() const { return skipped_; }
  // Whether any member could be read at all before the first stretch that
  // had to be skipped: false for a file that is not an archive.
  bool StartsLikeAnArchive() const {
    return startsLikeAnArchive_ && !reader_->CutBeforeAnyMember();
  }
  // Whether the archive ends in 1 to 42 bytes that are not padding: a member
  // header cut short.
  bool EndsCut() const { return ended_ && reader_->ArchiveDamage().cutHeader; }
  // Whether a read of the archive failed.
  bool ReadFailed() const;
  // Bytes of the archive the walk has read, from its start.
  std::uint64_t Position() const;

 private:
  void StartReaderAt(std::uint64_t offset);
  // The input as the reader reads it: through the reading ahead, if any.
  ByteSource& Source();
  // Searches from `from` for the next plausible member and starts there;
  // the stretch from `damagedAt` to it counts as skipped.
  void Resume(std::uint64_t from, std::uint64_t damagedAt);

  ArchiveInput& input_;
  bool salvage_;
  unsigned workers_;
  std::unique_ptr<ReadAheadSource> ahead_;
  std::uint64_t aheadFrom_ = 0;  // where the input stood when the reading ahead began
  std::vector<std::uint8_t> inputBuffer_;
  std::vector<std::uint8_t> outputBuffer_;
  std::vector<std::uint8_t> searchBuffer_;  // salvage's
  std::optional<ArchiveReader> reader_;
  MemberRecord member_;
  bool memberOpen_ = false;
  bool ended_ = false;
  std::uint64_t blockOffset_ = 0;
  std::vector<SkippedStretch> skipped_;
  bool startsLikeAnArchive_ = true;
  bool firstHeader_ = true;
  bool resumePending_ = false;  // a damaged member awaits the search
  bool anyMember_ = false;
};

// Whether the bytes at a candidate offset look like a member that a writer
// made: 21 zero bytes, a valid date and time, an 8.3 name, and a first block
// header that fits. `bytes` holds what the archive has there (at least the
// header, the block header and two data bytes when the archive has them);
// `bytesLeft` counts the archive's bytes from the candidate to its end.
// Salvage trusts only such a header.
bool PlausibleMember(std::span<const std::uint8_t> bytes, std::uint64_t bytesLeft);

// Whether a first member name could start a package archive: no control
// character, blank or sign that no file name holds. A text or a program
// read as an archive fails this almost always.
bool CouldStartAnArchive(std::string_view name);

}  // namespace qinstall::qar
