// The disk-image tools no one here wrote (dosfstools, mtools), run as the
// oracles of the FAT drive tests: making images, checking them, and reading
// back what our code wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qinstall::test {

struct ToolEnd {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs a tool found in the system's program directories (sbin included).
ToolEnd RunTool(std::vector<std::string> arguments);
// Whether mkfs.fat, fsck.fat and mtools are all there.
bool HaveFatTools();
// Whether qemu-img and qemu-nbd (which serves a virtual machine's disk) are.
bool HaveQemuTools();

// A bare FAT12 or FAT16 volume made by mkfs.fat, `kilobytes` large.
void MakeFatImage(const std::string& path, int fatBits, unsigned kilobytes);
// A disk of `kilobytes` with an MBR whose first partition (type 0x06, from
// 1 MiB) holds a FAT16 volume filling the rest.
void MakePartitionedImage(const std::string& path, unsigned kilobytes);
inline constexpr std::uint64_t kPartitionOffset = 1024 * 1024;

// "image" or "image@@offset", as mtools names a volume.
std::string MtoolsVolume(const std::string& image, std::uint64_t offset = 0);

// fsck.fat -n on the volume (copied out first when it sits at an offset).
ToolEnd CheckVolume(const std::string& image, std::uint64_t offset = 0);
// A file's bytes as mcopy reads them; `dosPath` like "COMM/X.TXT".
std::string ReadWithMtools(const std::string& image, const std::string& dosPath,
                           std::uint64_t offset = 0);

}  // namespace qinstall::test
