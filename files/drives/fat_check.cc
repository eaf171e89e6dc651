// The whole-volume check of a volume opened for writing.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/cp437.h"
#include "files/drives/fat_format.h"
#include "files/drives/fat_volume.h"

namespace qinstall::drives {

// Walks the directory tree from the root and gives each cluster it reaches one owner, so that
// loops, shared clusters and chains leaving the volume show up as conflicts. Stops at the first
// problem, with `why` naming the paths concerned. It only reads the volume.
ResultCode FatVolume::CheckStructure(std::string& why) {
  // Who owns each cluster: 0 for nobody, else an entry's number, which
  // counts from 1 in the order the walk meets them (the root is 0).
  struct Owner {
    std::uint32_t parent;  // the number of the directory holding it
    ShortName name;
    bool directory;
  };
  std::vector<Owner> owners(1);
  // Data clusters are numbered from 2, so two extra places let a cluster number serve directly as
  // the index.
  std::vector<std::uint32_t> owner(layout_.clusterCount + 2, 0);
  // Climbs from an entry to the root and prints the names in reverse. The climb ends because a
  // parent always has a smaller number than its children.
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
  // Returns the failure code as well as filling `why`, so a caller can return its result directly.
  const auto damaged = [&why](const std::string& what) {
    why = "a damaged file system (" + what + "); fsck.fat can mend it";
    return ResultCode::kGeneralFailure;
  };
  // Claims the chain from `cluster` for entry `id`; `count` clusters.
  const auto claim = [&](std::uint32_t cluster, std::uint32_t id, std::uint64_t& count) {
    count = 0;
    for (;;) {
      // Must come before the lookup below, which uses the cluster as an index.
      if (!IsDataCluster(cluster)) {
        return damaged("the chain of " + pathOf(id) + " leaves the volume");
      }
      // In a chain 5, 6, 5 the second visit to 5 finds the entry's own number. As no cluster is
      // claimed twice, the loop always ends.
      if (const std::uint32_t other = owner[cluster]; other == id) {
        return damaged("the chain of " + pathOf(id) + " loops");
      } else if (other != 0) {
        // When a directory runs into a cluster of one of its own ancestors, the message tells of
        // the cycle instead of a shared cluster.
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
    // Copied out, since pop_back destroys the element.
    const auto [directory, first] = pending.back();
    pending.pop_back();
    // Its slots, as LoadDirectory reads them.
    if (first == kRootDirectory) {
      // The root is a region of fixed size, not a chain, so it is read in one piece and claims no
      // clusters.
      bytes.resize(static_cast<std::size_t>(layout_.rootEntries) * kEntryBytes);
      if (store_->ReadAt(ByteOf(layout_.rootStart), bytes) != ResultCode::kOk) {
        why = "an unreadable root directory";
        return ResultCode::kGeneralFailure;
      }
    } else {
      bytes.clear();
      // This chain was claimed before it was queued, so it is known to end within the volume.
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
      // A zero first byte marks the end of the entries in use; what follows is not read.
      if (raw[0] == 0) break;
      // The dot entries must be skipped, as they point at the directory itself and its parent,
      // whose clusters already have owners.
      if (raw[0] == kDeleted || raw[11] == kLongNamePart || (raw[11] & kVolumeLabel) ||
          IsDotEntry(raw)) {
        continue;
      }
      // The index the entry gets from the push_back below.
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
        // Claimed before queuing, so a directory reached a second time is refused here and never
        // read twice.
        if (const ResultCode code = claim(cluster, id, count); code != ResultCode::kOk) {
          return code;
        }
        pending.emplace_back(id, cluster);
        continue;
      }
      // A file without a first cluster has no chain; `count` stays 0, and any size above 0 fails
      // below.
      if (cluster != 0) {
        if (const ResultCode code = claim(cluster, id, count); code != ResultCode::kOk) {
          return code;
        }
      }
      const std::uint32_t size = Le32(raw + 28);
      // Two clusters of 2048 bytes hold 4096, so a size of 5000 is damage. A chain longer than the
      // size needs is accepted.
      if (count * clusterBytes_ < size) {
        return damaged(pathOf(id) + " has " + std::to_string(size) + " bytes, its chain holds " +
                       std::to_string(count * clusterBytes_));
      }
    }
  }
  return ResultCode::kOk;
}

}  // namespace qinstall::drives
