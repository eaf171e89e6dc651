// The package archive format, read and written: member headers, blocks, and a
// reader that walks an archive member by member, block by block, and says
// what is wrong with it. Every command that reads an archive (the installer's
// unpacking, its dry run, qar's list, test and extract) reads it through this
// reader, so that all of them see the same archive the same way, damage
// included, and say so in the same words.
//
// An archive is members back to back: a 43-byte header (21 reserved bytes,
// attribute, packed time and date, size, 13-byte name), the member's blocks
// (a 3-byte header: 16-bit length and a kind, 0 stored, 0xFF end, any other
// compressed), and an end block. Nothing follows the last member but padding
// (0x00 and 0x1A, as transfers and disk images leave them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_string.h"
#include "files/file_system.h"
#include "package/expand_block.h"
#include "package/implode.h"

namespace qinstall {

// The bound of a block's length and of a compressed block's expansion.
inline constexpr std::uint16_t kBlockCapacity = 65001;
inline constexpr std::size_t kMemberHeaderSize = 43;
inline constexpr std::size_t kBlockHeaderSize = 3;
inline constexpr std::uint8_t kStoredBlock = 0x00;
inline constexpr std::uint8_t kEndBlock = 0xFF;

// A 43-byte member header: 21 reserved bytes, then a directory entry.
struct MemberHeader {
  std::array<std::uint8_t, 21> reserved{};
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;  // packed last-write time
  std::uint16_t date = 0;  // packed last-write date
  std::uint32_t size = 0;  // what the writer recorded; 0 for "not recorded"
  FixedString<13> name;    // up to its NUL, or all 13 bytes without one
};

MemberHeader ParseMemberHeader(std::span<const std::uint8_t, kMemberHeaderSize> bytes);
// The header's bytes; the name is NUL-padded (13 characters go without a NUL).
std::array<std::uint8_t, kMemberHeaderSize> SerializeMemberHeader(const MemberHeader& header);

// Whether a member name names a file in the current directory and nothing
// else: not empty, no drive, no '\' or '/', not "." or "..".
bool IsPlainMemberName(std::string_view name);

// Whether bytes are all padding (0x00 or 0x1A).
bool IsPadding(std::span<const std::uint8_t> bytes);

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

// An archive that can also be read at any offset, which salvage needs to
// search it. Offsets count from the archive's first byte.
class SeekableSource : public ByteSource {
 public:
  // The archive's length.
  virtual std::uint64_t Size() const = 0;
  // Reads at `offset` without moving; the count read.
  virtual std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Moves where Read goes on from.
  virtual void Seek(std::uint64_t offset) = 0;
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
class MemorySource : public SeekableSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  void Seek(std::uint64_t offset) override { position_ = offset; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// What a reader can find wrong with an archive. The format has no checksum,
// so this is what can be seen: a block the decoder finds damaged, an archive
// that ends inside a block or a member header, a block longer than a buffer
// holds, a read that failed before the archive's end, a last member without
// its end block that falls short of its size field, a size field (when not
// 0, "not recorded") that differs from the bytes the member expands to, and
// after the last member bytes that are not padding.
enum class Fault : std::uint8_t {
  kNone,
  kBadBlock,       // a compressed block the decoder calls damaged
  kCutBlock,       // the archive ends inside a block's data or header
  kOverlongBlock,  // a block's length exceeds the block capacity; reading ends there
  kUnreadable,     // a read of the archive failed; reading ends there
  kCutHeader,      // 1 to 42 bytes at the end that are not padding
  kShortMember,    // no end block, and fewer bytes than the header's size
  kSizeDiffers,    // a size field that is not 0 and not the bytes expanded
  kStrayBytes,     // after the last member, bytes that are not padding
  kRunsOn,         // salvage: the blocks run on into the next member found
  kNotAnArchive,   // the first header names nothing a file could be called
};

// A fault and where it was met: the offset in the archive of the block,
// member header or byte it concerns.
struct Finding {
  Fault fault = Fault::kNone;
  std::uint64_t offset = 0;
  explicit operator bool() const { return fault != Fault::kNone; }
};

// What was found, in the words every command uses. `expanded` and `size`
// are the member's (for kSizeDiffers).
std::string DescribeFault(Fault fault, std::uint64_t expanded = 0, std::uint32_t size = 0);

// Every fault met, as flags.
struct Damage {
  bool badBlock = false;
  bool cutBlock = false;
  bool overlongBlock = false;
  bool unreadable = false;
  bool cutHeader = false;
  bool shortMember = false;
  bool sizeDiffers = false;
  bool strayBytes = false;
  bool runsOn = false;
  bool notAnArchive = false;

  bool Any() const {
    return badBlock || cutBlock || overlongBlock || unreadable || cutHeader || shortMember ||
           sizeDiffers || strayBytes || runsOn || notAnArchive;
  }
  void Add(Fault fault);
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
  // The block's data as the archive holds it (what was read of it), valid
  // as long as `bytes`: a compressed block opens with its literal coding
  // and its dictionary size.
  std::span<const std::uint8_t> data;
};

// Walks an archive. The two buffers, each of the block capacity, belong to
// the caller so that it decides how they are obtained; the reader only uses
// them. After damage that leaves the reader lost (a cut or over-long block,
// a failed read) the archive counts as ended. Offsets count from `start`,
// where the source stands when the reader begins.
class ArchiveReader {
 public:
  ArchiveReader(ByteSource& source, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                std::uint64_t start = 0);

  // Reads the next member header; false at the archive's end: fewer than 43
  // bytes left, padding to the end, or bytes that are neither.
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
  // The first fault met in the current member; what the archive held after
  // its last member (a cut header, stray bytes, a failed read there).
  const Finding& MemberFinding() const { return memberFinding_; }
  const Finding& EndFinding() const { return endFinding_; }
  // Every fault met in the current member, and in the archive so far.
  const Damage& MemberDamage() const { return memberDamage_; }
  const Damage& ArchiveDamage() const { return archiveDamage_; }
  // Bytes behind the last member that made no member: padding, however
  // many, or a member header cut short.
  std::uint64_t TrailingBytes() const { return trailingBytes_; }
  // Whether the archive ended before a first whole header that was no padding.
  bool CutBeforeAnyMember() const { return cutBeforeAnyMember_; }

  // Where the next byte read lies; where the current member's header and
  // the last block's header lie.
  std::uint64_t Position() const { return position_; }
  std::uint64_t MemberOffset() const { return memberOffset_; }
  std::uint64_t BlockOffset() const { return blockOffset_; }
  // Bytes the current member's blocks expanded to so far, past the block
  // capacity too: what its size field, when recorded, must be.
  std::uint64_t MemberExpanded() const { return memberExpanded_; }

 private:
  std::size_t Take(std::span<std::uint8_t> buffer);
  void NoteMemberFault(Fault fault, std::uint64_t offset);
  void NoteEndFault(Fault fault, std::uint64_t offset);
  // Notes a failed read of the source as damage; whether there was one.
  bool NoteReadFailure(bool inMember, std::uint64_t offset);
  // After 43 bytes of padding: reads on to the end; stray bytes are damage.
  void PassPadding();
  // The member ends (without other damage): its size is checked.
  void CheckSize(bool endBlock);

  ByteSource& source_;
  std::span<std::uint8_t> input_;
  std::span<std::uint8_t> output_;
  std::uint64_t position_ = 0;
  std::uint64_t memberOffset_ = 0;
  std::uint64_t blockOffset_ = 0;
  bool memberOpen_ = false;
  bool ended_ = false;  // the archive's end, or damage that leaves the reader lost
  bool endBlockSeen_ = false;
  Finding memberFinding_;
  Finding endFinding_;
  Damage memberDamage_;
  Damage archiveDamage_;
  std::uint64_t trailingBytes_ = 0;
  bool anyMember_ = false;
  bool cutBeforeAnyMember_ = false;
  // The current member: its header's size, what its blocks expanded to,
  // and whether that sum is known (a compressed block passed over unexpanded).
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
