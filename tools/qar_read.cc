#include "tools/qar_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cp437.h"
#include "tools/qar_common.h"

namespace qinstall::qar {

// --- The input ---------------------------------------------------------------

namespace {

// A whole file of a mapped drive, read through the file layer.
bool ReadThroughDrives(const std::string& operand, FileSystem* drives,
                       std::vector<std::uint8_t>& content, std::string& why) {
  std::optional<FileSystem> own;
  if (!drives) {
    own = FileSystem::FromEnvironment();
    if (!own->Refusal().empty()) {
      why = own->Refusal();
      return false;
    }
    drives = &*own;
  }
  const std::optional<std::string> name = Utf8ToCp437(operand);
  File file;
  const ResultCode code =
      name ? drives->Open(*name, Access::kRead, file) : ResultCode::kInvalidName;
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
    if (count == 0) return true;
    content.insert(content.end(), chunk, chunk + count);
  }
}

}  // namespace

std::unique_ptr<ArchiveInput> ArchiveInput::Open(const std::string& operand, bool randomAccess,
                                                 std::string& why, FileSystem* drives) {
  std::unique_ptr<ArchiveInput> input(new ArchiveInput());
  if (NamesMappedDrive(operand)) {
    if (!ReadThroughDrives(operand, drives, input->held_, why)) return nullptr;
    input->shown_ = operand;
    input->holding_ = true;
    input->randomAccess_ = true;
    input->size_ = input->held_.size();
    return input;
  }
  input->fd_ = OpenArchiveOperand(operand, why);
  if (input->fd_ < 0) return nullptr;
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
      const off_t at = lseek(input->fd_, 0, SEEK_CUR);
      if (at > 0) input->size_ -= static_cast<std::uint64_t>(at);
      input->base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
  } else if (randomAccess) {
    // A pipe read whole: salvage must be able to go back.
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t count = read(input->fd_, chunk, sizeof chunk);
      if (count == 0) break;
      if (count < 0) {
        if (errno == EINTR) continue;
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
  for (;;) {
    const ssize_t count = seekable_ ? pread(fd_, buffer.data(), buffer.size(),
                                            static_cast<off_t>(base_ + offset))
                                    : read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    failed_ = true;
    return 0;
  }
}

std::size_t ArchiveInput::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (holding_) {
    if (offset >= held_.size()) return 0;
    const std::size_t count =
        std::min<std::uint64_t>(buffer.size(), held_.size() - offset);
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
  position_ += count;
  return count;
}

// --- Plausible members -------------------------------------------------------

namespace {

std::uint16_t Word(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

bool ValidStamp(std::uint16_t date, std::uint16_t time) {
  const unsigned month = (date >> 5) & 0x0F, day = date & 0x1F;
  const unsigned hours = time >> 11, minutes = (time >> 5) & 0x3F, halfSeconds = time & 0x1F;
  return month >= 1 && month <= 12 && day >= 1 && hours < 24 && minutes < 60 && halfSeconds < 30;
}

// The name of a header's 13 bytes when it ends with a NUL, as an 8.3 name must.
std::optional<std::string_view> TerminatedName(std::span<const std::uint8_t> bytes) {
  const char* name = reinterpret_cast<const char*>(bytes.data() + 30);
  const void* nul = std::memchr(name, '\0', 13);
  if (!nul) return std::nullopt;
  return std::string_view(name, static_cast<std::size_t>(static_cast<const char*>(nul) - name));
}

}  // namespace

bool PlausibleMember(std::span<const std::uint8_t> bytes, std::uint64_t bytesLeft) {
  if (bytes.size() < kMemberHeaderSize + kBlockHeaderSize) return false;
  if (std::any_of(bytes.begin(), bytes.begin() + 21, [](std::uint8_t b) { return b != 0; })) {
    return false;
  }
  if (!ValidStamp(Word(&bytes[24]), Word(&bytes[22]))) return false;
  const std::optional<std::string_view> name = TerminatedName(bytes);
  if (!name || !IsShortName(*name)) return false;
  // The first block: the end block of an empty member, or one that fits in
  // the block capacity and in what is left of the archive.
  const std::uint8_t* block = &bytes[kMemberHeaderSize];
  const std::uint16_t length = Word(block);
  const std::uint8_t kind = block[2];
  if (kind == kEndBlock) return true;
  if (length > kBlockCapacity) return false;
  if (kMemberHeaderSize + kBlockHeaderSize + std::uint64_t{length} > bytesLeft) return false;
  if (kind == kStoredBlock) return true;
  // A compressed block opens with its literal mode (0 or 1) and its
  // dictionary size (4, 5 or 6 bits).
  if (length < 2 || bytes.size() < kMemberHeaderSize + kBlockHeaderSize + 2) return false;
  const std::uint8_t mode = block[3], dictionary = block[4];
  return mode <= 1 && dictionary >= 4 && dictionary <= 6;
}

bool CouldStartAnArchive(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
    if (std::string_view("\"*+,;<=>?[]|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// --- The walk ----------------------------------------------------------------

std::string MemberRecord::Problems() const {
  std::string text = DescribeDamage(damage);
  const auto add = [&text](std::string_view what) {
    if (!text.empty()) text += "; ";
    text += what;
  };
  if (overCapacity) add("a compressed block expands past 65001 bytes; the rest is lost");
  if (!IsPlainMemberName(header.name.View())) add("the name is not a plain file name");
  return text;
}

// What Problems() would find nothing in, without the words.
bool MemberRecord::Sound() const {
  return !damage.Any() && !overCapacity && IsPlainMemberName(header.name.View());
}

ArchiveWalk::ArchiveWalk(ArchiveInput& input, bool salvage, unsigned workers)
    : input_(input),
      salvage_(salvage && input.RandomAccess()),
      workers_(workers),
      inputBuffer_(kBlockCapacity),
      outputBuffer_(kBlockCapacity) {
  reader_.emplace(Source(), inputBuffer_, outputBuffer_);
}

ByteSource& ArchiveWalk::Source() {
  if (workers_ <= 1) return input_;
  if (!ahead_) {
    aheadFrom_ = input_.Position();
    ahead_ = std::make_unique<ReadAheadSource>(input_, workers_);
  }
  return *ahead_;
}

void ArchiveWalk::StartReaderAt(std::uint64_t offset) {
  ahead_.reset();
  input_.Seek(offset);
  reader_.emplace(Source(), inputBuffer_, outputBuffer_);
}

std::uint64_t ArchiveWalk::Position() const {
  return ahead_ ? aheadFrom_ + ahead_->Delivered() : input_.Position();
}

// While the reading ahead runs, only what it handed over counts: a failure
// past that is one the walk never met.
bool ArchiveWalk::ReadFailed() const {
  if (ahead_ && !ahead_->Stopped()) return ahead_->Failed();
  return (ahead_ && ahead_->Failed()) || input_.Failed();
}

bool ArchiveWalk::NextMember() {
  if (memberOpen_) {
    Block block;
    while (NextBlock(block)) {
    }
  }
  if (resumePending_) {
    resumePending_ = false;
    Resume(member_.offset + kMemberHeaderSize, member_.damageOffset);
  }
  for (;;) {
    if (ended_) return false;
    const std::uint64_t offset = Position();
    MemberHeader header;
    if (!reader_->NextMember(header)) {
      ended_ = true;
      return false;
    }
    const bool first = firstHeader_;
    firstHeader_ = false;
    const bool named = IsPlainMemberName(header.name.View());
    if (salvage_ && !named) {
      // A header that names no file is no header a writer made: look further.
      if (first) startsLikeAnArchive_ = false;
      Resume(offset + 1, offset);
      continue;
    }
    if (first && !CouldStartAnArchive(header.name.View())) {
      startsLikeAnArchive_ = false;
      if (!salvage_) {
        ended_ = true;
        return false;
      }
      Resume(offset + 1, offset);
      continue;
    }
    anyMember_ = true;
    member_ = MemberRecord();
    member_.header = header;
    member_.offset = offset;
    if (!named) member_.damageOffset = offset;
    memberOpen_ = true;
    return true;
  }
}

bool ArchiveWalk::NextBlock(Block& block) {
  if (!memberOpen_) return false;
  const std::uint64_t offset = Position();
  const bool read = reader_->NextBlock(block);
  const Damage& damage = reader_->MemberDamage();
  const bool newDamage = damage.Any() && !member_.damage.Any();
  member_.damage = damage;
  if (newDamage) member_.damageOffset = offset;
  if (read) {
    blockOffset_ = offset;
    member_.packed += block.length;
    member_.expanded += block.bytes.size();
    if (block.kind == kStoredBlock) {
      ++member_.stored;
    } else {
      ++member_.compressed;
      if (block.expanded > kBlockCapacity && !member_.overCapacity && !member_.damage.Any()) {
        member_.damageOffset = offset;
      }
      if (block.expanded > kBlockCapacity) member_.overCapacity = true;
    }
  }
  if (salvage_ && damage.Any()) {
    // What decoded is delivered; the rest of the member is not trusted. A
    // cut makes a block's length a lie, and a decoder may run on through
    // the bytes of what followed before it notices, so the search starts
    // right after the member's header: only a plausible header is taken.
    // The search waits for the next call: the block delivered may point
    // into buffers that starting anew would free.
    member_.partial = true;
    memberOpen_ = false;
    resumePending_ = true;
    return read;
  }
  if (!read) memberOpen_ = false;
  return read;
}

void ArchiveWalk::Resume(std::uint64_t from, std::uint64_t damagedAt) {
  // Chunks that overlap by a candidate's reach, so none is missed at a seam.
  constexpr std::size_t kReach = kMemberHeaderSize + kBlockHeaderSize + 2;
  constexpr std::size_t kChunk = 1 << 20;
  // The search reads the input itself.
  if (ahead_) ahead_->Stop();
  const std::uint64_t size = input_.Size();
  // One buffer for every search of the walk, no larger than the archive needs.
  const std::size_t wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(kChunk + kReach, from < size ? size - from : 0));
  if (searchBuffer_.size() < wanted) searchBuffer_.resize(wanted);
  const std::span<std::uint8_t> chunk = std::span(searchBuffer_).first(wanted);
  std::uint64_t at = from;
  while (at < size) {
    const std::size_t count = input_.ReadAt(at, chunk);
    if (count == 0) break;
    std::size_t zeros = 0;
    const std::size_t scan = std::min(count, kChunk);
    for (std::size_t i = 0; i < scan + 20 && i < count; ++i) {
      zeros = chunk[i] == 0 ? zeros + 1 : 0;
      if (zeros < 21) continue;
      const std::size_t start = i - 20;
      if (start >= scan) break;
      const std::uint64_t offset = at + start;
      if (PlausibleMember(chunk.subspan(start, count - start), size - offset)) {
        if (offset > damagedAt) skipped_.push_back({damagedAt, offset});
        StartReaderAt(offset);
        return;
      }
    }
    at += scan;
  }
  skipped_.push_back({damagedAt, std::max(damagedAt, size)});
  ended_ = true;
}

std::size_t ArchiveWalk::TrailingBytes() const { return ended_ ? reader_->TrailingBytes() : 0; }

}  // namespace qinstall::qar
