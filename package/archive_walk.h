// The one walk over an archive: member by member and block by block, knowing
// where each thing lies, and ending in the verdict. qar's list, test and
// extract, the installer's unpacking, `-E` and the dry run all walk an
// archive with it, so that each says the same of it: which member is
// damaged, at which offset, and what was found there.
//
// Asked to salvage, the walk goes on past damage to the next member it can
// find, in time and output linear in the archive: every byte is tried as a
// member header at most once, and no byte is delivered as part of two
// members. A member is first read through without delivering anything (to
// know its verdict); only when it is damaged are the bytes it took searched
// for the headers of members it may have swallowed, a lying block length
// having run it on into them. It is then delivered up to the first of them
// or to its damage, whichever comes first, and a member found so is read no
// further than the next one found. With more than one worker and no
// salvage, the archive is read ahead and its blocks expanded on other threads
// (package/read_ahead.h); what the walk reports is the same.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/archive.h"
#include "package/read_ahead.h"

namespace qinstall {

// A member as the walk met it.
struct MemberRecord {
  MemberHeader header;
  std::uint64_t offset = 0;    // of its header in the archive
  std::uint64_t end = 0;       // past its last byte, once its blocks are read
  bool endBlock = false;       // its blocks end with an end block
  std::uint64_t expanded = 0;  // bytes delivered for its file
  std::uint64_t packed = 0;    // bytes of its blocks' data
  unsigned stored = 0;
  unsigned compressed = 0;
  Finding finding;       // the first fault met in it
  std::string what;      // that fault in words
  Damage damage;         // every fault met in it
  bool partial = false;  // salvage delivered it only up to its damage

  bool Damaged() const { return static_cast<bool>(finding); }
  // "damaged at offset N: WHAT", or nothing for a sound member.
  std::string Verdict() const;
};

// "damaged at offset N: WHAT".
std::string DamagedAt(std::uint64_t offset, std::string_view what);

// A stretch of the archive that salvage passed over to find a member.
struct SkippedStretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;  // where the next member starts, or the archive's end
};

class ArchiveWalk {
 public:
  // Reads `source` from where it stands (offset 0) to its end; with more
  // than one worker the reading and expanding run ahead on other threads.
  ArchiveWalk(ByteSource& source, unsigned workers);
  // The same; with `salvage`, on past damage (one thread: the search reads
  // the archive where it needs to).
  ArchiveWalk(SeekableSource& source, bool salvage, unsigned workers);
  ~ArchiveWalk();
  ArchiveWalk(const ArchiveWalk&) = delete;
  ArchiveWalk& operator=(const ArchiveWalk&) = delete;

  // Reads the next member's header (after the rest of the current member);
  // false at the archive's end.
  bool NextMember();
  // The member being read; its verdict is final once NextBlock said false.
  const MemberRecord& Member() const { return member_; }
  // Reads the member's next block into `block`, adding it to the member's
  // record; false after its last one. A block of a damaged member is
  // delivered as far as it decoded; with salvage, nothing after it.
  bool NextBlock(Block& block);

  // The offset of the last block NextBlock delivered.
  std::uint64_t BlockOffset() const { return blockOffset_; }
  // Padding behind the last member (or the bytes of a header cut short).
  std::uint64_t TrailingBytes() const;
  // What the archive held behind its last member, when that is damage.
  const Finding& EndFinding() const { return endFinding_; }
  // Whether any member was met.
  bool AnyMember() const { return anyMember_; }
  // What salvage passed over.
  const std::vector<SkippedStretch>& Skipped() const { return skipped_; }
  // Whether any member could be read at all before the first stretch that
  // had to be skipped: false for a file that is not an archive.
  bool StartsLikeAnArchive() const { return startsLikeAnArchive_ && !cutBeforeAnyMember_; }
  // Whether a read of the archive failed.
  bool ReadFailed() const;
  // Bytes of the archive the walk has read, from its start.
  std::uint64_t Position() const;

  // The verdict, once NextMember said false: whether anything was found
  // damaged, and the first finding in the archive's order, in words
  // ("NAME: damaged at offset N: WHAT", or without a name for what lies
  // behind the last member).
  bool Damaged() const;
  const std::string& FirstDamage() const { return firstDamage_; }

  // Ends the reading ahead, so that nothing reads the archive any more.
  void Stop();

 private:
  class Window;

  void Init();
  ByteSource& Source();
  // The member's verdict so far, from `reader`.
  void Judge(const ArchiveReader& reader);
  void NoteFirst(const std::string& text);
  void NoteEnd(const ArchiveReader& reader);

  // Salvage.
  bool NextSalvagedMember();
  // Tries every byte of [from, to) not tried before as a member header.
  void Scan(std::uint64_t from, std::uint64_t to);
  // The first plausible header at or after `from`, or the archive's size.
  std::uint64_t NextCandidate(std::uint64_t from);
  // Goes on at the next plausible header at or after `from`; what lies
  // between `damagedAt` and it is skipped.
  void SkipTo(std::uint64_t from, std::uint64_t damagedAt);
  void StartReader(std::uint64_t from, std::uint64_t limit);

  ByteSource& source_;
  SeekableSource* seekable_ = nullptr;
  bool salvage_ = false;
  unsigned workers_ = 1;
  std::unique_ptr<ReadAheadSource> ahead_;
  std::vector<std::uint8_t> inputBuffer_;
  std::vector<std::uint8_t> outputBuffer_;
  std::unique_ptr<Window> window_;
  std::optional<ArchiveReader> reader_;
  MemberRecord member_;
  bool memberOpen_ = false;
  bool ended_ = false;
  std::uint64_t blockOffset_ = 0;
  std::uint64_t trailingBytes_ = 0;
  Finding endFinding_;
  bool anyMember_ = false;
  bool startsLikeAnArchive_ = true;
  bool cutBeforeAnyMember_ = false;
  bool firstHeader_ = true;
  std::string firstDamage_;
  bool damaged_ = false;

  // Salvage: the plausible headers found ahead, the first byte not yet
  // tried as one, where the next member is read, and what was skipped.
  std::deque<std::uint64_t> candidates_;
  std::uint64_t scanned_ = 0;
  std::uint64_t next_ = 0;
  std::vector<SkippedStretch> skipped_;
  std::vector<std::uint8_t> searchBuffer_;
  bool stopDelivery_ = false;  // the member's damage was met: nothing more of it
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

// Whether a name (code page 437) has the 8.3 form of a member name: up to 8
// characters, optionally a dot and 1 to 3 more, each one of the archive's
// name characters (IsArchiveNameCharacter; lower-case letters too, as some
// writers keep them).
bool IsShortName(std::string_view name);

}  // namespace qinstall
