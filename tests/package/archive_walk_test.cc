// The archive walk on archives in memory: a failed read is damage wherever
// it strikes, and salvage's output is bounded by the archive, whatever its
// shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/archive_walk.h"
#include "tests/support/archive_builder.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;

// Hands out the first bytes of an archive, then fails as a bad sector does.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
    position_ += count;
    failed_ = failed_ || count == 0;
    return count;
  }
  bool Failed() const override { return failed_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

TEST(ArchiveReaderTest, ReadErrorIsDamageWhereverItStrikes) {
  const std::string archive =
      ArchiveBuilder().StoredMember("A.TXT", "abc").StoredMember("B.TXT", "b").Bytes();
  constexpr std::size_t kFirstMember = 43 + 3 + 3 + 3;
  const struct {
    const char* where;
    std::size_t readable;
  } kCases[] = {
      {"first member header", 0}, {"inside a member header", 20},       {"block header", 43},
      {"block data", 43 + 3 + 1}, {"next member header", kFirstMember},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    FailingSource source(archive.substr(0, c.readable));
    std::vector<std::uint8_t> input(kBlockCapacity);
    std::vector<std::uint8_t> output(kBlockCapacity);
    ArchiveReader reader(source, input, output);
    MemberHeader header;
    while (reader.NextMember(header)) reader.SkipMember();
    EXPECT_TRUE(reader.ArchiveDamage().unreadable);
    EXPECT_EQ(reader.TrailingBytes(), 0u);
  }
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Members without end blocks whose headers also read as blocks: read plainly,
// the first member's blocks run on through all the others to a cut at the
// end. Salvage must bring each member back once, its own bytes, and nothing
// twice: what it delivers is bounded by the archive.
TEST(ArchiveWalkTest, SalvageDeliversNoByteTwice) {
  constexpr int kMembers = 300;
  constexpr std::uint16_t kData = 82;
  constexpr std::uint16_t kRunOn = 19 + 3 + kData;  // the rest of a header, a block
  ArchiveBuilder builder;
  for (int n = 0; n < kMembers; ++n) {
    const std::string name = "M" + std::to_string(1000 + n) + ".DAT";
    // Attribute and time after the 21 zero bytes make a stored block that
    // covers the rest of the header and the member's own block.
    builder.Member(name, test::PackedDate(1994, 6, 15), kRunOn >> 8, kData, kRunOn & 0xFF)
        .Stored(std::string(kData, static_cast<char>('A' + n % 26)));
  }
  std::string archive = builder.Bytes();
  archive.resize(archive.size() - 10);  // the last block cut short

  MemorySource plain(Bytes(archive));
  ArchiveWalk read(plain, 1);
  ASSERT_TRUE(read.NextMember());
  Block block;
  while (read.NextBlock(block)) {
  }
  EXPECT_EQ(read.Member().finding.fault, Fault::kCutBlock) << "it runs on to the end";

  MemorySource source(Bytes(archive));
  ArchiveWalk walk(source, /*salvage=*/true, 1);
  std::size_t members = 0, delivered = 0, own = 0;
  while (walk.NextMember()) {
    ++members;
    std::string content;
    while (walk.NextBlock(block)) content.append(block.bytes.begin(), block.bytes.end());
    delivered += content.size();
    own += content == std::string(kData, content.empty() ? ' ' : content[0]);
  }
  EXPECT_TRUE(walk.Damaged());
  EXPECT_GE(members, kMembers - 1u);
  EXPECT_GE(own, kMembers - 2u) << "each member brings back its own bytes";
  EXPECT_LE(delivered, archive.size());
}

}  // namespace
}  // namespace qinstall
