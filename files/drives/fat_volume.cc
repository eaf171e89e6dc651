#include "files/drives/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/cp437.h"

namespace qinstall::drives {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint32_t kMbrSectorBytes = 512;
constexpr std::uint32_t kMaxDirectorySlots = 65536;
constexpr std::uint8_t kDeleted = 0xE5;
constexpr std::uint8_t kLastLongPart = 0x40;
constexpr std::uint8_t kLowerBase = 0x08;
constexpr std::uint8_t kLowerExtension = 0x10;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutLe16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t value) {
  PutLe16(p, value);
  PutLe16(p + 2, value >> 16);
}

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

std::string Hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(value >> 4) & 0xF] + kDigits[value & 0xF];
}

bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// "NAME.EXT" from the stored 11 characters, lower-cased where `flags` say.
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

bool IsDotEntry(const std::uint8_t* raw) {
  return std::memcmp(raw, ".          ", 11) == 0 || std::memcmp(raw, "..         ", 11) == 0;
}

// What a boot sector says about the volume behind it.
struct BootSector {
  bool usable = false;
  std::string what;  // when not usable: what was found
};

BootSector ReadBootSector(const std::uint8_t* s, std::uint64_t offset, std::uint64_t available,
                          std::uint32_t& bytesPerSector, std::uint32_t& sectorsPerCluster,
                          std::uint32_t& reserved, std::uint32_t& fats, std::uint32_t& rootEntries,
                          std::uint32_t& sectorsPerFat, std::uint32_t& total, std::uint8_t& media,
                          std::uint32_t& clusters) {
  (void)offset;
  if (std::all_of(s, s + kMbrSectorBytes, [](std::uint8_t b) { return b == 0; })) {
    return {false, "a zeroed boot sector"};
  }
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return {false, "an exFAT volume"};
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return {false, "an NTFS volume"};
  if (std::memcmp(s + 54, "HPFS    ", 8) == 0) return {false, "an HPFS volume"};
  bytesPerSector = Le16(s + 11);
  sectorsPerCluster = s[13];
  reserved = Le16(s + 14);
  fats = s[16];
  rootEntries = Le16(s + 17);
  total = Le16(s + 19) ? Le16(s + 19) : Le32(s + 32);
  media = s[21];
  sectorsPerFat = Le16(s + 22);
  if (rootEntries == 0 && sectorsPerFat == 0 && Le32(s + 36) != 0) {
    return {false, "a FAT32 volume"};
  }
  const bool sane = (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 ||
                     bytesPerSector == 4096) &&
                    IsPowerOfTwo(sectorsPerCluster) && reserved >= 1 && fats >= 1 && fats <= 2 &&
                    rootEntries > 0 && sectorsPerFat > 0 && total > 0 &&
                    (media == 0xF0 || media >= 0xF8);
  if (!sane) return {false, "no FAT boot sector (or a damaged one)"};
  const std::uint64_t rootSectors =
      (static_cast<std::uint64_t>(rootEntries) * kEntryBytes + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataStart =
      reserved + static_cast<std::uint64_t>(fats) * sectorsPerFat + rootSectors;
  if (dataStart >= total) return {false, "a damaged boot sector (no room for data)"};
  clusters = static_cast<std::uint32_t>((total - dataStart) / sectorsPerCluster);
  if (clusters >= 65525) return {false, "a FAT32 volume"};
  if (clusters == 0) return {false, "a damaged boot sector (no clusters)"};
  const std::uint64_t fatBytesNeeded = clusters < 4085
                                           ? ((clusters + 2) * 3 + 1) / 2
                                           : (static_cast<std::uint64_t>(clusters) + 2) * 2;
  if (static_cast<std::uint64_t>(sectorsPerFat) * bytesPerSector < fatBytesNeeded) {
    return {false, "a damaged boot sector (the FAT is too small for its clusters)"};
  }
  const std::uint64_t needed = static_cast<std::uint64_t>(total) * bytesPerSector;
  if (needed > available) {
    return {false, "a truncated image (the volume needs " + std::to_string(needed) +
                       " bytes, the image holds " + std::to_string(available) + ")"};
  }
  return {true, ""};
}

struct Partition {
  std::uint8_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t sectors = 0;
};

bool ReadPartitionTable(const std::uint8_t* s, std::array<Partition, 4>& table) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  bool any = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* p = s + 446 + 16 * i;
    if (p[0] != 0x00 && p[0] != 0x80) return false;
    table[i] = {p[4], Le32(p + 8), Le32(p + 12)};
    any = any || table[i].type != 0;
  }
  return any;
}

bool IsFatPartitionType(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

}  // namespace

ResultCode MakeShortName(std::string_view name, ShortName& out) {
  out.fill(' ');
  if (name.empty() || name == "." || name == "..") return ResultCode::kInvalidName;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\"*+,/:;<=>?[\\]| ").find(c) != std::string_view::npos) {
      return ResultCode::kInvalidName;
    }
  }
  const std::size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3 ||
      extension.find('.') != std::string_view::npos) {
    return ResultCode::kNameTooLong;
  }
  const std::string upper = Folded(base), upperExtension = Folded(extension);
  std::copy(upper.begin(), upper.end(), out.begin());
  std::copy(upperExtension.begin(), upperExtension.end(), out.begin() + 8);
  return ResultCode::kOk;
}

std::string FatEntry::Name() const { return DisplayName(shortName, caseFlags); }

// One directory as this run knows it: where its slots lie, which are free,
// and its names for lookups (folded short and long names).
struct FatVolume::Directory {
  std::vector<std::uint32_t> clusters;  // empty for the root
  std::vector<std::uint64_t> sectors;
  std::uint32_t slots = 0;
  std::uint32_t end = 0;          // slots from here on have never been used
  std::set<std::uint32_t> holes;  // deleted slots before `end`
  std::unordered_map<std::string, std::uint32_t> names;
};

FatVolume::FatVolume(std::unique_ptr<ImageStore> store, const Layout& layout)
    : store_(std::move(store)), layout_(layout) {
  fatBits_ = layout_.clusterCount < 4085 ? 12 : 16;
  clusterBytes_ = layout_.bytesPerSector * layout_.sectorsPerCluster;
}

FatVolume::~FatVolume() {
  if (store_->Writable()) Flush(Durability::kCached);
}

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
  auto tryVolume = [&](std::uint64_t offset, std::uint64_t available, const std::uint8_t* sector) {
    return ReadBootSector(sector, offset, available, layout.bytesPerSector,
                          layout.sectorsPerCluster, layout.reservedSectors, layout.fatCount,
                          layout.rootEntries, layout.sectorsPerFat, total, layout.media,
                          layout.clusterCount);
  };
  std::array<Partition, 4> table;
  const bool partitioned = ReadPartitionTable(first.data(), table);
  BootSector boot;
  if (partition == 0) {
    boot = tryVolume(0, size, first.data());
    if (!boot.usable && partitioned) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (IsFatPartitionType(table[i].type)) {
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
    boot = tryVolume(layout.offset, length, sector.data());
    if (!boot.usable) {
      why = "partition " + std::to_string(partition) + " (type " + Hex(chosen.type) + ") holds " +
            boot.what;
      return nullptr;
    }
  }
  layout.totalSectors = total;
  const std::uint32_t rootSectors =
      (layout.rootEntries * static_cast<std::uint32_t>(kEntryBytes) + layout.bytesPerSector - 1) /
      layout.bytesPerSector;
  layout.rootStart = layout.reservedSectors + layout.fatCount * layout.sectorsPerFat;
  layout.dataStart = layout.rootStart + rootSectors;
  std::unique_ptr<FatVolume> volume(new FatVolume(std::move(store), layout));
  if (volume->LoadFat(why) != ResultCode::kOk) return nullptr;
  // A reader follows each chain as it reads it, and LoadChain refuses one
  // that loops, leaves the volume or is too short; shared clusters only
  // harm a writer.
  if (volume->Writable() && volume->CheckStructure(why) != ResultCode::kOk) return nullptr;
  return volume;
}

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
  mendCopies_ = copiesDiffered_ && store_->Writable();
  freeClusters_ = 0;
  for (std::uint32_t cluster = 2; cluster < layout_.clusterCount + 2; ++cluster) {
    if (Next(cluster) == 0) ++freeClusters_;
  }
  return ResultCode::kOk;
}

ResultCode FatVolume::CheckStructure(std::string& why) {
  // Who owns each cluster: 0 for nobody, else an entry's number, which
  // counts from 1 in the order the walk meets them (the root is 0).
  struct Owner {
    std::uint32_t parent;  // the number of the directory holding it
    ShortName name;
    bool directory;
  };
  std::vector<Owner> owners(1);
  std::vector<std::uint32_t> owner(layout_.clusterCount + 2, 0);
  const auto pathOf = [&owners](std::uint32_t id) {
    std::vector<std::uint32_t> line;
    for (; id != 0; id = owners[id].parent) line.push_back(id);
    std::string path = line.empty() ? "\\" : "";
    for (auto it = line.rbegin(); it != line.rend(); ++it) {
      std::string name = DisplayName(owners[*it].name, 0);
      std::replace(name.begin(), name.end(), '\0', '?');
      path += "\\" + Cp437ToUtf8(name);
    }
    return path;
  };
  const auto damaged = [&why](const std::string& what) {
    why = "a damaged file system (" + what + "); fsck.fat can mend it";
    return ResultCode::kGeneralFailure;
  };
  // Claims the chain from `cluster` for entry `id`; `count` clusters.
  const auto claim = [&](std::uint32_t cluster, std::uint32_t id, std::uint64_t& count) {
    count = 0;
    for (;;) {
      if (!IsDataCluster(cluster)) {
        return damaged("the chain of " + pathOf(id) + " leaves the volume");
      }
      if (const std::uint32_t other = owner[cluster]; other == id) {
        return damaged("the chain of " + pathOf(id) + " loops");
      } else if (other != 0) {
        for (std::uint32_t up = owners[id].parent; owners[id].directory && up != 0;
             up = owners[up].parent) {
          if (up == other) {
            return damaged(pathOf(id) + " leads back to " + pathOf(other) +
                           ", a directory inside itself");
          }
        }
        return damaged(pathOf(other) + " and " + pathOf(id) + " share cluster " +
                       std::to_string(cluster));
      }
      owner[cluster] = id;
      ++count;
      const std::uint32_t next = Next(cluster);
      if (IsEndOfChain(next)) return ResultCode::kOk;
      cluster = next;
    }
  };

  // Directories still to read: their number and first cluster (0, the root).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending = {{0, kRootDirectory}};
  std::vector<std::uint8_t> bytes;
  while (!pending.empty()) {
    const auto [directory, first] = pending.back();
    pending.pop_back();
    // Its slots, as LoadDirectory reads them.
    if (first == kRootDirectory) {
      bytes.resize(static_cast<std::size_t>(layout_.rootEntries) * kEntryBytes);
      if (store_->ReadAt(ByteOf(layout_.rootStart), bytes) != ResultCode::kOk) {
        why = "an unreadable root directory";
        return ResultCode::kGeneralFailure;
      }
    } else {
      bytes.clear();
      for (std::uint32_t cluster = first;
           IsDataCluster(cluster) && bytes.size() < kMaxDirectorySlots * kEntryBytes;
           cluster = Next(cluster)) {
        const std::size_t at = bytes.size();
        bytes.resize(at + clusterBytes_);
        if (store_->ReadAt(ByteOf(ClusterSector(cluster)), std::span(bytes).subspan(at)) !=
            ResultCode::kOk) {
          why = "an unreadable directory";
          return ResultCode::kGeneralFailure;
        }
      }
      bytes.resize(std::min<std::size_t>(bytes.size(), kMaxDirectorySlots * kEntryBytes));
    }
    for (std::size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
      const std::uint8_t* raw = &bytes[at];
      if (raw[0] == 0) break;
      if (raw[0] == kDeleted || raw[11] == kLongNamePart || (raw[11] & kVolumeLabel) ||
          IsDotEntry(raw)) {
        continue;
      }
      const auto id = static_cast<std::uint32_t>(owners.size());
      Owner entry{directory, {}, (raw[11] & 0x10) != 0};
      std::memcpy(entry.name.data(), raw, 11);
      owners.push_back(entry);
      const std::uint32_t cluster = Le16(raw + 26);
      std::uint64_t count = 0;
      if (entry.directory) {
        // Cluster 0 stands for the root.
        if (cluster == kRootDirectory) {
          return damaged(pathOf(id) + " leads back to \\, a directory inside itself");
        }
        if (const ResultCode code = claim(cluster, id, count); code != ResultCode::kOk) {
          return code;
        }
        pending.emplace_back(id, cluster);
        continue;
      }
      if (cluster != 0) {
        if (const ResultCode code = claim(cluster, id, count); code != ResultCode::kOk) {
          return code;
        }
      }
      const std::uint32_t size = Le32(raw + 28);
      if (count * clusterBytes_ < size) {
        return damaged(pathOf(id) + " has " + std::to_string(size) + " bytes, its chain holds " +
                       std::to_string(count * clusterBytes_));
      }
    }
  }
  return ResultCode::kOk;
}

// --- The file allocation table ----------------------------------------------------

std::uint32_t FatVolume::Next(std::uint32_t cluster) const {
  if (fatBits_ == 16) return Le16(&fat_[cluster * 2]);
  const std::uint32_t value = Le16(&fat_[cluster + cluster / 2]);
  return (cluster & 1) ? value >> 4 : value & 0xFFF;
}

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
  dirtyFatSectors_.insert(static_cast<std::uint32_t>(offset / layout_.bytesPerSector));
  dirtyFatSectors_.insert(static_cast<std::uint32_t>((offset + 1) / layout_.bytesPerSector));
}

bool FatVolume::IsEndOfChain(std::uint32_t value) const {
  return value >= (fatBits_ == 12 ? 0xFF8u : 0xFFF8u);
}

ResultCode FatVolume::Allocate(Chain& chain, std::size_t count) {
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
      if (cluster < 2 || cluster >= limit) cluster = 2;
      if (Next(cluster) == 0) break;
      ++cluster;
    }
    if (cluster < 2 || cluster >= limit || Next(cluster) != 0) return ResultCode::kDiskFull;
    SetNext(cluster, EndOfChain());
    if (!chain.clusters.empty()) SetNext(chain.clusters.back(), cluster);
    chain.clusters.push_back(cluster);
    --freeClusters_;
    nextFree_ = cluster + 1;
  }
  return ResultCode::kOk;
}

void FatVolume::FreeFrom(std::uint32_t cluster) {
  // Bounded, so that a looping chain of a damaged FAT ends.
  for (std::uint32_t steps = 0; IsDataCluster(cluster) && steps < layout_.clusterCount; ++steps) {
    const std::uint32_t next = Next(cluster);
    if (next == 0) break;
    SetNext(cluster, 0);
    ++freeClusters_;
    if (cluster < nextFree_) nextFree_ = cluster;
    cluster = next;
  }
}

ResultCode FatVolume::LoadChain(std::uint32_t firstCluster, std::uint32_t size, Chain& chain) {
  chain.clusters.clear();
  std::uint32_t cluster = firstCluster;
  if (cluster != 0) {
    for (;;) {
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
  if (chain.clusters.size() < needed) {
    chain.clusters.clear();
    return ResultCode::kGeneralFailure;
  }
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
  if (offset >= size) return ResultCode::kOk;
  std::uint64_t left = std::min<std::uint64_t>(bytes.size(), size - offset);
  while (left > 0) {
    std::size_t index = static_cast<std::size_t>(offset / clusterBytes_);
    const std::uint32_t within = static_cast<std::uint32_t>(offset % clusterBytes_);
    if (index >= chain.clusters.size()) return ResultCode::kGeneralFailure;
    // Neighbouring clusters are read in one go.
    std::size_t run = 1;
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

ResultCode FatVolume::WriteData(Chain& chain, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes) {
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  const std::uint64_t capacity = static_cast<std::uint64_t>(chain.clusters.size()) * clusterBytes_;
  if (offset > capacity) return ResultCode::kGeneralFailure;
  const std::uint64_t end = offset + bytes.size();
  if (end > 0xFFFFFFFFu) return ResultCode::kDiskFull;
  if (end > capacity) {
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
  table.names.emplace(Folded(DisplayName(entry.shortName, 0)), entry.slot);
  if (!entry.longName.empty()) table.names.emplace(Folded(entry.longName), entry.slot);
}

void FatVolume::Unindex(Directory& table, const FatEntry& entry) {
  for (const std::string& key : {Folded(DisplayName(entry.shortName, 0)), Folded(entry.longName)}) {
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
                              ? Folded(DisplayName(stored, 0))
                              : Folded(name);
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

// --- Writing the cache out -----------------------------------------------------------

ResultCode FatVolume::Flush(Durability durability) {
  if (dirtyFatSectors_.empty() && dirtySectors_.empty()) {
    return durability == Durability::kSynced ? store_->SyncData() : ResultCode::kOk;
  }
  if (const ResultCode code = CheckWritable(); code != ResultCode::kOk) return code;
  const std::uint32_t bps = layout_.bytesPerSector;
  if (mendCopies_) {
    // The first change writes the first copy whole over the others.
    for (std::uint32_t sector = 0; sector < layout_.sectorsPerFat; ++sector) {
      dirtyFatSectors_.insert(sector);
    }
    mendCopies_ = false;
  }
  // Every copy of the FAT, first to last, then the directories; runs of
  // neighbouring sectors in one write each.
  for (std::uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    for (auto it = dirtyFatSectors_.begin(); it != dirtyFatSectors_.end();) {
      const std::uint32_t first = *it;
      std::uint32_t last = first;
      for (++it; it != dirtyFatSectors_.end() && *it == last + 1; ++it) last = *it;
      if (last >= layout_.sectorsPerFat) last = layout_.sectorsPerFat - 1;
      if (first > last) continue;
      const std::uint64_t sector = layout_.reservedSectors + copy * layout_.sectorsPerFat + first;
      const std::span<const std::uint8_t> bytes(&fat_[first * bps], (last - first + 1) * bps);
      if (const ResultCode code = store_->WriteAt(ByteOf(sector), bytes); code != ResultCode::kOk) {
        return code;
      }
    }
  }
  dirtyFatSectors_.clear();
  std::vector<std::uint8_t> run;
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
  return durability == Durability::kSynced ? store_->SyncData() : ResultCode::kOk;
}

}  // namespace qinstall::drives
