/*
 * Keeps a FAT12/FAT16 volume's allocation table in memory and turns chains of clusters into reads
 * and writes of the image. Open finds the volume, works out where its areas lie and has LoadFat
 * fill the cached table that the other methods work on. LoadChain turns a first cluster into a
 * cluster list, which ReadData and WriteData map to byte positions. File content goes straight to
 * the store, while table and directory changes collect in dirty sets until Flush writes them. A
 * caller that changes clusters must therefore flush before the image shows the change.
 */
#include "files/drives/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "files/drives/fat_boot_sector.h"
#include "files/drives/fat_format.h"

namespace qinstall::drives {

FatVolume::FatVolume(std::unique_ptr<ImageStore> store, const Layout& layout)
    : store_(std::move(store)), layout_(layout) {
  // The cluster count alone decides the entry width: 4084 clusters make FAT12, 4085 make FAT16.
  fatBits_ = layout_.clusterCount < 4085 ? 12 : 16;
  clusterBytes_ = layout_.bytesPerSector * layout_.sectorsPerCluster;
}

FatVolume::~FatVolume() {
  // Only hands the cached changes to the store. The result is dropped here and nothing is synced,
  // so whoever needs either must call Flush before the volume goes.
  if (store_->Writable()) Flush(Durability::kCached);
}

// Partition 0 tries the whole image as one volume first, then the first FAT entry of the partition
// table; 1 to 4 name a table entry directly. Null comes back with `why` filled in.
std::unique_ptr<FatVolume> FatVolume::Open(std::unique_ptr<ImageStore> store, unsigned partition,
                                           std::string& why) {
  const std::uint64_t size = store->Size();
  std::array<std::uint8_t, kMbrSectorBytes> first{};
  if (size < kMbrSectorBytes || store->ReadAt(0, first) != ResultCode::kOk) {
    why = "a truncated image (" + std::to_string(size) + " bytes, not even a boot sector)";
    return nullptr;
  }
  Layout layout;
  std::uint32_t total = 0;
  // Fills `layout` and `total` in place, so a second try inside a partition replaces what the
  // first left there. `available` is the room the volume may claim: the whole image, or only the
  // partition.
  auto tryVolume = [&](std::uint64_t available, const std::uint8_t* sector) {
    return ReadBootSector(sector, available, layout.bytesPerSector, layout.sectorsPerCluster,
                          layout.reservedSectors, layout.fatCount, layout.rootEntries,
                          layout.sectorsPerFat, total, layout.media, layout.clusterCount);
  };
  std::array<Partition, 4> table;
  const bool partitioned = ReadPartitionTable(first.data(), table);
  BootSector boot;
  if (partition == 0) {
    // The boot sector is tried before the table is believed; a usable one wins even when the same
    // sector also reads as a partition table.
    boot = tryVolume(size, first.data());
    if (!boot.usable && partitioned) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (IsFatPartitionType(table[i].type)) {
          // Table slots count from 0, partitions from 1. Setting `partition` sends this case
          // through the same checks as one the caller named.
          partition = static_cast<unsigned>(i + 1);
          break;
        }
      }
      if (partition == 0) {
        why = "no FAT12 or FAT16 partition (";
        for (std::size_t i = 0; i < 4; ++i) {
          if (table[i].type == 0) continue;
          if (why.back() != '(') why += ", ";
          why += "partition " + std::to_string(i + 1) + " is of type " + Hex(table[i].type);
        }
        why += ")";
        return nullptr;
      }
    } else if (!boot.usable) {
      why = boot.what;
      return nullptr;
    }
  } else if (!partitioned) {
    why = "no partition table, so no partition " + std::to_string(partition);
    return nullptr;
  }
  if (partition != 0) {
    if (partition > 4 || table[partition - 1].type == 0) {
      why = "no partition " + std::to_string(partition) + " in the partition table";
      return nullptr;
    }
    const Partition& chosen = table[partition - 1];
    // Widened before multiplying, as a start of 8388608 sectors is already 4 GiB and would wrap to
    // 0 in 32 bits. A start of 63 gives byte 32256.
    layout.offset = static_cast<std::uint64_t>(chosen.start) * kMbrSectorBytes;
    const std::uint64_t length = static_cast<std::uint64_t>(chosen.sectors) * kMbrSectorBytes;
    if (layout.offset + length > size) {
      why = "a truncated image (partition " + std::to_string(partition) + " ends at byte " +
            std::to_string(layout.offset + length) + ", the image holds " + std::to_string(size) +
            ")";
      return nullptr;
    }
    std::array<std::uint8_t, kMbrSectorBytes> sector{};
    if (length < kMbrSectorBytes || store->ReadAt(layout.offset, sector) != ResultCode::kOk) {
      why = "an empty partition " + std::to_string(partition);
      return nullptr;
    }
    boot = tryVolume(length, sector.data());
    if (!boot.usable) {
      why = "partition " + std::to_string(partition) + " (type " + Hex(chosen.type) + ") holds " +
            boot.what;
      return nullptr;
    }
  }
  layout.totalSectors = total;
  // Root directory size in whole sectors, rounded up. With 512-byte sectors, 1 reserved sector, 2
  // FATs of 9 sectors and 224 root entries, the root takes 14 sectors, starts at sector 19, and
  // data starts at 33.
  const std::uint32_t rootSectors =
      (layout.rootEntries * static_cast<std::uint32_t>(kEntryBytes) + layout.bytesPerSector - 1) /
      layout.bytesPerSector;
  layout.rootStart = layout.reservedSectors + layout.fatCount * layout.sectorsPerFat;
  layout.dataStart = layout.rootStart + rootSectors;
  // The constructor derives the FAT width and cluster size from the layout, so the layout must be
  // complete here. `store` is empty afterwards.
  std::unique_ptr<FatVolume> volume(new FatVolume(std::move(store), layout));
  if (volume->LoadFat(why) != ResultCode::kOk) return nullptr;
  // A reader follows each chain as it reads it, and LoadChain refuses one
  // that loops, leaves the volume or is too short; shared clusters only
  // harm a writer.
  if (volume->Writable() && volume->CheckStructure(why) != ResultCode::kOk) return nullptr;
  return volume;
}

// Reads the first FAT copy into `fat_`, compares the others with it and counts the free clusters.
// A difference is noted, not refused.
ResultCode FatVolume::LoadFat(std::string& why) {
  const std::size_t fatBytes =
      static_cast<std::size_t>(layout_.sectorsPerFat) * layout_.bytesPerSector;
  fat_.resize(fatBytes);
  if (store_->ReadAt(ByteOf(layout_.reservedSectors), fat_) != ResultCode::kOk) {
    why = "an unreadable FAT";
    return ResultCode::kGeneralFailure;
  }
  if (fat_[0] != layout_.media) {
    why =
        "a damaged FAT (its first entry does not carry the media byte " + Hex(layout_.media) + ")";
    return ResultCode::kGeneralFailure;
  }
  // Only the entries that stand for clusters must agree. Copies that differ
  // are what a run killed between writing them leaves: the first, written
  // first, is the one to trust.
  const std::size_t used =
      fatBits_ == 12 ? ((layout_.clusterCount + 2) * 3 + 1) / 2 : (layout_.clusterCount + 2) * 2;
  // The compared length includes the two entries before cluster 2 and rounds half a byte up: 3
  // FAT12 clusters make 5 entries, 7.5 bytes, compared as 8.
  std::vector<std::uint8_t> copy(fatBytes);
  for (std::uint32_t i = 1; i < layout_.fatCount; ++i) {
    if (store_->ReadAt(ByteOf(layout_.reservedSectors + i * layout_.sectorsPerFat), copy) !=
        ResultCode::kOk) {
      why = "an unreadable FAT";
      return ResultCode::kGeneralFailure;
    }
    if (!std::equal(fat_.begin(), fat_.begin() + static_cast<std::ptrdiff_t>(used), copy.begin())) {
      copiesDiffered_ = true;
    }
  }
  // Only a mark: Flush returns early while nothing is dirty, so this flag alone writes nothing to
  // the image.
  mendCopies_ = copiesDiffered_ && store_->Writable();
  freeClusters_ = 0;
  for (std::uint32_t cluster = 2; cluster < layout_.clusterCount + 2; ++cluster) {
    if (Next(cluster) == 0) ++freeClusters_;
  }
  return ResultCode::kOk;
}

// --- The file allocation table ----------------------------------------------------

std::uint32_t FatVolume::Next(std::uint32_t cluster) const {
  // A FAT12 entry is 12 bits, so two share three bytes. Cluster 4 is the low 12 bits of the word
  // at byte 6, cluster 5 the high 12 bits of the word at byte 7.
  if (fatBits_ == 16) return Le16(&fat_[cluster * 2]);
  const std::uint32_t value = Le16(&fat_[cluster + cluster / 2]);
  return (cluster & 1) ? value >> 4 : value & 0xFFF;
}

// Changes the cached table only. For FAT12 the neighbour's four bits in the shared word must be
// kept.
void FatVolume::SetNext(std::uint32_t cluster, std::uint32_t value) {
  std::size_t offset = 0;
  if (fatBits_ == 16) {
    offset = cluster * 2;
    PutLe16(&fat_[offset], value);
  } else {
    offset = cluster + cluster / 2;
    std::uint32_t word = Le16(&fat_[offset]);
    word = (cluster & 1) ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0xFFF);
    PutLe16(&fat_[offset], word);
  }
  // An entry can straddle two sectors: with 512-byte sectors, FAT12 cluster 341 starts at byte
  // 511, so sectors 0 and 1 both become dirty.
  dirtyFatSectors_.insert(static_cast<std::uint32_t>(offset / layout_.bytesPerSector));
  dirtyFatSectors_.insert(static_cast<std::uint32_t>((offset + 1) / layout_.bytesPerSector));
}

// A range, not one value: a chain closed with anything from 0xFF8 (0xFFF8 for FAT16) up is
// accepted.
bool FatVolume::IsEndOfChain(std::uint32_t value) const {
  return value >= (fatBits_ == 12 ? 0xFF8u : 0xFFF8u);
}

// Appends `count` clusters to the chain. An unnamed or empty chain grows in the cached table
// alone; a named one with clusters needs a flush in between.
ResultCode FatVolume::Allocate(Chain& chain, std::size_t count) {
  // Checked before anything is taken, so a request that is too large leaves chain and table
  // untouched.
  if (count > freeClusters_) return ResultCode::kDiskFull;
  if (chain.named && !chain.clusters.empty()) {
    // The new clusters' own links reach the image first: the chain's last
    // cluster never points to one the FAT still calls free.
    Chain more;
    if (const ResultCode code = Allocate(more, count); code != ResultCode::kOk) return code;
    if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) {
      Release(more);
      return code;
    }
    SetNext(chain.clusters.back(), more.clusters.front());
    chain.clusters.insert(chain.clusters.end(), more.clusters.begin(), more.clusters.end());
    return ResultCode::kOk;
  }
  const std::uint32_t limit = layout_.clusterCount + 2;
  for (std::size_t taken = 0; taken < count; ++taken) {
    std::uint32_t cluster = nextFree_;
    for (std::uint32_t tried = 0; tried < layout_.clusterCount; ++tried) {
      // The search starts at the hint and wraps to cluster 2, looking at each cluster at most
      // once.
      if (cluster < 2 || cluster >= limit) cluster = 2;
      if (Next(cluster) == 0) break;
      ++cluster;
    }
    if (cluster < 2 || cluster >= limit || Next(cluster) != 0) return ResultCode::kDiskFull;
    // Marked as the end at once, so the next search does not find it free and the chain is closed
    // after every step.
    SetNext(cluster, EndOfChain());
    if (!chain.clusters.empty()) SetNext(chain.clusters.back(), cluster);
    chain.clusters.push_back(cluster);
    --freeClusters_;
    nextFree_ = cluster + 1;
  }
  return ResultCode::kOk;
}

// Frees from `cluster` to the end of its chain in the cached table and pulls the search hint back
// to the lowest cluster freed.
void FatVolume::FreeFrom(std::uint32_t cluster) {
  // Bounded, so that a looping chain of a damaged FAT ends.
  for (std::uint32_t steps = 0; IsDataCluster(cluster) && steps < layout_.clusterCount; ++steps) {
    const std::uint32_t next = Next(cluster);
    // A cluster that is already free ends the walk; otherwise it would be counted as free twice.
    if (next == 0) break;
    SetNext(cluster, 0);
    ++freeClusters_;
    if (cluster < nextFree_) nextFree_ = cluster;
    cluster = next;
  }
}

// A first cluster of 0 is an empty chain, valid only for size 0. On failure the list is left
// empty.
ResultCode FatVolume::LoadChain(std::uint32_t firstCluster, std::uint32_t size, Chain& chain) {
  chain.clusters.clear();
  std::uint32_t cluster = firstCluster;
  if (cluster != 0) {
    for (;;) {
      // No sound chain is longer than the volume has clusters, so this length limit is what
      // catches a loop.
      if (!IsDataCluster(cluster) || chain.clusters.size() >= layout_.clusterCount) {
        chain.clusters.clear();
        return ResultCode::kGeneralFailure;
      }
      chain.clusters.push_back(cluster);
      const std::uint32_t next = Next(cluster);
      if (IsEndOfChain(next)) break;
      cluster = next;
    }
  }
  const std::uint64_t needed =
      (static_cast<std::uint64_t>(size) + clusterBytes_ - 1) / clusterBytes_;
  // 5000 bytes in 2048-byte clusters need 3. A longer chain is accepted and its spare clusters
  // count as capacity in WriteData.
  if (chain.clusters.size() < needed) {
    chain.clusters.clear();
    return ResultCode::kGeneralFailure;
  }
  // Tells Allocate that the chain may be reachable from the image, so that it flushes new links
  // before joining them on.
  chain.named = true;
  return ResultCode::kOk;
}

void FatVolume::Release(Chain& chain) {
  if (!chain.clusters.empty()) FreeFrom(chain.clusters.front());
  chain.clusters.clear();
}

// --- File content ------------------------------------------------------------------

ResultCode FatVolume::ReadData(const Chain& chain, std::uint32_t size, std::uint64_t offset,
                               std::span<std::uint8_t> bytes, std::size_t& count) {
  count = 0;
  // Reading at or past the end succeeds with a count of 0; a read across the end is cut short.
  if (offset >= size) return ResultCode::kOk;
  std::uint64_t left = std::min<std::uint64_t>(bytes.size(), size - offset);
  while (left > 0) {
    std::size_t index = static_cast<std::size_t>(offset / clusterBytes_);
    const std::uint32_t within = static_cast<std::uint32_t>(offset % clusterBytes_);
    if (index >= chain.clusters.size()) return ResultCode::kGeneralFailure;
    // Neighbouring clusters are read in one go.
    std::size_t run = 1;
    // With 512-byte clusters 5, 6, 9 and 1000 bytes wanted from offset 100, the first read takes
    // 924 bytes from 5 and 6, the second 76 from 9.
    while (index + run < chain.clusters.size() &&
           chain.clusters[index + run] == chain.clusters[index] + run &&
           static_cast<std::uint64_t>(run) * clusterBytes_ - within < left) {
      ++run;
    }
    const std::uint64_t piece =
        std::min<std::uint64_t>(left, static_cast<std::uint64_t>(run) * clusterBytes_ - within);
    const std::uint64_t at = ByteOf(ClusterSector(chain.clusters[index])) + within;
    if (const ResultCode code =
            store_->ReadAt(at, bytes.subspan(count, static_cast<std::size_t>(piece)));
        code != ResultCode::kOk) {
      return code;
    }
    count += static_cast<std::size_t>(piece);
    offset += piece;
    left -= piece;
    index += run;
  }
  return ResultCode::kOk;
}

// Writes content directly to the store and grows the chain first if needed. New links stay in the
// cached table until a flush.
ResultCode FatVolume::WriteData(Chain& chain, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  const std::uint64_t capacity = static_cast<std::uint64_t>(chain.clusters.size()) * clusterBytes_;
  // Writing may start at the end of the chain's capacity but not beyond it, which would leave a
  // gap of unwritten clusters.
  if (offset > capacity) return ResultCode::kGeneralFailure;
  const std::uint64_t end = offset + bytes.size();
  // FAT keeps a file's size in 32 bits, so no write may end past 4294967295.
  if (end > 0xFFFFFFFFu) return ResultCode::kDiskFull;
  if (end > capacity) {
    // With 2048-byte clusters and a capacity of 2048, a write ending at 5000 needs 2 more
    // clusters.
    const std::uint64_t more = (end - capacity + clusterBytes_ - 1) / clusterBytes_;
    if (const ResultCode code = Allocate(chain, static_cast<std::size_t>(more));
        code != ResultCode::kOk) {
      return code;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t index = static_cast<std::size_t>(offset / clusterBytes_);
    const std::uint32_t within = static_cast<std::uint32_t>(offset % clusterBytes_);
    const std::size_t left = bytes.size() - done;
    std::size_t run = 1;
    while (index + run < chain.clusters.size() &&
           chain.clusters[index + run] == chain.clusters[index] + run &&
           run * clusterBytes_ - within < left) {
      ++run;
    }
    const std::size_t piece = std::min<std::size_t>(left, run * clusterBytes_ - within);
    const std::uint64_t at = ByteOf(ClusterSector(chain.clusters[index])) + within;
    if (const ResultCode code = store_->WriteAt(at, bytes.subspan(done, piece));
        code != ResultCode::kOk) {
      return code;
    }
    done += piece;
    offset += piece;
  }
  return ResultCode::kOk;
}

// --- Writing the cache out -----------------------------------------------------------

ResultCode FatVolume::Flush(Durability durability) {
  if (dirtyFatSectors_.empty() && dirtySectors_.empty()) {
    // A sync is still due with nothing cached, because WriteData's content went to the store
    // without marking anything dirty.
    return durability == Durability::kSynced ? store_->SyncData() : ResultCode::kOk;
  }
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  const std::uint32_t bps = layout_.bytesPerSector;
  if (mendCopies_) {
    // The first change writes the first copy whole over the others.
    for (std::uint32_t sector = 0; sector < layout_.sectorsPerFat; ++sector) {
      dirtyFatSectors_.insert(sector);
    }
    // May be cleared before the writes: the dirty set now holds every sector and keeps them if a
    // write fails.
    mendCopies_ = false;
  }
  // Every copy of the FAT, first to last, then the directories; runs of
  // neighbouring sectors in one write each.
  for (std::uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    // These sector numbers count from the start of a FAT copy, so one set serves all copies. The
    // directory sectors below count from the start of the volume.
    for (auto it = dirtyFatSectors_.begin(); it != dirtyFatSectors_.end();) {
      const std::uint32_t first = *it;
      std::uint32_t last = first;
      for (++it; it != dirtyFatSectors_.end() && *it == last + 1; ++it) last = *it;
      // Keeps the write inside this copy; the sector after it belongs to the next copy or the root
      // directory.
      if (last >= layout_.sectorsPerFat) last = layout_.sectorsPerFat - 1;
      if (first > last) continue;
      const std::uint64_t sector = layout_.reservedSectors + copy * layout_.sectorsPerFat + first;
      const std::span<const std::uint8_t> bytes(&fat_[first * bps], (last - first + 1) * bps);
      if (const ResultCode code = store_->WriteAt(ByteOf(sector), bytes); code != ResultCode::kOk) {
        return code;
      }
    }
  }
  // Emptied only once all copies are written, so a flush that failed midway repeats the whole set
  // next time.
  dirtyFatSectors_.clear();
  std::vector<std::uint8_t> run;
  // Directories follow the FAT so that an entry reaching the image finds its chain already there.
  for (auto it = dirtySectors_.begin(); it != dirtySectors_.end();) {
    const std::uint64_t first = *it;
    std::uint64_t last = first;
    run.assign(sectors_[first].begin(), sectors_[first].end());
    for (++it; it != dirtySectors_.end() && *it == last + 1; ++it) {
      last = *it;
      run.insert(run.end(), sectors_[last].begin(), sectors_[last].end());
    }
    if (const ResultCode code = store_->WriteAt(ByteOf(first), run); code != ResultCode::kOk) {
      return code;
    }
  }
  dirtySectors_.clear();
  // The sync comes last, so that it covers both the FAT and the directories.
  return durability == Durability::kSynced ? store_->SyncData() : ResultCode::kOk;
}

}  // namespace qinstall::drives
