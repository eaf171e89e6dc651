// Fuzzes the FAT volume with any bytes as the disk image: the boot sector
// and partition table, the FAT and the directories are all parsed from them.
// The image is refused or used, never a crash: every directory is walked and
// every file read, then a file is written, replaced, renamed and removed and
// a directory made, whatever the FAT and the directories claim. An image
// accepted for writing must be accepted again after those changes: they never
// make clusters shared, a chain broken, or a file longer than its chain.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/drives/fat_volume.h"

namespace {

using qinstall::Durability;
using qinstall::ResultCode;
using namespace qinstall::drives;

void Walk(FatVolume& volume, std::uint32_t directory, int depth, int& budget) {
  std::vector<FatEntry> entries;
  if (volume.List(directory, entries) != ResultCode::kOk) return;
  for (const FatEntry& entry : entries) {
    if (--budget < 0) return;
    FatEntry found;
    volume.Lookup(directory, entry.Name(), found);
    if (!entry.longName.empty()) volume.Lookup(directory, entry.longName, found);
    if (entry.IsDirectory()) {
      // A damaged directory may name itself or an ancestor: the depth ends it.
      if (depth < 4) Walk(volume, entry.firstCluster, depth + 1, budget);
      continue;
    }
    Chain chain;
    if (volume.LoadChain(entry.firstCluster, entry.size, chain) != ResultCode::kOk) continue;
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(entry.size, 1 << 16));
    std::size_t count = 0;
    volume.ReadData(chain, entry.size, 0, buffer, count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  std::string why;
  auto store = std::make_unique<MemoryImage>(std::vector<std::uint8_t>(data, data + size));
  const MemoryImage& image = *store;
  std::unique_ptr<FatVolume> volume = FatVolume::Open(std::move(store), 0, why);
  if (!volume) return 0;
  int budget = 512;
  Walk(*volume, kRootDirectory, 0, budget);

  ShortName name, other;
  MakeShortName("NEW.TXT", name);
  MakeShortName("MOVED.TXT", other);
  const std::uint8_t content[600] = {1, 2, 3};
  for (int round = 0; round < 2; ++round) {
    Chain chain;
    if (volume->WriteData(chain, 0, content) != ResultCode::kOk) {
      volume->Release(chain);
      break;
    }
    FatEntry existing, written;
    const bool replacing = volume->Lookup(kRootDirectory, "NEW.TXT", existing) == ResultCode::kOk;
    if (volume->Commit(kRootDirectory, name, chain, sizeof content, {0x20, 0, 0x21},
                       replacing ? &existing : nullptr, Durability::kCached,
                       written) != ResultCode::kOk) {
      volume->Release(chain);
    }
  }
  FatEntry entry, moved, made;
  if (volume->MakeDirectory(kRootDirectory, other, {0, 0, 0x21}, made) == ResultCode::kOk &&
      volume->Lookup(kRootDirectory, "NEW.TXT", entry) == ResultCode::kOk &&
      volume->Rename(entry, made.firstCluster, name, moved) == ResultCode::kOk) {
    volume->Remove(moved);
  }
  std::vector<FatEntry> entries;
  if (volume->List(kRootDirectory, entries) == ResultCode::kOk && !entries.empty() &&
      !entries.front().IsDirectory()) {
    Chain chain;
    if (volume->LoadChain(entries.front().firstCluster, entries.front().size, chain) ==
        ResultCode::kOk) {
      FatEntry first = entries.front();
      volume->Truncate(first, chain, 0);
    }
  }
  volume->Flush(Durability::kSynced);
  std::unique_ptr<FatVolume> again =
      FatVolume::Open(std::make_unique<MemoryImage>(image.Bytes()), 0, why);
  if (!again) {
    std::fprintf(stderr, "an accepted image was refused after our changes: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
