// Builds package archives byte by byte for tests, sound or damaged: every
// field is written as given, with no check of what the extractor expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qinstall::test {

// Packed date and time words.
std::uint16_t PackedDate(unsigned year, unsigned month, unsigned day);
std::uint16_t PackedTime(unsigned hours, unsigned minutes, unsigned seconds);

class ArchiveBuilder {
 public:
  // A member header. The name is written into 13 bytes, NUL-padded; a name
  // of 13 characters or more fills them all without a NUL.
  ArchiveBuilder& Member(std::string_view name, std::uint16_t date = PackedDate(1994, 6, 15),
                         std::uint16_t time = PackedTime(10, 20, 30), std::uint32_t size = 0,
                         std::uint8_t attribute = 0x20);
  // A member of the default stamp (size field 0) holding `data` in one
  // stored block, and its end block.
  ArchiveBuilder& StoredMember(std::string_view name, std::string_view data) {
    return Member(name).Stored(data).End();
  }
  // A stored block (kind 0) holding `data`.
  ArchiveBuilder& Stored(std::string_view data);
  // `data` in stored blocks of `blockSize` bytes, the last one shorter, as a
  // member too large for one block is stored; none for no data.
  ArchiveBuilder& StoredBlocks(std::string_view data, std::size_t blockSize);
  // A compressed block holding an implode stream, with kind 1 (or another).
  ArchiveBuilder& Compressed(std::span<const std::uint8_t> stream, std::uint8_t kind = 1);
  // A block header with any length and kind, followed by `data` whatever
  // the length says (for blocks cut short or over-long).
  ArchiveBuilder& Block(std::uint16_t length, std::uint8_t kind, std::string_view data = {});
  // The end block; `length` is ignored by readers.
  ArchiveBuilder& End(std::uint16_t length = 0);
  // Any bytes.
  ArchiveBuilder& Raw(std::string_view bytes);

  const std::string& Bytes() const { return bytes_; }
  // Writes the archive to a host file.
  void WriteTo(const std::string& hostPath) const;

 private:
  void Word(std::uint16_t value);
  std::string bytes_;
};

}  // namespace qinstall::test
