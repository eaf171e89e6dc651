#include "package/archive.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/memory.h"

namespace qinstall {

namespace {

std::uint16_t Word(const std::uint8_t* bytes) {
  // Low byte first whatever the host's own order: the bytes 34 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

void PutWord(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

// Offsets into the raw header, shared by parsing and serializing so that the two cannot drift
// apart. The name field covers bytes 30 to 42.
constexpr std::size_t kAttributeOffset = 21;
constexpr std::size_t kTimeOffset = 22;
constexpr std::size_t kDateOffset = 24;
constexpr std::size_t kSizeOffset = 26;
constexpr std::size_t kNameOffset = 30;
constexpr std::size_t kNameSize = 13;

}  // namespace

// Padding that transfers and file systems leave at a file's end. Looked at
// from the end: a member header opens with 21 zero bytes, and its name, at
// the end, tells it from padding at once.
bool IsPadding(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.rbegin(), bytes.rend(),
                     [](std::uint8_t byte) { return byte == 0x00 || byte == 0x1A; });
}

// Sources may hand out fewer bytes than asked before their end; only a read
// that brings nothing is the end.
std::size_t ReadFully(ByteSource& source, std::span<std::uint8_t> buffer) {
  // A total below the buffer's size means the end or a failed read; the count cannot tell which,
  // so the reader asks the source's Failed().
  std::size_t total = 0;
  while (total < buffer.size()) {
    const std::size_t count = source.Read(buffer.subspan(total));
    if (count == 0) break;
    total += count;
  }
  return total;
}

MemberHeader ParseMemberHeader(std::span<const std::uint8_t, kMemberHeaderSize> bytes) {
  MemberHeader header;
  std::copy_n(bytes.begin(), header.reserved.size(), header.reserved.begin());
  header.attribute = bytes[kAttributeOffset];
  header.time = Word(&bytes[kTimeOffset]);
  header.date = Word(&bytes[kDateOffset]);
  // The high word is widened before the shift, because a 16-bit value would be promoted to a
  // signed int and could overflow. The words 0 and 1 give 65536.
  header.size = static_cast<std::uint32_t>(Word(&bytes[kSizeOffset])) |
                static_cast<std::uint32_t>(Word(&bytes[kSizeOffset + 2])) << 16;
  const char* name = reinterpret_cast<const char*>(&bytes[kNameOffset]);
  // The search is bounded by the field, since a name that fills all 13 bytes has no NUL after it.
  const void* nul = std::memchr(name, '\0', kNameSize);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : kNameSize;
  header.name = std::string_view(name, length);
  return header;
}

std::array<std::uint8_t, kMemberHeaderSize> SerializeMemberHeader(const MemberHeader& header) {
  // Starting from zeros ends a short name with NULs and leaves no stray bytes in the output.
  std::array<std::uint8_t, kMemberHeaderSize> bytes{};
  std::copy(header.reserved.begin(), header.reserved.end(), bytes.begin());
  bytes[kAttributeOffset] = header.attribute;
  PutWord(&bytes[kTimeOffset], header.time);
  PutWord(&bytes[kDateOffset], header.date);
  PutWord(&bytes[kSizeOffset], static_cast<std::uint16_t>(header.size));
  PutWord(&bytes[kSizeOffset + 2], static_cast<std::uint16_t>(header.size >> 16));
  const std::string_view name = header.name.View();
  // The name must fit the 13-byte field; no length is checked here.
  std::memcpy(&bytes[kNameOffset], name.data(), name.size());
  return bytes;
}

// Accepts only a single path component, so "A.TXT" passes while "C:A.TXT", "..\A.TXT" and
// "DIR/A.TXT" are refused.
bool IsPlainMemberName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  return std::ranges::none_of(name, [](char c) { return c == '\\' || c == '/'; });
}

namespace {

// What one read of the archive asks for: a stored block's worth, so that a
// block's data is rarely split across two reads.
constexpr std::size_t kArchiveReadSize = 64 * 1024;

}  // namespace

FileSource::FileSource(File& file) : file_(file) {
  // Without the memory the archive is read piece by piece, as it is asked.
  Allocate(held_, kArchiveReadSize);
}

std::size_t FileSource::ReadFile(std::span<std::uint8_t> buffer) {
  std::size_t count = 0;
  if (file_.Read(buffer, count) != ResultCode::kOk) {
    // The flag stays set, because the 0 returned next looks just like the end of the file.
    failed_ = true;
    return 0;
  }
  return std::min(count, buffer.size());
}

std::size_t FileSource::Read(std::span<std::uint8_t> buffer) {
  // The file is touched only once the held bytes are used up; a direct read before that would
  // return later bytes ahead of them.
  if (next_ == end_) {
    // A piece at least as large as the holding goes straight to its place.
    if (buffer.size() >= held_.size()) return ReadFile(buffer);
    next_ = 0;
    end_ = ReadFile(held_);
    if (end_ == 0) return 0;
  }
  // May hand out less than asked: with 10 bytes held and 30 wanted it returns 10, and the next
  // call refills.
  const std::size_t count = std::min(buffer.size(), end_ - next_);
  std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(next_), count, buffer.begin());
  next_ += count;
  return count;
}

std::size_t MemorySource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (offset >= bytes_.size()) return 0;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset));
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
  return count;
}

std::size_t MemorySource::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = ReadAt(position_, buffer);
  position_ += count;
  return count;
}

std::string DescribeFault(Fault fault, std::uint64_t expanded, std::uint32_t size) {
  switch (fault) {
    case Fault::kNone: return {};
    case Fault::kBadBlock: return "a compressed block does not decode";
    case Fault::kCutBlock: return "the archive ends inside a block";
    case Fault::kOverlongBlock: return "a block is longer than 65001 bytes; reading stopped there";
    case Fault::kUnreadable: return "a read of the archive failed; reading stopped there";
    case Fault::kCutHeader: return "the archive ends inside a member header";
    case Fault::kShortMember:
      return "the last member lacks its end block and falls short of its size";
    case Fault::kSizeDiffers:
      return "expands to " + std::to_string(expanded) + " bytes, the header says " +
             std::to_string(size);
    case Fault::kStrayBytes: return "bytes after the last member that are not padding";
    case Fault::kRunsOn: return "its blocks run on into the next member found";
    case Fault::kNotAnArchive: return "not a package archive";
  }
  return {};
}

void Damage::Add(Fault fault) {
  switch (fault) {
    case Fault::kNone: break;
    case Fault::kBadBlock: badBlock = true; break;
    case Fault::kCutBlock: cutBlock = true; break;
    case Fault::kOverlongBlock: overlongBlock = true; break;
    case Fault::kUnreadable: unreadable = true; break;
    case Fault::kCutHeader: cutHeader = true; break;
    case Fault::kShortMember: shortMember = true; break;
    case Fault::kSizeDiffers: sizeDiffers = true; break;
    case Fault::kStrayBytes: strayBytes = true; break;
    case Fault::kRunsOn: runsOn = true; break;
    case Fault::kNotAnArchive: notAnArchive = true; break;
  }
}

Damage& Damage::operator|=(const Damage& other) {
  badBlock |= other.badBlock;
  cutBlock |= other.cutBlock;
  overlongBlock |= other.overlongBlock;
  unreadable |= other.unreadable;
  cutHeader |= other.cutHeader;
  shortMember |= other.shortMember;
  sizeDiffers |= other.sizeDiffers;
  strayBytes |= other.strayBytes;
  runsOn |= other.runsOn;
  notAnArchive |= other.notAnArchive;
  return *this;
}

ArchiveReader::ArchiveReader(ByteSource& source, std::span<std::uint8_t> input,
                             std::span<std::uint8_t> output, std::uint64_t start)
    : source_(source), input_(input), output_(output), position_(start) {
  assert(input_.size() >= kBlockCapacity && output_.size() >= kBlockCapacity);
  input_ = input_.first(kBlockCapacity);
  output_ = output_.first(kBlockCapacity);
}

std::size_t ArchiveReader::Take(std::span<std::uint8_t> buffer) {
  const std::size_t count = ReadFully(source_, buffer);
  position_ += count;
  return count;
}

bool ArchiveReader::NextMember(MemberHeader& header) {
  if (memberOpen_) SkipMember();
  if (ended_) return false;
  std::array<std::uint8_t, kMemberHeaderSize> bytes;
  const std::uint64_t at = position_;
  const std::size_t count = Take(bytes);
  if (count < bytes.size()) {
    if (!NoteReadFailure(false, at)) {
      trailingBytes_ = count;
      if (!IsPadding(std::span(bytes).first(count))) {
        NoteEndFault(Fault::kCutHeader, at);
        cutBeforeAnyMember_ = !anyMember_;
      }
    }
    ended_ = true;
    return false;
  }
  if (IsPadding(bytes)) {
    // No header is all padding (it would name nothing): the archive's end,
    // whatever the length of the padding.
    trailingBytes_ = count;
    PassPadding();
    ended_ = true;
    return false;
  }
  header = ParseMemberHeader(bytes);
  anyMember_ = true;
  memberOpen_ = true;
  endBlockSeen_ = false;
  memberOffset_ = at;
  memberFinding_ = {};
  memberDamage_ = {};
  memberSize_ = header.size;
  memberExpanded_ = 0;
  memberExpandedKnown_ = true;
  return true;
}

void ArchiveReader::PassPadding() {
  for (;;) {
    const std::uint64_t at = position_;
    const std::size_t count = Take(input_);
    if (count == 0) {
      NoteReadFailure(false, at);
      return;
    }
    const std::span<const std::uint8_t> read = input_.first(count);
    const auto stray = std::find_if(read.begin(), read.end(),
                                    [](std::uint8_t byte) { return byte != 0x00 && byte != 0x1A; });
    if (stray != read.end()) {
      const auto before = static_cast<std::uint64_t>(stray - read.begin());
      trailingBytes_ += before;
      NoteEndFault(Fault::kStrayBytes, at + before);
      return;
    }
    trailingBytes_ += count;
  }
}

bool ArchiveReader::NextBlock(Block& block, bool expand) {
  if (!memberOpen_) return false;
  std::array<std::uint8_t, kBlockHeaderSize> header;
  blockOffset_ = position_;
  const std::size_t headerCount = Take(header);
  if (headerCount < header.size()) {
    // The archive's end, where only the last member may lack its end block,
    // and then only when what it expanded to is all its header promised.
    if (!NoteReadFailure(true, blockOffset_)) {
      trailingBytes_ = headerCount;
      if (!IsPadding(std::span(header).first(headerCount))) {
        NoteMemberFault(Fault::kCutBlock, blockOffset_);
      } else {
        CheckSize(false);
      }
    }
    ended_ = true;
    memberOpen_ = false;
    return false;
  }
  const std::uint16_t length = Word(&header[0]);
  const std::uint8_t kind = header[2];
  if (kind == kEndBlock) {
    endBlockSeen_ = true;
    memberOpen_ = false;
    CheckSize(true);
    return false;
  }
  if (length > input_.size()) {
    // Never read into a buffer it would overrun; where the next header
    // starts can no longer be trusted, so reading ends here.
    NoteMemberFault(Fault::kOverlongBlock, blockOffset_);
    ended_ = true;
    memberOpen_ = false;
    return false;
  }

  const std::size_t count = Take(input_.first(length));
  const bool cut = count < length;
  block = Block();
  block.kind = kind;
  block.length = length;
  block.data = input_.first(count);
  if (kind == kStoredBlock) {
    // Only the bytes actually read: nothing of an earlier block leaks in.
    block.bytes = input_.first(count);
    memberExpanded_ += count;
  } else if (expand) {
    Expansion expansion;
    if (!source_.Expanded(count, expansion, block.bytes)) {
      expansion = ExpandBlock(input_.data(), output_.data(), static_cast<std::uint16_t>(count),
                              static_cast<std::uint16_t>(output_.size()));
      block.bytes = output_.first(expansion.produced);
    }
    block.expanded = expansion.expanded;
    memberExpanded_ += expansion.expanded;
    if (expansion.damaged && !cut) NoteMemberFault(Fault::kBadBlock, blockOffset_);
  } else {
    memberExpandedKnown_ = false;
  }
  if (cut) {
    if (!NoteReadFailure(true, blockOffset_)) NoteMemberFault(Fault::kCutBlock, blockOffset_);
    ended_ = true;
    memberOpen_ = false;
  }
  return true;
}

// The bytes a member gives its file are what it is; its header's size, when
// recorded, must agree, or part of it was lost (or made up) on the way.
void ArchiveReader::CheckSize(bool endBlock) {
  if (memberFinding_ || !memberExpandedKnown_ || memberSize_ == 0 ||
      memberExpanded_ == memberSize_) {
    return;
  }
  const bool shortOfIt = memberExpanded_ < memberSize_;
  NoteMemberFault(!endBlock && shortOfIt ? Fault::kShortMember : Fault::kSizeDiffers,
                  endBlock || !shortOfIt ? memberOffset_ : blockOffset_);
}

void ArchiveReader::SkipMember() {
  Block block;
  // Ends in every case, since each path on which NextBlock returns false leaves the member closed.
  // Damage met while skipping is still noted.
  while (NextBlock(block, false)) {
  }
}

void ArchiveReader::NoteMemberFault(Fault fault, std::uint64_t offset) {
  if (!memberFinding_) memberFinding_ = {fault, offset};
  memberDamage_.Add(fault);
  archiveDamage_.Add(fault);
}

void ArchiveReader::NoteEndFault(Fault fault, std::uint64_t offset) {
  if (!endFinding_) endFinding_ = {fault, offset};
  archiveDamage_.Add(fault);
}

// A failed read is not the archive's end: the members behind it were never
// seen, so the archive must not pass for complete (and be erased).
bool ArchiveReader::NoteReadFailure(bool inMember, std::uint64_t offset) {
  if (!source_.Failed()) return false;
  if (inMember) {
    NoteMemberFault(Fault::kUnreadable, offset);
  } else {
    NoteEndFault(Fault::kUnreadable, offset);
  }
  return true;
}

void AppendMemberHeader(const MemberHeader& header, std::vector<std::uint8_t>& out) {
  const auto bytes = SerializeMemberHeader(header);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendBlock(std::uint8_t kind, std::span<const std::uint8_t> data,
                 std::vector<std::uint8_t>& out) {
  // The length must fit the 16-bit field and the reader's limit, or NextBlock would refuse the
  // block as overlong.
  assert(data.size() <= kBlockCapacity);
  const auto length = static_cast<std::uint16_t>(data.size());
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(kind);
  out.insert(out.end(), data.begin(), data.end());
}

void AppendEndBlock(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0, 0, kEndBlock}); }

void AppendDataBlock(std::span<const std::uint8_t> data, const PackOptions& options,
                     std::vector<std::uint8_t>& out) {
  // The encoder's work buffers last for this one call; a caller with many blocks can keep a
  // BlockEncoder and reuse them.
  BlockEncoder encoder;
  encoder.Append(data, options, out);
}

void BlockEncoder::Append(std::span<const std::uint8_t> data, const PackOptions& options,
                          std::vector<std::uint8_t>& out) {
  assert(data.size() <= kBlockCapacity);
  // Empty data is not compressed and becomes a stored block of length 0.
  if (!options.store && !data.empty()) {
    static constexpr unsigned kEverySize[] = {1024, 2048, 4096};
    const std::span<const unsigned> sizes =
        options.dictionarySize == PackOptions::kAnyDictionary
            ? std::span<const unsigned>(kEverySize)
            : std::span<const unsigned>(&options.dictionarySize, 1);
    best_.clear();
    for (const unsigned size : sizes) {
      candidate_.clear();
      ImplodeOptions implode{.dictionarySize = size, .effort = options.effort};
      switch (options.literals) {
        case PackOptions::Literals::kAuto:
          ImplodeSmaller(data, implode, candidate_, scratch_);  // both codings, one match search
          break;
        case PackOptions::Literals::kBinary:
        case PackOptions::Literals::kAscii:
          implode.literals = options.literals == PackOptions::Literals::kAscii
                                 ? LiteralMode::kAscii
                                 : LiteralMode::kBinary;
          Implode(data, implode, candidate_, scratch_);
          break;
      }
      // Only a strictly smaller result replaces the best, so on a tie the smaller dictionary,
      // tried first, wins. Swapping avoids a copy and keeps both buffers for reuse.
      if (best_.empty() || candidate_.size() < best_.size()) best_.swap(candidate_);
    }
    // Kind 1 marks a compressed block; any of 1 to 254 would do.
    if (best_.size() < data.size()) return AppendBlock(1, best_, out);
  }
  // Reached when storing was asked for, the data is empty, or compression saved nothing: 500 bytes
  // that compress to 500 are stored. A block's data therefore never outgrows its input.
  AppendBlock(kStoredBlock, data, out);
}

}  // namespace qinstall
