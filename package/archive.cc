/*
 * Reads and writes an archive laid out as members, each a fixed-size header followed by blocks
 * with a three-byte prefix and closed by an end block. Reading pulls bytes from a ByteSource
 * through ReadFully; the caller takes a header with NextMember, then calls NextBlock until it
 * returns false. Block data lies in buffers that the next block reuses, so it must be consumed
 * before the next call. Damage does not throw: it gathers in flags for the current member and for
 * the whole archive. The writing half appends the same layout to a byte vector, with BlockEncoder
 * choosing between compressed and stored form.
 */
#include "package/archive.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/system_services.h"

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

// Padding that transfers and file systems leave at a file's end.
bool IsPadding(std::span<const std::uint8_t> bytes) {
  // An empty span passes as well, so an archive that stops exactly where a header would begin ends
  // without damage.
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t byte) { return byte == 0x00 || byte == 0x1A; });
}

}  // namespace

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

std::size_t MemorySource::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
  position_ += count;
  return count;
}

// A flag once set is never cleared here. A flag added to Damage must be merged here too, or
// NoteDamage loses it.
Damage& Damage::operator|=(const Damage& other) {
  badBlock |= other.badBlock;
  cutBlock |= other.cutBlock;
  overlongBlock |= other.overlongBlock;
  unreadable |= other.unreadable;
  cutHeader |= other.cutHeader;
  shortMember |= other.shortMember;
  return *this;
}

ArchiveReader::ArchiveReader(ByteSource& source, std::span<std::uint8_t> input,
                             std::span<std::uint8_t> output)
    : source_(source), input_(input), output_(output) {
  assert(input_.size() >= kBlockCapacity && output_.size() >= kBlockCapacity);
  // Trimming larger buffers makes input_.size() the format's own limit, which NextBlock compares
  // block lengths against.
  input_ = input_.first(kBlockCapacity);
  output_ = output_.first(kBlockCapacity);
}

bool ArchiveReader::NextMember(MemberHeader& header) {
  // The next header starts right behind this member's end block, so unread blocks must be passed
  // first. That can itself reach the archive's end, hence the test of ended_ comes after.
  if (memberOpen_) SkipMember();
  if (ended_) return false;
  std::array<std::uint8_t, kMemberHeaderSize> bytes;
  const std::size_t count = ReadFully(source_, bytes);
  if (count < bytes.size()) {
    if (!NoteReadFailure()) {
      trailingBytes_ = count;
      if (!IsPadding(std::span(bytes).first(count))) {
        NoteDamage(Damage{.cutHeader = true});
        cutBeforeAnyMember_ = !anyMember_;
      }
    }
    ended_ = true;
    return false;
  }
  header = ParseMemberHeader(bytes);
  anyMember_ = true;
  memberOpen_ = true;
  // The state below belongs to one member and starts afresh; archiveDamage_ is left alone and
  // keeps gathering.
  endBlockSeen_ = false;
  memberDamage_ = {};
  memberSize_ = header.size;
  memberExpanded_ = 0;
  memberExpandedKnown_ = true;
  return true;
}

// A block cut short still returns true with what could be read; the call after it returns false.
bool ArchiveReader::NextBlock(Block& block, bool expand) {
  if (!memberOpen_) return false;
  std::array<std::uint8_t, kBlockHeaderSize> header;
  const std::size_t headerCount = ReadFully(source_, header);
  if (headerCount < header.size()) {
    // The archive's end, where only the last member may lack its end block,
    // and then only when what it expanded to is all its header promised.
    if (!NoteReadFailure()) {
      trailingBytes_ = headerCount;
      if (!IsPadding(std::span(header).first(headerCount))) {
        NoteDamage(Damage{.cutBlock = true});
      } else if (memberExpandedKnown_ && memberExpanded_ < memberSize_) {
        // If the header promised 1000 bytes and the blocks gave 600, the member is short; at 1000
        // the missing end block is forgiven.
        NoteDamage(Damage{.shortMember = true});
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
    return false;
  }
  if (length > input_.size()) {
    // Never read into a buffer it would overrun; where the next header
    // starts can no longer be trusted, so reading ends here.
    NoteDamage(Damage{.overlongBlock = true});
    ended_ = true;
    memberOpen_ = false;
    return false;
  }

  const std::size_t count = ReadFully(source_, input_.first(length));
  const bool cut = count < length;
  block = Block();
  block.kind = kind;
  block.length = length;
  if (kind == kStoredBlock) {
    // Only the bytes actually read: nothing of an earlier block leaks in.
    block.bytes = input_.first(count);
    memberExpanded_ += count;
  } else if (expand) {
    Expansion expansion;
    // The source may already have this block expanded; otherwise it is expanded here, from the
    // count bytes actually read.
    if (!source_.Expanded(count, expansion, block.bytes)) {
      expansion = ExpandBlock(input_.data(), output_.data(), static_cast<std::uint16_t>(count),
                              static_cast<std::uint16_t>(output_.size()));
      block.bytes = output_.first(expansion.produced);
    }
    block.expanded = expansion.expanded;
    memberExpanded_ += expansion.expanded;
    // Expanding a cut block is bound to go wrong, so that is noted below as a cut or a failed
    // read, not as a bad block.
    if (expansion.damaged && !cut) NoteDamage(Damage{.badBlock = true});
  } else {
    // The size of an unexpanded block is unknown, so the member can no longer be judged short.
    memberExpandedKnown_ = false;
  }
  if (cut) {
    if (!NoteReadFailure()) NoteDamage(Damage{.cutBlock = true});
    ended_ = true;
    memberOpen_ = false;
  }
  return true;
}

void ArchiveReader::SkipMember() {
  Block block;
  // Ends in every case, since each path on which NextBlock returns false leaves the member closed.
  // Damage met while skipping is still noted.
  while (NextBlock(block, false)) {
  }
}

void ArchiveReader::NoteDamage(Damage damage) {
  memberDamage_ |= damage;
  archiveDamage_ |= damage;
}

// A failed read is not the archive's end: the members behind it were never
// seen, so the archive must not pass for complete (and be erased).
bool ArchiveReader::NoteReadFailure() {
  if (!source_.Failed()) return false;
  NoteDamage(Damage{.unreadable = true});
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

void AppendEndBlock(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {0, 0, kEndBlock});
}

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
