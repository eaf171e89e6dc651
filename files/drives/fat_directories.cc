// A volume's directories: their sectors, entries and names, and every
// change of an entry, each written in the order that keeps the volume
// consistent.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "base/short_name.h"
#include "files/drives/fat_format.h"
#include "files/drives/fat_volume.h"

namespace qinstall::drives {

std::string DisplayName(const ShortName& stored, std::uint8_t flags) {
  std::string_view base(stored.data(), 8), extension(stored.data() + 8, 3);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  while (!extension.empty() && extension.back() == ' ') extension.remove_suffix(1);
  auto lowered = [](std::string_view part, bool lower) {
    std::string out(part);
    if (lower) {
      for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  };
  std::string name = lowered(base, flags & kLowerBase);
  if (!extension.empty()) name += "." + lowered(extension, flags & kLowerExtension);
  return name;
}

std::uint8_t LongNameChecksum(const std::uint8_t* shortName) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + shortName[i]);
  }
  return sum;
}

ResultCode MakeShortName(std::string_view name, ShortName& out) {
  out.fill(' ');
  if (name.empty() || name == "." || name == ".." || !AllAdmitted(name, IsFatNameCharacter)) {
    return ResultCode::kInvalidName;
  }
  const std::optional<ShortNameForm> form = SplitShortName(name);
  if (!form) return ResultCode::kNameTooLong;
  const std::string stem = UpperCased(form->stem), extension = UpperCased(form->extension);
  std::copy(stem.begin(), stem.end(), out.begin());
  std::copy(extension.begin(), extension.end(), out.begin() + 8);
  return ResultCode::kOk;
}

std::string FatEntry::Name() const { return DisplayName(shortName, caseFlags); }

// --- Sectors and directories ------------------------------------------------------

ResultCode FatVolume::CachedSector(std::uint64_t sector, bool fresh, std::uint8_t*& bytes) {
  auto [it, added] = sectors_.try_emplace(sector);
  if (added) {
    it->second.assign(layout_.bytesPerSector, 0);
    if (!fresh) {
      if (const ResultCode code = store_->ReadAt(ByteOf(sector), it->second);
          code != ResultCode::kOk) {
        sectors_.erase(it);
        return code;
      }
    }
  } else if (fresh) {
    std::fill(it->second.begin(), it->second.end(), 0);
  }
  bytes = it->second.data();
  return ResultCode::kOk;
}

ResultCode FatVolume::Slot(Directory& table, std::uint32_t slot, std::uint8_t*& raw) {
  const std::uint32_t perSector = layout_.bytesPerSector / kEntryBytes;
  std::uint8_t* sector = nullptr;
  if (const ResultCode code = CachedSector(table.sectors[slot / perSector], false, sector);
      code != ResultCode::kOk) {
    return code;
  }
  raw = sector + (slot % perSector) * kEntryBytes;
  return ResultCode::kOk;
}

ResultCode FatVolume::EntryAt(Directory& table, std::uint32_t directory, std::uint32_t slot,
                              FatEntry& entry) {
  std::uint8_t* raw = nullptr;
  if (const ResultCode code = Slot(table, slot, raw); code != ResultCode::kOk) return code;
  entry = FatEntry{};
  entry.directory = directory;
  entry.slot = entry.firstSlot = slot;
  std::memcpy(entry.shortName.data(), raw, 11);
  if (static_cast<std::uint8_t>(entry.shortName[0]) == 0x05) {
    entry.shortName[0] = static_cast<char>(kDeleted);
  }
  entry.caseFlags = raw[12] & (kLowerBase | kLowerExtension);
  entry.attribute = raw[11];
  entry.time = Le16(raw + 22);
  entry.date = Le16(raw + 24);
  entry.firstCluster = Le16(raw + 26);
  entry.size = Le32(raw + 28);

  // Long-name parts stand right before their short entry, last part first,
  // each with the checksum of the short name.
  const std::uint8_t checksum = LongNameChecksum(raw);
  std::u32string text;
  bool complete = false;
  for (std::uint32_t part = 1; part <= 20 && part <= slot; ++part) {
    std::uint8_t* piece = nullptr;
    if (Slot(table, slot - part, piece) != ResultCode::kOk) break;
    if (piece[11] != kLongNamePart || piece[0] == kDeleted || piece[13] != checksum ||
        (piece[0] & 0x1F) != part) {
      break;
    }
    static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (const int at : kOffsets) text.push_back(Le16(piece + at));
    if (piece[0] & kLastLongPart) {
      complete = true;
      entry.firstSlot = slot - part;
      break;
    }
  }
  if (complete) {
    std::string name;
    for (const char32_t c : text) {
      if (c == 0) break;
      const std::optional<std::uint8_t> byte = UnicodeToCp437(c);
      if (!byte || *byte < 0x20) {
        name.clear();
        break;
      }
      name += static_cast<char>(*byte);
    }
    entry.longName = name;
  }
  return ResultCode::kOk;
}

void FatVolume::Index(Directory& table, const FatEntry& entry) {
  table.names.emplace(UpperCased(DisplayName(entry.shortName, 0)), entry.slot);
  if (!entry.longName.empty()) table.names.emplace(UpperCased(entry.longName), entry.slot);
}

void FatVolume::Unindex(Directory& table, const FatEntry& entry) {
  for (const std::string& key :
       {UpperCased(DisplayName(entry.shortName, 0)), UpperCased(entry.longName)}) {
    const auto it = table.names.find(key);
    if (it != table.names.end() && it->second == entry.slot) table.names.erase(it);
  }
}

ResultCode FatVolume::LoadDirectory(std::uint32_t directory, Directory*& table) {
  if (const auto it = directories_.find(directory); it != directories_.end()) {
    table = it->second.get();
    return ResultCode::kOk;
  }
  auto loaded = std::make_unique<Directory>();
  const std::uint32_t perSector = layout_.bytesPerSector / kEntryBytes;
  if (directory == kRootDirectory) {
    for (std::uint32_t s = layout_.rootStart; s < layout_.dataStart; ++s) {
      loaded->sectors.push_back(s);
    }
    loaded->slots = layout_.rootEntries;
  } else {
    Chain chain;
    if (LoadChain(directory, 0, chain) != ResultCode::kOk || chain.clusters.empty()) {
      return ResultCode::kGeneralFailure;
    }
    loaded->clusters = chain.clusters;
    for (const std::uint32_t cluster : chain.clusters) {
      for (std::uint32_t s = 0; s < layout_.sectorsPerCluster; ++s) {
        loaded->sectors.push_back(ClusterSector(cluster) + s);
      }
    }
    loaded->slots = static_cast<std::uint32_t>(
        std::min<std::size_t>(loaded->sectors.size() * perSector, kMaxDirectorySlots));
  }
  loaded->end = loaded->slots;
  for (std::uint32_t slot = 0; slot < loaded->slots; ++slot) {
    std::uint8_t* raw = nullptr;
    if (const ResultCode code = Slot(*loaded, slot, raw); code != ResultCode::kOk) return code;
    if (raw[0] == 0) {
      loaded->end = slot;
      break;
    }
    if (raw[0] == kDeleted) {
      loaded->holes.insert(slot);
      continue;
    }
    if (raw[11] == kLongNamePart || (raw[11] & kVolumeLabel) || IsDotEntry(raw)) continue;
    FatEntry entry;
    if (const ResultCode code = EntryAt(*loaded, directory, slot, entry); code != ResultCode::kOk) {
      return code;
    }
    Index(*loaded, entry);
  }
  table = loaded.get();
  directories_[directory] = std::move(loaded);
  return ResultCode::kOk;
}

ResultCode FatVolume::Lookup(std::uint32_t directory, std::string_view name, FatEntry& entry) {
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(directory, table); code != ResultCode::kOk) return code;
  // "readme." and "README" are one name; a long name is looked up as given.
  ShortName stored;
  const std::string key = MakeShortName(name, stored) == ResultCode::kOk
                              ? UpperCased(DisplayName(stored, 0))
                              : UpperCased(name);
  const auto it = table->names.find(key);
  if (it == table->names.end()) return ResultCode::kFileNotFound;
  return EntryAt(*table, directory, it->second, entry);
}

ResultCode FatVolume::List(std::uint32_t directory, std::vector<FatEntry>& entries) {
  entries.clear();
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(directory, table); code != ResultCode::kOk) return code;
  for (std::uint32_t slot = 0; slot < table->end; ++slot) {
    std::uint8_t* raw = nullptr;
    if (const ResultCode code = Slot(*table, slot, raw); code != ResultCode::kOk) return code;
    if (raw[0] == kDeleted || raw[11] == kLongNamePart || (raw[11] & kVolumeLabel) ||
        IsDotEntry(raw)) {
      continue;
    }
    FatEntry entry;
    if (const ResultCode code = EntryAt(*table, directory, slot, entry); code != ResultCode::kOk) {
      return code;
    }
    entries.push_back(std::move(entry));
  }
  return ResultCode::kOk;
}

ResultCode FatVolume::Parent(std::uint32_t directory, std::uint32_t& parent) {
  parent = kRootDirectory;
  if (directory == kRootDirectory) return ResultCode::kOk;
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(directory, table); code != ResultCode::kOk) return code;
  std::uint8_t* raw = nullptr;
  if (table->slots < 2 || Slot(*table, 1, raw) != ResultCode::kOk ||
      std::memcmp(raw, "..         ", 11) != 0) {
    return ResultCode::kGeneralFailure;
  }
  parent = Le16(raw + 26);
  return ResultCode::kOk;
}

ResultCode FatVolume::CheckWritable() const {
  return store_->Writable() ? ResultCode::kOk : ResultCode::kAccessDenied;
}

ResultCode FatVolume::ReserveSlot(std::uint32_t directory, Directory& table, Durability durability,
                                  std::uint32_t& slot) {
  if (!table.holes.empty()) {
    slot = *table.holes.begin();
    return ResultCode::kOk;
  }
  if (table.end < table.slots) {
    slot = table.end;
    return ResultCode::kOk;
  }
  if (directory == kRootDirectory || table.slots >= kMaxDirectorySlots) {
    return ResultCode::kDiskFull;
  }
  // A subdirectory grows by one cluster, linked at its end only once it is
  // zeroed on the image (and on the disk, for a synced change) and marked in
  // the FAT: a run killed on the way leaves a lost cluster, never the old
  // bytes of a deleted file read as entries.
  Chain chain;
  if (const ResultCode code = Allocate(chain, 1); code != ResultCode::kOk) return code;
  const std::uint32_t added = chain.clusters.back();
  const std::vector<std::uint8_t> zeroes(clusterBytes_, 0);
  ResultCode code = store_->WriteAt(ByteOf(ClusterSector(added)), zeroes);
  if (code == ResultCode::kOk && durability == Durability::kSynced) code = store_->SyncData();
  if (code == ResultCode::kOk) code = Flush(durability);
  if (code != ResultCode::kOk) {
    Release(chain);
    return code;
  }
  for (std::uint32_t s = 0; s < layout_.sectorsPerCluster; ++s) {
    std::uint8_t* bytes = nullptr;
    if (const ResultCode cached = CachedSector(ClusterSector(added) + s, true, bytes);
        cached != ResultCode::kOk) {
      return cached;
    }
    table.sectors.push_back(ClusterSector(added) + s);
  }
  SetNext(table.clusters.back(), added);
  table.clusters.push_back(added);
  table.slots = static_cast<std::uint32_t>(std::min<std::size_t>(
      table.sectors.size() * (layout_.bytesPerSector / kEntryBytes), kMaxDirectorySlots));
  slot = table.end;
  return ResultCode::kOk;
}

// Writes a whole short entry into `slot` and takes the slot into use.
ResultCode FatVolume::WriteEntry(Directory& table, std::uint32_t slot, const FatEntry& entry) {
  const std::uint32_t perSector = layout_.bytesPerSector / kEntryBytes;
  if (slot >= table.end && slot + 1 < table.slots) {
    // The slot after the last one used must read as the end, before the
    // entry is there: what lies beyond an end mark may be any old bytes.
    std::uint8_t* next = nullptr;
    if (const ResultCode code = Slot(table, slot + 1, next); code != ResultCode::kOk) return code;
    if (next[0] != 0) {
      std::memset(next, 0, kEntryBytes);
      MarkDirty(table.sectors[(slot + 1) / perSector]);
      if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
    }
  }
  std::uint8_t* raw = nullptr;
  if (const ResultCode code = Slot(table, slot, raw); code != ResultCode::kOk) return code;
  std::memcpy(raw, entry.shortName.data(), 11);
  if (raw[0] == kDeleted) raw[0] = 0x05;
  raw[11] = entry.attribute;
  raw[12] = entry.caseFlags;
  raw[13] = 0;
  PutLe16(raw + 14, entry.time);
  PutLe16(raw + 16, entry.date);
  PutLe16(raw + 18, entry.date);
  PutLe16(raw + 20, 0);
  PutLe16(raw + 22, entry.time);
  PutLe16(raw + 24, entry.date);
  PutLe16(raw + 26, entry.firstCluster);
  PutLe32(raw + 28, entry.size);
  MarkDirty(table.sectors[slot / perSector]);
  table.holes.erase(slot);
  if (slot >= table.end) table.end = slot + 1;
  return ResultCode::kOk;
}

ResultCode FatVolume::MarkDeleted(Directory& table, const FatEntry& entry) {
  const std::uint32_t perSector = layout_.bytesPerSector / kEntryBytes;
  for (std::uint32_t slot = entry.firstSlot; slot <= entry.slot; ++slot) {
    std::uint8_t* raw = nullptr;
    if (const ResultCode code = Slot(table, slot, raw); code != ResultCode::kOk) return code;
    raw[0] = kDeleted;
    MarkDirty(table.sectors[slot / perSector]);
    table.holes.insert(slot);
  }
  return ResultCode::kOk;
}

// --- Changes of entries ------------------------------------------------------------

ResultCode FatVolume::Commit(std::uint32_t directory, const ShortName& name, Chain& chain,
                             std::uint32_t size, const EntryFields& fields,
                             const FatEntry* replaced, Durability durability, FatEntry& out) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(directory, table); code != ResultCode::kOk) return code;
  FatEntry entry;
  if (replaced) {
    entry = *replaced;
  } else {
    entry.directory = directory;
    entry.shortName = name;
    if (const ResultCode code = ReserveSlot(directory, *table, durability, entry.slot);
        code != ResultCode::kOk) {
      return code;
    }
    entry.firstSlot = entry.slot;
  }
  // The data and its chain first: until the entry below is written, they are
  // at worst lost clusters.
  if (const ResultCode code = Flush(durability); code != ResultCode::kOk) return code;

  const std::uint32_t oldClusters = replaced ? replaced->firstCluster : 0;
  if (replaced && replaced->firstSlot < replaced->slot) {
    FatEntry longParts = *replaced;
    longParts.slot = replaced->slot - 1;
    if (const ResultCode code = MarkDeleted(*table, longParts); code != ResultCode::kOk) {
      return code;
    }
    Unindex(*table, *replaced);
    entry.longName.clear();
    entry.firstSlot = entry.slot;
  }
  entry.attribute = fields.attribute;
  entry.time = fields.time;
  entry.date = fields.date;
  entry.size = size;
  entry.firstCluster = chain.clusters.empty() ? 0 : chain.clusters.front();
  if (const ResultCode code = WriteEntry(*table, entry.slot, entry); code != ResultCode::kOk) {
    return code;
  }
  Index(*table, entry);
  if (const ResultCode code = Flush(durability); code != ResultCode::kOk) return code;
  // Only now may the old clusters go; they reach the image with a later step.
  if (oldClusters != 0 && oldClusters != entry.firstCluster) FreeFrom(oldClusters);
  out = entry;
  return ResultCode::kOk;
}

ResultCode FatVolume::Update(const FatEntry& entry) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(entry.directory, table); code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
  std::uint8_t* raw = nullptr;
  if (const ResultCode code = Slot(*table, entry.slot, raw); code != ResultCode::kOk) return code;
  raw[11] = entry.attribute;
  PutLe16(raw + 22, entry.time);
  PutLe16(raw + 24, entry.date);
  PutLe16(raw + 26, entry.firstCluster);
  PutLe32(raw + 28, entry.size);
  MarkDirty(table->sectors[entry.slot / (layout_.bytesPerSector / kEntryBytes)]);
  return Flush(Durability::kCached);
}

ResultCode FatVolume::Truncate(FatEntry& entry, Chain& chain, std::uint32_t size) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  const std::size_t keep = (static_cast<std::uint64_t>(size) + clusterBytes_ - 1) / clusterBytes_;
  entry.size = std::min(entry.size, size);
  if (keep == 0) entry.firstCluster = 0;
  if (const ResultCode code = Update(entry); code != ResultCode::kOk) return code;
  if (keep < chain.clusters.size()) {
    const std::uint32_t cut = chain.clusters[keep];
    if (keep > 0) {
      // The new end reaches the image before the clusters after it are freed.
      SetNext(chain.clusters[keep - 1], EndOfChain());
      if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
    }
    FreeFrom(cut);
    chain.clusters.resize(keep);
  }
  return ResultCode::kOk;
}

ResultCode FatVolume::Remove(const FatEntry& entry) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  // A directory's clusters may sit in the cache; they never go this way.
  if (entry.IsDirectory()) return ResultCode::kAccessDenied;
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(entry.directory, table); code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = MarkDeleted(*table, entry); code != ResultCode::kOk) return code;
  Unindex(*table, entry);
  if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
  FreeFrom(entry.firstCluster);
  return ResultCode::kOk;
}

ResultCode FatVolume::Rename(const FatEntry& entry, std::uint32_t directory, const ShortName& name,
                             FatEntry& out) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  if (entry.IsDirectory() && directory != entry.directory) {
    // Not into itself or below it.
    std::uint32_t at = directory;
    for (std::uint32_t steps = 0; at != kRootDirectory && steps < layout_.clusterCount; ++steps) {
      if (at == entry.firstCluster) return ResultCode::kAccessDenied;
      if (const ResultCode code = Parent(at, at); code != ResultCode::kOk) return code;
    }
  }
  Directory* from = nullptr;
  Directory* to = nullptr;
  if (const ResultCode code = LoadDirectory(entry.directory, from); code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = LoadDirectory(directory, to); code != ResultCode::kOk) return code;
  FatEntry moved = entry;
  moved.directory = directory;
  moved.shortName = name;
  moved.caseFlags = 0;
  moved.longName.clear();
  if (directory == entry.directory) {
    // In place: the long-name parts go (they would no longer match) with the
    // old name in one step; they lie before the short entry, so are written
    // first.
    FatEntry longParts = entry;
    if (entry.firstSlot < entry.slot) {
      longParts.slot = entry.slot - 1;
      if (const ResultCode code = MarkDeleted(*from, longParts); code != ResultCode::kOk) {
        return code;
      }
    }
    Unindex(*from, entry);
    moved.firstSlot = moved.slot;
    std::uint8_t* raw = nullptr;
    if (const ResultCode code = Slot(*from, entry.slot, raw); code != ResultCode::kOk) return code;
    std::memcpy(raw, name.data(), 11);
    if (raw[0] == kDeleted) raw[0] = 0x05;
    raw[12] = 0;
    MarkDirty(from->sectors[entry.slot / (layout_.bytesPerSector / kEntryBytes)]);
    Index(*from, moved);
    out = moved;
    return Flush(Durability::kCached);
  }
  if (const ResultCode code = ReserveSlot(directory, *to, Durability::kCached, moved.slot);
      code != ResultCode::kOk) {
    return code;
  }
  moved.firstSlot = moved.slot;
  if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
  if (const ResultCode code = MarkDeleted(*from, entry); code != ResultCode::kOk) return code;
  Unindex(*from, entry);
  if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
  if (const ResultCode code = WriteEntry(*to, moved.slot, moved); code != ResultCode::kOk) {
    return code;
  }
  Index(*to, moved);
  if (moved.IsDirectory()) {
    // Its ".." now names the new parent.
    Directory* own = nullptr;
    std::uint8_t* raw = nullptr;
    if (LoadDirectory(moved.firstCluster, own) == ResultCode::kOk && own->slots >= 2 &&
        Slot(*own, 1, raw) == ResultCode::kOk && std::memcmp(raw, "..         ", 11) == 0) {
      PutLe16(raw + 26, directory);
      MarkDirty(own->sectors[1 / (layout_.bytesPerSector / kEntryBytes)]);
    }
  }
  out = moved;
  return Flush(Durability::kCached);
}

ResultCode FatVolume::MakeDirectory(std::uint32_t directory, const ShortName& name,
                                    const EntryFields& fields, FatEntry& out) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  Directory* table = nullptr;
  if (const ResultCode code = LoadDirectory(directory, table); code != ResultCode::kOk) return code;
  FatEntry entry;
  entry.directory = directory;
  entry.shortName = name;
  if (const ResultCode code = ReserveSlot(directory, *table, Durability::kCached, entry.slot);
      code != ResultCode::kOk) {
    return code;
  }
  entry.firstSlot = entry.slot;
  Chain chain;
  if (const ResultCode code = Allocate(chain, 1); code != ResultCode::kOk) return code;
  const std::uint32_t cluster = chain.clusters.front();
  for (std::uint32_t s = 0; s < layout_.sectorsPerCluster; ++s) {
    std::uint8_t* bytes = nullptr;
    if (const ResultCode code = CachedSector(ClusterSector(cluster) + s, true, bytes);
        code != ResultCode::kOk) {
      return code;
    }
    MarkDirty(ClusterSector(cluster) + s);
    if (s == 0) {
      for (int dots = 1; dots <= 2; ++dots) {
        std::uint8_t* raw = bytes + (dots - 1) * kEntryBytes;
        std::memset(raw, ' ', 11);
        std::memset(raw, '.', static_cast<std::size_t>(dots));
        raw[11] = 0x10;
        PutLe16(raw + 14, fields.time);
        PutLe16(raw + 16, fields.date);
        PutLe16(raw + 18, fields.date);
        PutLe16(raw + 22, fields.time);
        PutLe16(raw + 24, fields.date);
        PutLe16(raw + 26, dots == 1 ? cluster : directory);
      }
    }
  }
  if (const ResultCode code = Flush(Durability::kCached); code != ResultCode::kOk) return code;
  entry.attribute = static_cast<std::uint8_t>(fields.attribute | 0x10);
  entry.time = fields.time;
  entry.date = fields.date;
  entry.firstCluster = cluster;
  if (const ResultCode code = WriteEntry(*table, entry.slot, entry); code != ResultCode::kOk) {
    return code;
  }
  Index(*table, entry);
  out = entry;
  return Flush(Durability::kCached);
}

}  // namespace qinstall::drives
