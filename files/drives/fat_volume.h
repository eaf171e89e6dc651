// A FAT12 or FAT16 volume inside a disk image, read and written in-process.
//
// Our own code: no library in Debian reads and writes FAT images inside a
// program (mtools and fusefat are programs, libguestfs boots a whole VM), and
// the format is small, fixed and fully documented.
//
// The image is either a bare volume (boot sector at offset 0) or a disk with a
// master boot record, of which one primary partition holds the volume. What is
// not a FAT12/FAT16 volume we can trust (FAT32, exFAT, HPFS, NTFS, a damaged
// boot sector or FAT, an image shorter than its volume) is refused when the
// volume is opened, with a sentence saying what was found. A volume opened
// for writing is also walked whole first, every directory and every chain
// once: clusters owned twice, a chain that loops or leaves the volume, a
// directory inside itself or a file longer than its chain would let a write
// free clusters that something else still uses, so they refuse the volume.
// Clusters owned by nobody are fine: they are what a killed run leaves.
//
// Writes keep the volume consistent at every instant a process may die: data
// goes to free clusters, the chain is linked in the FAT and written before
// any directory entry points to it, a cluster is marked in the FAT before
// anything links to it, a directory's new cluster is zeroed on the image
// before its chain takes it in, and clusters a change frees are freed only
// after the entry stopped pointing to them. The FAT copies are written in
// order, the first first, so that a run killed between two copies leaves the
// first one right: copies that differ are taken as the first one (as DOS and
// Linux take them), which is written over the others before the first change.
// A killed run leaves the old state or the new one, at worst with lost
// clusters. File allocation table and directories pass through a cache of
// sectors that is written in that order at each step ("barrier"); file data
// goes straight to the image. Long-file-name entries made by other tools are
// read (a file can be found by its long name) and removed with their short
// entry; this code never makes new ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result_code.h"
#include "files/drives/image_file.h"
#include "files/file_replacement.h"

namespace qinstall::drives {

// The root directory: FAT12/16 keep it outside the clusters, and ".." entries
// name it with cluster 0.
inline constexpr std::uint32_t kRootDirectory = 0;

// FAT attribute bits beyond those the file layer names.
inline constexpr std::uint8_t kVolumeLabel = 0x08;
inline constexpr std::uint8_t kLongNamePart = 0x0F;

// The stored 8.3 form of a name: 8 + 3 characters padded with blanks.
using ShortName = std::array<char, 11>;

// "readme.txt" as it is stored ("README  TXT"): A-Z upper-cased. 206 when it
// does not fit 8.3, 123 for a character that no FAT name may hold. "." and
// ".." are not names of this kind.
ResultCode MakeShortName(std::string_view name, ShortName& out);

// A file's or directory's entry (never a long-name part or a volume label).
struct FatEntry {
  std::uint32_t directory = kRootDirectory;  // the directory holding it
  std::uint32_t slot = 0;                    // its short entry's index there
  std::uint32_t firstSlot = 0;               // its first long-name part (= slot without)
  ShortName shortName{};                     // as stored, a leading 0x05 read as 0xE5
  std::uint8_t caseFlags = 0;                // lower-case marks of base and extension
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;  // FAT's own packed last-write time and date
  std::uint16_t date = 0;
  std::uint32_t firstCluster = 0;
  std::uint32_t size = 0;
  std::string longName;  // code page 437; empty when there is none

  // "NAME.EXT", in the case the entry asks for.
  std::string Name() const;
  bool IsDirectory() const { return (attribute & 0x10) != 0; }
};

// A file's clusters in order, as followed from its entry or as written.
struct Chain {
  std::vector<std::uint32_t> clusters;
  // An entry points to it (LoadChain): clusters it takes on are marked in
  // the FAT before its last one links them in.
  bool named = false;
};

// What a change of an entry sets.
struct EntryFields {
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

class FatVolume {
 public:
  // The volume in `store`: a bare one, or on a partitioned disk the partition
  // numbered `partition` (1-4), or with 0 the first FAT12/FAT16 one. Null,
  // with `why` saying what was found, when it cannot be used.
  static std::unique_ptr<FatVolume> Open(std::unique_ptr<ImageStore> store, unsigned partition,
                                         std::string& why);
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  bool Writable() const { return store_->Writable(); }
  // Whether the FAT copies differed when the volume was opened: the first is
  // used, and written over the others before the first change.
  bool CopiesDiffered() const { return copiesDiffered_; }
  unsigned FatBits() const { return fatBits_; }
  std::uint32_t ClusterBytes() const { return clusterBytes_; }
  std::uint32_t FreeClusters() const { return freeClusters_; }

  // --- Directories -----------------------------------------------------------
  // The entry of `directory` whose short or long name equals `name`,
  // ignoring the case of A-Z; 2 when there is none, 31 when the directory is
  // damaged. "." and ".." are never found here.
  ResultCode Lookup(std::uint32_t directory, std::string_view name, FatEntry& entry);
  // Every file and directory entry of `directory` but "." and "..".
  ResultCode List(std::uint32_t directory, std::vector<FatEntry>& entries);
  // The directory that holds `directory`; the root holds itself.
  ResultCode Parent(std::uint32_t directory, std::uint32_t& parent);

  // --- File content ------------------------------------------------------------
  // Follows a chain from its first cluster; 31 for a chain that leaves the
  // volume, loops, or is too short for `size`.
  ResultCode LoadChain(std::uint32_t firstCluster, std::uint32_t size, Chain& chain);
  // Reads from byte `offset` of a file of `size` bytes; `count` tells how many.
  ResultCode ReadData(const Chain& chain, std::uint32_t size, std::uint64_t offset,
                      std::span<std::uint8_t> bytes, std::size_t& count);
  // Writes at `offset` (at most the chain's capacity), taking clusters as
  // needed; 112, with nothing taken, when the volume has too few.
  ResultCode WriteData(Chain& chain, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Gives back every cluster of a chain that no entry points to.
  void Release(Chain& chain);

  // --- Changes of entries --------------------------------------------------------
  // Gives `chain` (written, no entry pointing to it) a name in `directory`:
  // as a new entry named `name`, or, with `replaced`, in place of that entry
  // (its short name stays, its long name goes, its clusters are freed last).
  ResultCode Commit(std::uint32_t directory, const ShortName& name, Chain& chain,
                    std::uint32_t size, const EntryFields& fields, const FatEntry* replaced,
                    Durability durability, FatEntry& out);
  // Writes attribute, stamps, size and first cluster of `entry`, after the
  // chain it points to (`entry.firstCluster`) is in the FAT.
  ResultCode Update(const FatEntry& entry);
  // Cuts a file to `size` bytes: the entry first, then the clusters beyond.
  ResultCode Truncate(FatEntry& entry, Chain& chain, std::uint32_t size);
  // Removes an entry with its long-name parts, then frees its clusters.
  ResultCode Remove(const FatEntry& entry);
  // Moves an entry to `name` in `directory` (5 when a directory would move
  // into itself); the old entry goes first, so a crash loses at worst the
  // clusters of what moved, never links them twice.
  ResultCode Rename(const FatEntry& entry, std::uint32_t directory, const ShortName& name,
                    FatEntry& out);
  // A new directory with its "." and ".." entries.
  ResultCode MakeDirectory(std::uint32_t directory, const ShortName& name,
                           const EntryFields& fields, FatEntry& out);

  // Writes every cached change; with kSynced also waits for the disk. Each
  // step of a change is written in order either way (a killed process); a
  // synced one reaches the disk before the next (a power cut).
  ResultCode Flush(Durability durability);

 private:
  struct Directory;
  struct Layout {
    std::uint64_t offset = 0;  // of the volume in the image
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t totalSectors = 0;
    std::uint8_t media = 0;
    std::uint32_t rootStart = 0;  // sectors
    std::uint32_t dataStart = 0;
    std::uint32_t clusterCount = 0;
  };

  FatVolume(std::unique_ptr<ImageStore> store, const Layout& layout);
  ResultCode LoadFat(std::string& why);
  // Walks every directory and chain once; `why` says what damage it found.
  ResultCode CheckStructure(std::string& why);

  // The file allocation table (copy 1 in memory; written to every copy).
  std::uint32_t Next(std::uint32_t cluster) const;
  void SetNext(std::uint32_t cluster, std::uint32_t value);
  bool IsEndOfChain(std::uint32_t value) const;
  std::uint32_t EndOfChain() const { return fatBits_ == 12 ? 0xFFF : 0xFFFF; }
  bool IsDataCluster(std::uint32_t cluster) const {
    return cluster >= 2 && cluster < layout_.clusterCount + 2;
  }
  // Takes `count` free clusters, linked after the chain's last.
  ResultCode Allocate(Chain& chain, std::size_t count);
  void FreeFrom(std::uint32_t firstCluster);

  std::uint64_t ClusterSector(std::uint32_t cluster) const {
    return layout_.dataStart + static_cast<std::uint64_t>(cluster - 2) * layout_.sectorsPerCluster;
  }
  std::uint64_t ByteOf(std::uint64_t sector) const {
    return layout_.offset + sector * layout_.bytesPerSector;
  }

  // Cached sectors (directories).
  ResultCode CachedSector(std::uint64_t sector, bool fresh, std::uint8_t*& bytes);
  void MarkDirty(std::uint64_t sector) { dirtySectors_.insert(sector); }

  // Directories and their slots.
  ResultCode LoadDirectory(std::uint32_t directory, Directory*& table);
  ResultCode Slot(Directory& table, std::uint32_t slot, std::uint8_t*& raw);
  ResultCode EntryAt(Directory& table, std::uint32_t directory, std::uint32_t slot,
                     FatEntry& entry);
  // A free slot, growing a subdirectory by a cluster when it has none (its
  // zeroes reach the disk before the link when `durability` says so).
  ResultCode ReserveSlot(std::uint32_t directory, Directory& table, Durability durability,
                         std::uint32_t& slot);
  void Index(Directory& table, const FatEntry& entry);
  void Unindex(Directory& table, const FatEntry& entry);
  ResultCode MarkDeleted(Directory& table, const FatEntry& entry);
  ResultCode WriteEntry(Directory& table, std::uint32_t slot, const FatEntry& entry);
  ResultCode CheckWritable() const;

  std::unique_ptr<ImageStore> store_;
  Layout layout_;
  unsigned fatBits_ = 16;
  std::uint32_t clusterBytes_ = 0;
  std::vector<std::uint8_t> fat_;
  std::set<std::uint32_t> dirtyFatSectors_;
  std::uint32_t freeClusters_ = 0;
  std::uint32_t nextFree_ = 2;
  bool copiesDiffered_ = false;
  bool mendCopies_ = false;  // the first copy is still to be written over the others
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
  std::set<std::uint64_t> dirtySectors_;
  std::map<std::uint32_t, std::unique_ptr<Directory>> directories_;
};

}  // namespace qinstall::drives
