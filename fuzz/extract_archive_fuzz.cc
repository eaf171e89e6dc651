// Fuzzes the extractor on whole archives: written to a temporary directory,
// extracted there through the real file layer and a headless console. What
// it checks besides memory safety: the result agrees with the archive being
// kept or erased and with the walk's verdict on the same bytes in memory,
// and every member file holds exactly what that walk gives for the last
// sound member of that name (a damaged one is never written).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fixed_string.h"
#include "console/console.h"
#include "console/headless_terminal.h"
#include "files/file_system.h"
#include "fuzz/fuzz_support.h"
#include "installer/extract_archive.h"
#include "package/archive.h"
#include "package/archive_walk.h"

namespace {

using qinstall::fuzz::ScratchDirectory;

using qinstall::ArchiveWalk;
using qinstall::Block;
using qinstall::ExtractResult;

const std::string& Directory() {
  static const ScratchDirectory directory("extract");
  return directory.Path();
}

void Empty(const std::string& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::filesystem::remove_all(entry.path());
  }
}

// Upper-cased member name -> what the last sound member of that name
// holds; whether the archive is damaged.
std::map<std::string, std::string> ReadInMemory(const std::uint8_t* data, std::size_t size,
                                                bool& damaged) {
  qinstall::MemorySource source(std::span(data, size));
  ArchiveWalk walk(source, 1);
  std::map<std::string, std::string> members;
  while (walk.NextMember()) {
    std::string content;
    Block block;
    while (walk.NextBlock(block)) content.append(block.bytes.begin(), block.bytes.end());
    if (walk.Member().Damaged()) continue;
    members[qinstall::UpperCased(walk.Member().header.name.View())] = content;
  }
  damaged = walk.Damaged();
  return members;
}

std::string ReadMember(qinstall::FileSystem& files, std::string_view name) {
  qinstall::File file;
  if (files.Open(name, qinstall::Access::kRead, file) != qinstall::ResultCode::kOk) std::abort();
  std::string content;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    std::size_t count = 0;
    if (file.Read(buffer, count) != qinstall::ResultCode::kOk) std::abort();
    if (count == 0) break;
    content.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& directory = Directory();
  Empty(directory);
  {
    std::ofstream archive(directory + "/FUZZ.QAR", std::ios::binary);
    archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qinstall::FileSystem files(qinstall::DriveMap(), directory);
  std::istringstream keys(std::string(8, '\x1B'));
  std::ostringstream snapshots;
  qinstall::HeadlessTerminal terminal(keys, snapshots);
  qinstall::Console console(terminal);

  const qinstall::Outcome<ExtractResult> result =
      qinstall::ExtractArchive(files, console, "FUZZ.QAR");
  if (result.Stopped()) return 0;  // a member that could not be created ends the run

  const bool kept = std::filesystem::exists(directory + "/FUZZ.QAR");
  if ((*result == ExtractResult::kExtracted) == kept) std::abort();
  bool damaged = false;
  const std::map<std::string, std::string> members = ReadInMemory(data, size, damaged);
  if (damaged != (*result == ExtractResult::kDamaged)) std::abort();
  // A member of the archive's own name replaces the archive while it is read.
  if (members.contains("FUZZ.QAR")) return 0;
  for (const auto& [name, content] : members) {
    if (ReadMember(files, name) != content) std::abort();
  }
  return 0;
}
