/*
 * Runs external FAT tools as child processes to make disk images, check them and read files back.
 * Every tool goes through RunTool, which finds the program, fixes its environment and returns exit
 * status and text. The image makers throw when a tool fails, while checking and reading hand the
 * outcome back for the test to judge. Offsets are in bytes, and 0 means the volume starts the
 * file.
 */
#include "tests/support/fat_tools.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall::test {
namespace {

// A result without a slash means the program was not found; the two Have functions rely on this.
std::string FindProgram(const std::string& name) {
  for (const char* directory : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(directory) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

void Require(const ToolEnd& end, const std::string& what) {
  if (end.status != 0) throw std::runtime_error(what + " failed: " + end.output);
}

}  // namespace

// `arguments` must hold at least the program's name, as its first element is replaced by the path
// found. Error text follows all of the standard output, not interleaved with it.
ToolEnd RunTool(std::vector<std::string> arguments) {
  arguments[0] = FindProgram(arguments[0]);
  ChildRun run;
  run.arguments = std::move(arguments);
  // mtools otherwise refuses some geometries made by other tools.
  run.environment = {{"MTOOLS_SKIP_CHECK", "1"}, {"TZ", "UTC"}};
  const ChildEnd end = RunChild(run);
  return {end.status, end.output + end.errors};
}

bool HaveFatTools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mattrib", "mformat"}) {
    if (FindProgram(tool).find('/') == std::string::npos) return false;
  }
  return true;
}

bool HaveQemuTools() {
  for (const char* tool : {"qemu-img", "qemu-nbd"}) {
    if (FindProgram(tool).find('/') == std::string::npos) return false;
  }
  return true;
}

void MakeFatImage(const std::string& path, int fatBits, unsigned kilobytes) {
  Require(
      RunTool({"mkfs.fat", "-C", "-F", std::to_string(fatBits), path, std::to_string(kilobytes)}),
      "mkfs.fat");
}

void MakePartitionedImage(const std::string& path, unsigned kilobytes) {
  // Cutting to 0 and growing again leaves only zero bytes, so nothing of an earlier image
  // survives. The file must already exist.
  std::filesystem::resize_file(path, 0);
  std::filesystem::resize_file(path, std::uint64_t{kilobytes} * 1024);
  // `kilobytes` must be above 1024: an image of 17408 leaves 16384 for the volume.
  const unsigned volumeKilobytes = kilobytes - kPartitionOffset / 1024;
  Require(RunTool({"mkfs.fat", "-F", "16", "--offset", std::to_string(kPartitionOffset / 512), path,
                   std::to_string(volumeKilobytes)}),
          "mkfs.fat");
  std::fstream disk(path, std::ios::in | std::ios::out | std::ios::binary);
  std::uint8_t entry[16] = {0x80, 0, 0, 0, 0x06, 0, 0, 0};
  // Both are counted in 512-byte sectors and stored little-endian below: start 2048 (0x800)
  // becomes 00 08 00 00.
  const std::uint32_t start = kPartitionOffset / 512, sectors = volumeKilobytes * 2;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  disk.seekp(446);
  disk.write(reinterpret_cast<const char*>(entry), sizeof entry);
  disk.seekp(510);
  disk.write("\x55\xAA", 2);
}

std::string MtoolsVolume(const std::string& image, std::uint64_t offset) {
  return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

ToolEnd CheckVolume(const std::string& image, std::uint64_t offset) {
  if (offset == 0) return RunTool({"fsck.fat", "-n", image});
  TempDir scratch;
  const std::string copy = scratch / "volume.img";
  {
    // The streams close with this block, so the copy is fully written before fsck.fat opens it.
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  return RunTool({"fsck.fat", "-n", copy});
}

std::string ReadWithMtools(const std::string& image, const std::string& dosPath,
                           std::uint64_t offset) {
  TempDir scratch;
  const std::string target = scratch / "copy";
  const ToolEnd end =
      RunTool({"mcopy", "-n", "-m", "-i", MtoolsVolume(image, offset), "::/" + dosPath, target});
  // A failure comes back as text, so a comparison with the expected bytes fails and shows the
  // tool's message.
  if (end.status != 0) return "<mcopy failed: " + end.output + ">";
  return ReadHostFile(target);
}

}  // namespace qinstall::test
