// Fuzzes what qar pack and qar test rest on: any bytes, cut into blocks and
// written as a member with any of the writer's options, must read back
// exactly, with no block over the capacity and no damage.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "package/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the options; the rest is the file.
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> content(data + 1, size - 1);
  qinstall::PackOptions options;
  options.literals = static_cast<qinstall::PackOptions::Literals>(choice % 3);
  options.dictionarySize = 1024u << (choice / 3 % 3);
  options.store = choice / 9 % 2 == 1;
  options.effort = choice / 18 % 2 == 1 ? qinstall::Effort::kBest : qinstall::Effort::kNormal;

  std::vector<std::uint8_t> archive;
  qinstall::MemberHeader header;
  header.name = "FUZZ.DAT";
  header.size = static_cast<std::uint32_t>(content.size());
  qinstall::AppendMemberHeader(header, archive);
  for (std::size_t at = 0; at < content.size(); at += qinstall::kBlockCapacity) {
    const std::size_t length = std::min<std::size_t>(qinstall::kBlockCapacity, content.size() - at);
    qinstall::AppendDataBlock(content.subspan(at, length), options, archive);
  }
  qinstall::AppendEndBlock(archive);

  std::vector<std::uint8_t> input(qinstall::kBlockCapacity);
  std::vector<std::uint8_t> output(qinstall::kBlockCapacity);
  qinstall::MemorySource source(archive);
  qinstall::ArchiveReader reader(source, input, output);
  qinstall::MemberHeader read;
  if (!reader.NextMember(read) || read.name.View() != "FUZZ.DAT") std::abort();
  std::vector<std::uint8_t> restored;
  qinstall::Block block;
  while (reader.NextBlock(block)) {
    if (block.length > qinstall::kBlockCapacity || block.expanded > qinstall::kBlockCapacity) {
      std::abort();
    }
    if (options.store && block.kind != qinstall::kStoredBlock) std::abort();
    restored.insert(restored.end(), block.bytes.begin(), block.bytes.end());
  }
  if (!reader.EndBlockSeen() || reader.ArchiveDamage().Any()) std::abort();
  if (reader.NextMember(read)) std::abort();
  if (!std::equal(restored.begin(), restored.end(), content.begin(), content.end())) std::abort();
  return 0;
}
