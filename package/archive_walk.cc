#include "package/archive_walk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/short_name.h"

namespace qinstall {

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

// What a candidate needs to be judged: its header, its first block's header
// and the two bytes that open a compressed block.
constexpr std::size_t kReach = kMemberHeaderSize + kBlockHeaderSize + 2;
// The search reads the archive in pieces of this size.
constexpr std::size_t kSearchChunk = 1 << 20;

}  // namespace

bool IsShortName(std::string_view name) {
  const std::optional<ShortNameForm> form = SplitShortName(name);
  // Packers write no dot without an extension after it.
  return form && !(form->dot && form->extension.empty()) &&
         AllAdmitted(form->stem, IsArchiveNameCharacter) &&
         AllAdmitted(form->extension, IsArchiveNameCharacter);
}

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
  if (length < 2 || bytes.size() < kReach) return false;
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

std::string DamagedAt(std::uint64_t offset, std::string_view what) {
  return "damaged at offset " + std::to_string(offset) + ": " + std::string(what);
}

std::string MemberRecord::Verdict() const {
  return Damaged() ? DamagedAt(finding.offset, what) : std::string();
}

// A stretch of a seekable archive, read as a source of its own: a member
// read within it ends where the stretch ends.
class ArchiveWalk::Window : public ByteSource {
 public:
  Window(SeekableSource& source, std::uint64_t from, std::uint64_t limit)
      : source_(source), position_(from), limit_(limit) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (position_ >= limit_) return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit_ - position_));
    const std::size_t count = source_.ReadAt(position_, buffer.first(wanted));
    position_ += count;
    return count;
  }
  bool Failed() const override { return source_.Failed(); }

 private:
  SeekableSource& source_;
  std::uint64_t position_;
  std::uint64_t limit_;
};

ArchiveWalk::ArchiveWalk(ByteSource& source, unsigned workers)
    : source_(source), workers_(workers) {
  Init();
  reader_.emplace(Source(), inputBuffer_, outputBuffer_);
}

ArchiveWalk::ArchiveWalk(SeekableSource& source, bool salvage, unsigned workers)
    : source_(source), seekable_(&source), salvage_(salvage), workers_(salvage ? 1 : workers) {
  Init();
  if (!salvage_) reader_.emplace(Source(), inputBuffer_, outputBuffer_);
}

ArchiveWalk::~ArchiveWalk() = default;

void ArchiveWalk::Init() {
  // Both buffers live for the whole archive, not per block.
  inputBuffer_.resize(kBlockCapacity);
  outputBuffer_.resize(kBlockCapacity);
}

ByteSource& ArchiveWalk::Source() {
  if (workers_ <= 1) return source_;
  if (!ahead_) ahead_ = std::make_unique<ReadAheadSource>(source_, workers_);
  return *ahead_;
}

void ArchiveWalk::Stop() {
  if (ahead_) ahead_->Stop();
}

std::uint64_t ArchiveWalk::Position() const { return reader_ ? reader_->Position() : next_; }

std::uint64_t ArchiveWalk::TrailingBytes() const { return ended_ ? trailingBytes_ : 0; }

// While the reading ahead runs, only what it handed over counts: a failure
// past that is one the walk never met.
bool ArchiveWalk::ReadFailed() const {
  if (ahead_ && !ahead_->Stopped()) return ahead_->Failed();
  return (ahead_ && ahead_->Failed()) || source_.Failed();
}

bool ArchiveWalk::Damaged() const { return damaged_; }

void ArchiveWalk::NoteFirst(const std::string& text) {
  damaged_ = true;
  if (firstDamage_.empty()) firstDamage_ = text;
}

void ArchiveWalk::NoteEnd(const ArchiveReader& reader) {
  trailingBytes_ = reader.TrailingBytes();
  cutBeforeAnyMember_ = cutBeforeAnyMember_ || reader.CutBeforeAnyMember();
  if (const Finding& end = reader.EndFinding(); end && !endFinding_) {
    endFinding_ = end;
    NoteFirst(DamagedAt(end.offset, DescribeFault(end.fault)));
  }
}

void ArchiveWalk::Judge(const ArchiveReader& reader) {
  if (member_.Damaged() || !reader.MemberFinding()) return;
  member_.finding = reader.MemberFinding();
  member_.damage = reader.MemberDamage();
  member_.what = DescribeFault(member_.finding.fault, reader.MemberExpanded(), member_.header.size);
}

bool ArchiveWalk::NextMember() {
  if (memberOpen_) {
    Block block;
    while (NextBlock(block)) {
    }
  }
  if (salvage_) return NextSalvagedMember();
  if (ended_) return false;
  MemberHeader header;
  if (!reader_->NextMember(header)) {
    ended_ = true;
    NoteEnd(*reader_);
    return false;
  }
  if (std::exchange(firstHeader_, false) && !CouldStartAnArchive(header.name.View())) {
    startsLikeAnArchive_ = false;
    ended_ = true;
    endFinding_ = {Fault::kNotAnArchive, reader_->MemberOffset()};
    NoteFirst(DamagedAt(endFinding_.offset, DescribeFault(endFinding_.fault)));
    return false;
  }
  anyMember_ = true;
  member_ = MemberRecord();
  member_.header = header;
  member_.offset = reader_->MemberOffset();
  memberOpen_ = true;
  stopDelivery_ = false;
  return true;
}

bool ArchiveWalk::NextBlock(Block& block) {
  if (!memberOpen_) return false;
  bool read = false;
  if (!stopDelivery_) {
    read = reader_->NextBlock(block);
    if (read) {
      blockOffset_ = reader_->BlockOffset();
      member_.packed += block.length;
      member_.expanded += block.bytes.size();
      if (block.kind == kStoredBlock) {
        ++member_.stored;
      } else {
        ++member_.compressed;
      }
    }
    if (!salvage_) {
      Judge(*reader_);
    } else if (const Finding& met = reader_->MemberFinding()) {
      // The member's verdict was known before its first block: here its
      // damage (or the next member) is met, and delivery ends with what
      // decoded. A size found wrong at the end leaves nothing undelivered.
      member_.partial = member_.partial || met.fault != Fault::kSizeDiffers;
      stopDelivery_ = true;
    }
  }
  if (!read) {
    memberOpen_ = false;
    member_.end = reader_->Position();
    member_.endBlock = reader_->EndBlockSeen();
    if (member_.Damaged()) {
      NoteFirst(member_.header.name.String() + ": " + member_.Verdict());
    }
  }
  return read;
}

// --- Salvage -----------------------------------------------------------------

void ArchiveWalk::StartReader(std::uint64_t from, std::uint64_t limit) {
  reader_.reset();
  window_ = std::make_unique<Window>(*seekable_, from, limit);
  reader_.emplace(*window_, inputBuffer_, outputBuffer_, from);
}

namespace {

// Calls `found` with every plausible header start in [from, to) of
// `source`, in order, until it returns true; where that stopped the search
// (past the start it took), or `to`.
template <typename Found>
std::uint64_t SearchHeaders(SeekableSource& source, std::vector<std::uint8_t>& buffer,
                            std::uint64_t from, std::uint64_t to, Found found) {
  const std::uint64_t size = source.Size();
  to = std::min(to, size);
  // One buffer for every search of the walk, no larger than the archive needs.
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSearchChunk + kReach, size - from));
  if (buffer.size() < wanted) buffer.resize(wanted);
  std::uint64_t at = from;
  while (at < to) {
    const std::uint64_t scanEnd = std::min<std::uint64_t>(to, at + kSearchChunk);
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(scanEnd - at + kReach, size - at));
    const std::span<std::uint8_t> chunk = std::span(buffer).first(take);
    const std::size_t count = source.ReadAt(at, chunk);
    if (count == 0) break;
    // A header opens with 21 zero bytes: a start is judged once the run of
    // zeros from it is that long, so each start is tried once.
    std::size_t zeros = 0;
    const auto starts = static_cast<std::size_t>(scanEnd - at);
    for (std::size_t i = 0; i < count; ++i) {
      zeros = chunk[i] == 0 ? zeros + 1 : 0;
      if (zeros < 21) continue;
      const std::size_t start = i - 20;
      if (start >= starts) break;
      const std::uint64_t offset = at + start;
      if (PlausibleMember(chunk.subspan(start, count - start), size - offset) && found(offset)) {
        return offset + 1;
      }
    }
    at = scanEnd;
  }
  return to;
}

}  // namespace

void ArchiveWalk::Scan(std::uint64_t from, std::uint64_t to) {
  from = std::max(from, scanned_);
  if (from >= to) return;
  SearchHeaders(*seekable_, searchBuffer_, from, to, [this](std::uint64_t offset) {
    candidates_.push_back(offset);
    return false;
  });
  scanned_ = std::max(scanned_, to);
}

std::uint64_t ArchiveWalk::NextCandidate(std::uint64_t from) {
  while (!candidates_.empty() && candidates_.front() < from) candidates_.pop_front();
  if (!candidates_.empty()) return candidates_.front();
  const std::uint64_t size = seekable_->Size();
  std::uint64_t found = size;
  const std::uint64_t start = std::max(from, scanned_);
  if (start < size) {
    scanned_ = SearchHeaders(*seekable_, searchBuffer_, start, size, [&found](std::uint64_t at) {
      found = at;
      return true;
    });
  }
  return found;
}

void ArchiveWalk::SkipTo(std::uint64_t from, std::uint64_t damagedAt) {
  const std::uint64_t size = seekable_->Size();
  const std::uint64_t next = NextCandidate(from);
  if (next > damagedAt) skipped_.push_back({damagedAt, next});
  damaged_ = true;
  next_ = next;
  if (next >= size) ended_ = true;
}

bool ArchiveWalk::NextSalvagedMember() {
  const std::uint64_t size = seekable_->Size();
  while (!ended_) {
    if (seekable_->Failed()) {
      ended_ = true;
      break;
    }
    while (!candidates_.empty() && candidates_.front() <= next_) candidates_.pop_front();
    const std::uint64_t at = next_;
    // A member found beside others ahead reads no further than the next.
    const std::uint64_t bound = candidates_.empty() ? size : candidates_.front();

    // Read the member through once, delivering nothing, for its verdict.
    Window checked(*seekable_, at, bound);
    ArchiveReader check(checked, inputBuffer_, outputBuffer_, at);
    MemberHeader header;
    if (!check.NextMember(header)) {
      if (bound < size) {
        skipped_.push_back({at, bound});
        damaged_ = true;
        next_ = bound;
        continue;
      }
      NoteEnd(check);
      if (check.EndFinding().fault == Fault::kStrayBytes) {
        SkipTo(check.EndFinding().offset, check.EndFinding().offset);
        continue;
      }
      ended_ = true;
      break;
    }
    const bool first = std::exchange(firstHeader_, false);
    const std::string_view name = header.name.View();
    // Judged as the plain walk judges it, so that salvage calls sound what it
    // does (a name extract refuses is no damage); a header found by the
    // search was judged plausible already.
    if (first && !CouldStartAnArchive(name)) {
      // A first header that names no file is no header a writer made: look further.
      startsLikeAnArchive_ = false;
      SkipTo(at + 1, at);
      continue;
    }
    Block block;
    while (check.NextBlock(block)) {
    }
    const std::uint64_t end = check.Position();
    Finding finding = check.MemberFinding();
    Damage damage = check.MemberDamage();
    if (!check.EndBlockSeen() && bound < size && end == bound &&
        (!finding || finding.offset >= check.BlockOffset() ||
         finding.fault == Fault::kSizeDiffers)) {
      // What it met at the next member's header is that member, not an end.
      finding = {Fault::kRunsOn, check.BlockOffset()};
      damage = {};
      damage.Add(Fault::kRunsOn);
    }

    std::uint64_t limit = end;
    if (!finding) {
      next_ = end;
    } else {
      // What it took may hold members it swallowed: each is read from its
      // header, and the damaged member only up to the first of them.
      Scan(at + 1, end);
      while (!candidates_.empty() && candidates_.front() <= at) candidates_.pop_front();
      if (!candidates_.empty() && candidates_.front() <= end) {
        limit = candidates_.front();
        next_ = limit;
      } else if (check.EndBlockSeen()) {
        next_ = end;  // its blocks held together: the next member follows
      } else if (finding.fault == Fault::kUnreadable) {
        ended_ = true;
      } else {
        SkipTo(end, end);
      }
    }

    StartReader(at, limit);
    reader_->NextMember(header);
    anyMember_ = true;
    member_ = MemberRecord();
    member_.header = header;
    member_.offset = at;
    if (finding) {
      member_.finding = finding;
      member_.damage = damage;
      member_.what = DescribeFault(finding.fault, check.MemberExpanded(), header.size);
    }
    memberOpen_ = true;
    stopDelivery_ = false;
    return true;
  }
  // The reader that delivered the last member says nothing of the end.
  reader_.reset();
  return false;
}

}  // namespace qinstall
