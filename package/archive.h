// The package archive format, read and written: member headers, blocks, and a
// reader that walks an archive member by member, block by block. The
// installer's extractor and the qar tool share it, so that both see the same
// archive the same way, damage included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "package/expand_block.h"
#include "package/extract.h"
#include "package/implode.h"
#include "platform/file_system.h"
#include "platform/fixed_string.h"

namespace qinstall {

// A 43-byte member header: 21 reserved bytes, then a directory entry.
struct MemberHeader {
  std::array<std::uint8_t, 21> reserved{};
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;  // packed last-write time
  std::uint16_t date = 0;  // packed last-write date
  std::uint32_t size = 0;  // what the writer recorded; nothing relies on it
  FixedString<13> name;    // up to its NUL, or all 13 bytes without one
};

MemberHeader ParseMemberHeader(std::span<const std::uint8_t, kMemberHeaderSize> bytes);
// The header's bytes; the name is NUL-padded (13 characters go without a NUL).
std::array<std::uint8_t, kMemberHeaderSize> SerializeMemberHeader(const MemberHeader& header);

// Whether a member name names a file in the current directory and nothing
// else: not empty, no drive, no '\' or '/', not "." or "..".
bool IsPlainMemberName(std::string_view name);

// Where an archive's bytes come from. Read returns how many bytes it placed
// in `buffer`: fewer at the end, 0 at the end or on a read error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
  // Whether a read failed: what follows was never seen, so it is no end.
  virtual bool Failed() const { return false; }
  // A source that expands compressed blocks ahead of the reader may hold the
  // expansion of the block whose `length` bytes of data were just read: then
  // it gives it (`bytes` valid until the next call) and true.
  virtual bool Expanded(std::size_t /*length*/, Expansion& /*expansion*/,
                        std::span<const std::uint8_t>& /*bytes*/) {
    return false;
  }
};

// Reads until `buffer` is full or the source has nothing more; the count read.
std::size_t ReadFully(ByteSource& source, std::span<std::uint8_t> buffer);


// An archive opened through the file layer, read in large pieces: a small
// member is a header, two block headers and its data, and a read of the file
// for each would cost more than the member's own writes. Bytes held ahead
// are what the file held when they were read; a later change to the file (a
// cut, say) shows at the next read of it, as it would at any read.
class FileSource : public ByteSource {
 public:
  explicit FileSource(File& file);
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  bool Failed() const override { return failed_; }

 private:
  // Reads straight into `buffer`; the count read.
  std::size_t ReadFile(std::span<std::uint8_t> buffer);

  File& file_;
  bool failed_ = false;
  std::vector<std::uint8_t> held_;  // empty when it could not be had: no reading ahead
  std::size_t next_ = 0;            // the first held byte not yet handed out
  std::size_t end_ = 0;             // past the last held byte
};

// An archive held in memory.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// How an archive is damaged. The format has no checksum, so this is what a
// reader can see: a block the decoder finds damaged, an archive that ends
// inside a block's data, a block longer than a buffer holds, a read that
// failed before the archive's end, the start of a header cut off, and a last
// member without its end block that falls short of the size its header gives.
// Transfers and file systems pad files with 0x00 or 0x1A: 1 to 42 such bytes
// at the end are padding, not a cut header.
struct Damage {
  bool badBlock = false;       // a compressed block the decoder calls damaged
  bool cutBlock = false;       // the archive ends inside a block's data or header
  bool overlongBlock = false;  // a block's length exceeds the block capacity
  bool unreadable = false;     // a read of the archive failed; reading ended there
  bool cutHeader = false;      // 1 to 42 bytes at the end that are not padding
  bool shortMember = false;    // no end block, and less than the header's size

  bool Any() const {
    return badBlock || cutBlock || overlongBlock || unreadable || cutHeader || shortMember;
  }
  Damage& operator|=(const Damage& other);
};

// One data block of a member, as it contributes to the member's file.
struct Block {
  std::uint8_t kind = kStoredBlock;
  std::uint16_t length = 0;  // from the block header
  // The bytes for the file: a stored block's bytes actually read, a
  // compressed block's expansion cut at the block capacity. Points into the
  // reader's buffers until the next call.
  std::span<const std::uint8_t> bytes;
  // What a compressed block expands to in all, past the capacity too.
  std::uint32_t expanded = 0;
};

// Walks an archive. The two buffers, each of the block capacity, belong to
// the caller so that it decides how they are obtained; the reader only uses
// them. After damage that leaves the reader lost (a cut or over-long block)
// the archive counts as ended.
class ArchiveReader {
 public:
  ArchiveReader(ByteSource& source, std::span<std::uint8_t> input,
                std::span<std::uint8_t> output);

  // Reads the next member header; false when fewer than 43 bytes remain.
  bool NextMember(MemberHeader& header);

  // Reads the current member's next block, expanding a compressed one when
  // `expand` is set (otherwise `bytes` is empty for it). False at the end
  // block, a block header cut short, or damage that ends the archive.
  bool NextBlock(Block& block, bool expand = true);

  // Reads the rest of the current member's blocks without expanding them.
  void SkipMember();

  // Whether the current member ended with an end block (not the archive's
  // end); meaningful once NextBlock has returned false.
  bool EndBlockSeen() const { return endBlockSeen_; }
  // The damage met in the current member, and in the archive so far.
  const Damage& MemberDamage() const { return memberDamage_; }
  const Damage& ArchiveDamage() const { return archiveDamage_; }
  // Bytes read behind the last member that did not make a header (1 to 42).
  std::size_t TrailingBytes() const { return trailingBytes_; }
  // Whether the archive ended before a first whole header that was no padding.
  bool CutBeforeAnyMember() const { return cutBeforeAnyMember_; }

 private:
  void NoteDamage(Damage damage);
  // Notes a failed read of the source as damage; whether there was one.
  bool NoteReadFailure();

  ByteSource& source_;
  std::span<std::uint8_t> input_;
  std::span<std::uint8_t> output_;
  bool memberOpen_ = false;
  bool ended_ = false;  // the archive's end, or damage that leaves the reader lost
  bool endBlockSeen_ = false;
  Damage memberDamage_;
  Damage archiveDamage_;
  std::size_t trailingBytes_ = 0;
  bool anyMember_ = false;
  bool cutBeforeAnyMember_ = false;
  // The current member: its header's size, what its blocks expanded to, and
  // whether that sum is known (a compressed block passed over unexpanded).
  std::uint32_t memberSize_ = 0;
  std::uint64_t memberExpanded_ = 0;
  bool memberExpandedKnown_ = true;
};

// --- Writing -----------------------------------------------------------------

void AppendMemberHeader(const MemberHeader& header, std::vector<std::uint8_t>& out);
// A block header and its data (at most the block capacity).
void AppendBlock(std::uint8_t kind, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>& out);
void AppendEndBlock(std::vector<std::uint8_t>& out);

// How a writer codes a member's blocks.
struct PackOptions {
  enum class Literals { kBinary, kAscii, kAuto };
  Literals literals = Literals::kAuto;  // kAuto takes the smaller coding per block
  // 1024, 2048 or 4096; kAnyDictionary tries all three per block.
  unsigned dictionarySize = 4096;
  static constexpr unsigned kAnyDictionary = 0;
  Effort effort = Effort::kNormal;
  bool store = false;  // every block stored
};

// Appends one data block for `data` (at most the block capacity): compressed
// when that is smaller than the data, stored otherwise.
void AppendDataBlock(std::span<const std::uint8_t> data, const PackOptions& options,
                     std::vector<std::uint8_t>& out);

// The same, with the memory of the encoding kept for the next block: a packer
// that writes many blocks holds one of these (one per thread).
class BlockEncoder {
 public:
  void Append(std::span<const std::uint8_t> data, const PackOptions& options,
              std::vector<std::uint8_t>& out);

 private:
  ImplodeScratch scratch_;
  std::vector<std::uint8_t> best_;
  std::vector<std::uint8_t> candidate_;
};

}  // namespace qinstall
