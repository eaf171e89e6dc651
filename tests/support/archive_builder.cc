/*
 * Assembles archive bytes in one growing string. The calls return the builder, so a test chains
 * member headers, blocks and an end block in the order they should appear, then takes the bytes or
 * writes them to a file. Numbers go out low byte first.
 */
#include "tests/support/archive_builder.h"

#include <algorithm>

#include "tests/support/temp_dir.h"

namespace qinstall::test {

std::uint16_t PackedDate(unsigned year, unsigned month, unsigned day) {
  // Years run from 1980 to 2107 in seven bits. June 15, 1994 gives 14 << 9 | 6 << 5 | 15, or
  // 0x1CCF.
  return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

std::uint16_t PackedTime(unsigned hours, unsigned minutes, unsigned seconds) {
  // Seconds are kept in steps of two, so an odd second is rounded down.
  return static_cast<std::uint16_t>(hours << 11 | minutes << 5 | seconds / 2);
}

ArchiveBuilder& ArchiveBuilder::Member(std::string_view name, std::uint16_t date,
                                       std::uint16_t time, std::uint32_t size,
                                       std::uint8_t attribute) {
  // With these 21 zero bytes a header is always 43 bytes long.
  bytes_.append(21, '\0');
  bytes_.push_back(static_cast<char>(attribute));
  Word(time);
  Word(date);
  Word(static_cast<std::uint16_t>(size));
  Word(static_cast<std::uint16_t>(size >> 16));
  std::string field(name.substr(0, 13));
  field.resize(13, '\0');
  bytes_ += field;
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Stored(std::string_view data) {
  return Block(static_cast<std::uint16_t>(data.size()), 0, data);
}

ArchiveBuilder& ArchiveBuilder::StoredBlocks(std::string_view data, std::size_t blockSize) {
  // The block size must not be zero, or the loop would never advance. Ten bytes in blocks of four
  // give 4, 4 and 2.
  for (std::size_t at = 0; at < data.size(); at += blockSize) Stored(data.substr(at, blockSize));
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Compressed(std::span<const std::uint8_t> stream,
                                           std::uint8_t kind) {
  return Block(static_cast<std::uint16_t>(stream.size()), kind,
               std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
}

ArchiveBuilder& ArchiveBuilder::Block(std::uint16_t length, std::uint8_t kind,
                                      std::string_view data) {
  Word(length);
  bytes_.push_back(static_cast<char>(kind));
  bytes_ += data;
  return *this;
}

ArchiveBuilder& ArchiveBuilder::End(std::uint16_t length) { return Block(length, 0xFF); }

ArchiveBuilder& ArchiveBuilder::Raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

void ArchiveBuilder::WriteTo(const std::string& hostPath) const { WriteHostFile(hostPath, bytes_); }

void ArchiveBuilder::Word(std::uint16_t value) {
  bytes_.push_back(static_cast<char>(value & 0xFF));
  bytes_.push_back(static_cast<char>(value >> 8));
}

}  // namespace qinstall::test
