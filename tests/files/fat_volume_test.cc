// The FAT volume against the tools that made and check its images: every
// test that writes ends with fsck.fat finding nothing, and with mtools
// reading back the bytes, stamps and attributes that were set.
#include "files/drives/fat_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_tools.h"
#include "tests/support/temp_dir.h"

namespace qinstall::drives {
namespace {

using test::CheckVolume;
using test::MtoolsVolume;
using test::ReadHostFile;
using test::ReadWithMtools;
using test::RunTool;

// 1994-05-17 13:45:30, as FAT packs it.
constexpr std::uint16_t kDate = ((1994 - 1980) << 9) | (5 << 5) | 17;
// FAT counts seconds in steps of two, so 30 is stored as 15; the packed time is 26624 + 1440 + 15
// = 0x6DAF. The listing check relies only on the hour and minute.
constexpr std::uint16_t kTime = (13 << 11) | (45 << 5) | (30 / 2);

// Returns null with the reason in why when either the host file or the volume in it is refused.
// Partition 0 serves bare images and partitioned ones alike in these tests; other numbers ask for
// that entry of the table.
std::unique_ptr<FatVolume> OpenVolume(const std::string& path, std::string& why,
                                      unsigned partition = 0) {
  // The file handle moves into the volume, so dropping the volume also gives up the hold on the
  // image.
  std::unique_ptr<HostImageFile> file = HostImageFile::Open(path, why);
  if (!file) return nullptr;
  return FatVolume::Open(std::move(file), partition, why);
}

// For images that should open. A failure is recorded but does not end the test, so the caller
// still has to assert on the pointer before using it.
std::unique_ptr<FatVolume> OpenVolume(const std::string& path) {
  std::string why;
  std::unique_ptr<FatVolume> volume = OpenVolume(path, why);
  EXPECT_TRUE(volume) << why;
  return volume;
}

// For names the test knows to be valid: a refusal is recorded as a failure here, yet the caller
// still goes on with whatever is in the result.
ShortName Short(std::string_view name) {
  ShortName stored;
  EXPECT_EQ(MakeShortName(name, stored), ResultCode::kOk) << name;
  return stored;
}

// Writes a whole file the way the file layer does: clusters, then the name.
ResultCode Put(FatVolume& volume, std::uint32_t directory, std::string_view name,
               std::string_view content, std::uint8_t attribute = 0x20) {
  // Until Commit succeeds the chain belongs to this function, and no directory entry points to it.
  Chain chain;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  // The data goes out before the name. Stopping between the two leaves clusters that no entry
  // owns, instead of a name that leads to missing bytes.
  if (const ResultCode code = volume.WriteData(chain, 0, {bytes, content.size()});
      code != ResultCode::kOk) {
    // A write that fails part way, as on a full disk, may already have taken clusters; they are
    // given back here so that the failed file takes up no room.
    volume.Release(chain);
    return code;
  }
  FatEntry existing, written;
  // A name already present turns the commit into a replacement. Lookup ignores case, so
  // "config.sys" finds and replaces CONFIG.SYS.
  const bool replacing = volume.Lookup(directory, name, existing) == ResultCode::kOk;
  // The old entry is passed along so that one commit switches the name from the old contents to
  // the new. Freeing the old file first would lose it if the new one did not fit.
  const ResultCode code = volume.Commit(
      directory, Short(name), chain, static_cast<std::uint32_t>(content.size()),
      {attribute, kTime, kDate}, replacing ? &existing : nullptr, Durability::kCached, written);
  if (code != ResultCode::kOk) volume.Release(chain);
  return code;
}

// Returns the contents, or a marker in angle brackets that names the step that failed, so a failed
// comparison prints the cause. No test stores a file with a marker as its contents.
std::string Get(FatVolume& volume, std::uint32_t directory, std::string_view name) {
  FatEntry entry;
  if (volume.Lookup(directory, name, entry) != ResultCode::kOk) return "<missing>";
  Chain chain;
  // The size goes in with the first cluster, so the chain is loaded against the length that the
  // entry claims.
  if (volume.LoadChain(entry.firstCluster, entry.size, chain) != ResultCode::kOk) return "<bad>";
  std::string content(entry.size, '\0');
  std::size_t count = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(content.data());
  // A read that succeeds but delivers fewer bytes counts as a failure too; otherwise the zeros the
  // string was filled with would pass for contents.
  if (volume.ReadData(chain, entry.size, 0, {bytes, content.size()}, count) != ResultCode::kOk ||
      count != content.size()) {
    return "<unreadable>";
  }
  return content;
}

// Bytes that depend only on the size and seed, so a test can build the expected contents again
// instead of keeping them. With one seed a shorter pattern is the start of a longer one.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  // Unsigned arithmetic wraps by definition, which keeps the sequence the same on each platform.
  // Seed 0 starts from 1, not 0.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a few steps. For
    // seed 0 the first state is 1103527590, whose top byte is 65, the letter A.
    c = static_cast<char>(state >> 24);
  }
  return text;
}

// Called once the test has let go of its volume, so that fsck.fat judges the finished image. The
// offset is where the volume starts in a partitioned disk.
void ExpectClean(const std::string& image, std::uint64_t offset = 0) {
  const test::ToolEnd check = CheckVolume(image, offset);
  EXPECT_EQ(check.status, 0) << check.output;
}

// Base of the tests that need real images. A new object, and so a new temporary directory, is made
// for each test, which lets tests reuse file names.
class FatVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the tools
    // reports skipped tests instead of failures.
    if (!test::HaveFatTools()) GTEST_SKIP() << "dosfstools and mtools are not installed";
  }
  test::TempDir dir_;
};

// Needs no image, so it runs without the tools. The stored form is 8 characters and 3 more, upper
// case, padded with blanks and without the dot. "TWO WORDS" has nine characters but is expected to
// be invalid, not too long: the blank outweighs the length.
TEST(ShortNames, StoredFormAndRefusals) {
  struct Case {
    std::string_view name;
    ResultCode code;
    std::string_view stored;
  } const cases[] = {
      {"readme.txt", ResultCode::kOk, "README  TXT"},
      {"CONFIG.SYS", ResultCode::kOk, "CONFIG  SYS"},
      {"README.", ResultCode::kOk, "README     "},
      {"TAVIMO", ResultCode::kOk, "TAVIMO     "},
      {"12345678.123", ResultCode::kOk, "12345678123"},
      {"123456789.TXT", ResultCode::kNameTooLong, ""},
      {"README.TEXT", ResultCode::kNameTooLong, ""},
      {"A.B.C", ResultCode::kNameTooLong, ""},
      {".PROFILE", ResultCode::kNameTooLong, ""},
      {"A+B.TXT", ResultCode::kInvalidName, ""},
      {"TWO WORDS", ResultCode::kInvalidName, ""},
      {"..", ResultCode::kInvalidName, ""},
  };
  for (const Case& c : cases) {
    ShortName stored;
    EXPECT_EQ(MakeShortName(c.name, stored), c.code) << c.name;
    if (c.code == ResultCode::kOk) {
      // The stored name is exactly 11 bytes with no terminator, so the length is given. On a
      // refusal the contents are not looked at.
      EXPECT_EQ(std::string_view(stored.data(), 11), c.stored) << c.name;
    }
  }
}

// Images as each tool makes them: a floppy and a hard disk by mkfs.fat, a
// floppy by mformat, and a partitioned disk.
struct ImageKind {
  // Becomes part of the test's name, where only letters, digits and underscores may stand.
  const char* name;
  std::function<void(const std::string&)> make;
  // In bytes, and given only to mtools and fsck.fat, which must be told where the volume starts;
  // the volume under test finds it from the partition table.
  std::uint64_t offset;
};

// Joins the tool check and temporary directory of the fixture with the parameter, so each kind of
// image gets its own directory.
class FatImageKinds : public FatVolumeTest, public ::testing::WithParamInterface<ImageKind> {};

TEST_P(FatImageKinds, WritesWhatMtoolsReadsBackAndFsckFindsClean) {
  const std::string image = dir_ / "disk.img";
  GetParam().make(image);
  const std::uint64_t offset = GetParam().offset;
  // 102403 bytes are 200 blocks of 512 and 3 bytes more, so the last cluster is only partly used
  // and its length must come from the directory entry.
  const std::string big = Pattern(100 * 1024 + 3, 1);
  {
    // The volume lives only in this block; the tools read the image after it is closed.
    std::unique_ptr<FatVolume> volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    FatEntry comm;
    ASSERT_EQ(volume->MakeDirectory(kRootDirectory, Short("COMM"), {0, kTime, kDate}, comm),
              ResultCode::kOk);
    // A directory is named by its first cluster in the calls below, with kRootDirectory standing
    // for the root.
    const std::uint32_t dir = comm.firstCluster;
    ASSERT_EQ(Put(*volume, kRootDirectory, "CONFIG.SYS", "PROTSHELL=PMSHELL.EXE\r\n"),
              ResultCode::kOk);
    ASSERT_EQ(Put(*volume, dir, "BIG.BIN", big), ResultCode::kOk);
    ASSERT_EQ(Put(*volume, dir, "EMPTY.TXT", ""), ResultCode::kOk);
    // 0x21 is archive with read-only, and 0x06 below is hidden with system; the mattrib lines
    // further down expect these letters.
    ASSERT_EQ(Put(*volume, dir, "RO.TXT", "read only", 0x21), ResultCode::kOk);
    ASSERT_EQ(Put(*volume, dir, "HS.TXT", "hidden system", 0x06), ResultCode::kOk);
    // Enough entries that the directory grows past its first cluster.
    for (int i = 0; i < 150; ++i) {
      // Sizes run from 0 bytes for F0.DAT to 1043 for F149.DAT, so some files need no cluster and
      // others several. The seed is the file's number, so a mix-up between two files shows in the
      // contents.
      ASSERT_EQ(Put(*volume, dir, "F" + std::to_string(i) + ".DAT", Pattern(i * 7, i)),
                ResultCode::kOk)
          << i;
    }
    // A replacement, a rename in place, a move to the root, a deletion.
    ASSERT_EQ(Put(*volume, kRootDirectory, "config.sys", "PROTSHELL=CMD.EXE\r\n"), ResultCode::kOk);
    // Each change starts from a fresh Lookup, because entry holds a place in a directory and must
    // describe the file as it is now.
    FatEntry entry, moved;
    ASSERT_EQ(volume->Lookup(dir, "F1.DAT", entry), ResultCode::kOk);
    ASSERT_EQ(volume->Rename(entry, dir, Short("RENAMED.DAT"), moved), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(dir, "F2.DAT", entry), ResultCode::kOk);
    // The same call moves the file when the target directory differs from the entry's own: F2.DAT
    // leaves COMM and its 14 bytes reappear in the root as MOVED.DAT.
    ASSERT_EQ(volume->Rename(entry, kRootDirectory, Short("MOVED.DAT"), moved), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(dir, "F3.DAT", entry), ResultCode::kOk);
    ASSERT_EQ(volume->Remove(entry), ResultCode::kOk);
    // The commits above asked only for cached durability; this pushes what is pending down to the
    // host file and checks that doing so succeeds.
    ASSERT_EQ(volume->Flush(Durability::kSynced), ResultCode::kOk);
  }
  ExpectClean(image, offset);
  EXPECT_EQ(ReadWithMtools(image, "CONFIG.SYS", offset), "PROTSHELL=CMD.EXE\r\n");
  EXPECT_EQ(ReadWithMtools(image, "COMM/BIG.BIN", offset), big);
  EXPECT_EQ(ReadWithMtools(image, "COMM/EMPTY.TXT", offset), "");
  // The renamed file must still hold the contents of F1.DAT, 7 bytes with seed 1, which shows that
  // only the name changed.
  EXPECT_EQ(ReadWithMtools(image, "COMM/RENAMED.DAT", offset), Pattern(7, 1));
  EXPECT_EQ(ReadWithMtools(image, "MOVED.DAT", offset), Pattern(14, 2));
  EXPECT_EQ(ReadWithMtools(image, "COMM/F149.DAT", offset), Pattern(149 * 7, 149));
  const std::string volumeName = MtoolsVolume(image, offset);
  const test::ToolEnd listing = RunTool({"mdir", "-i", volumeName, "::/COMM"});
  // mdir prints no seconds, so this confirms the date, hour and minute of the stamp.
  EXPECT_NE(listing.output.find("1994-05-17  13:45"), std::string::npos) << listing.output;
  // mdir pads the base name to eight columns before the extension. The blanks matter: they keep
  // this text from matching F30.DAT and the others that start with F3.
  EXPECT_EQ(listing.output.find("F3       DAT"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("F1       DAT"), std::string::npos) << listing.output;
  const test::ToolEnd attributes =
      RunTool({"mattrib", "-i", volumeName, "::/COMM/RO.TXT", "::/COMM/HS.TXT"});
  // mattrib puts each attribute letter in a fixed column, so the blanks are part of what is
  // compared.
  EXPECT_NE(attributes.output.find("  A    R     ::/COMM/RO.TXT"), std::string::npos)
      << attributes.output;
  EXPECT_NE(attributes.output.find("     SH      ::/COMM/HS.TXT"), std::string::npos)
      << attributes.output;

  // And our own reading agrees, from a fresh start.
  std::unique_ptr<FatVolume> volume = OpenVolume(image);
  ASSERT_TRUE(volume);
  FatEntry comm;
  // Lower case on purpose: the names are stored in upper case and must be found regardless.
  ASSERT_EQ(volume->Lookup(kRootDirectory, "comm", comm), ResultCode::kOk);
  EXPECT_TRUE(comm.IsDirectory());
  EXPECT_EQ(Get(*volume, comm.firstCluster, "big.bin"), big);
  // Starts at a value that is not the expected answer, so a call that reports success without
  // setting it fails the next check.
  std::uint32_t parent = 99;
  ASSERT_EQ(volume->Parent(comm.firstCluster, parent), ResultCode::kOk);
  EXPECT_EQ(parent, kRootDirectory);
  std::vector<FatEntry> entries;
  ASSERT_EQ(volume->List(comm.firstCluster, entries), ResultCode::kOk);
  // BIG, EMPTY, RO and HS make 4, with 150 numbered files, less F2 that moved out and F3 that was
  // deleted: 152. The renamed F1 still counts, and "." and ".." are not listed.
  EXPECT_EQ(entries.size(), 4u + 150u - 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FatImageKinds,
    ::testing::Values(
        ImageKind{"mkfs_fat12_floppy",
                  [](const std::string& p) { test::MakeFatImage(p, 12, 1440); }, 0},
        ImageKind{"mkfs_fat16", [](const std::string& p) { test::MakeFatImage(p, 16, 32768); }, 0},
        ImageKind{
            "mformat_floppy",
            [](const std::string& p) {
              // mformat creates the image file itself with -C; -f 1440 picks the floppy format by
              // its size in KiB.
              const test::ToolEnd end = RunTool({"mformat", "-C", "-f", "1440", "-i", p, "::"});
              // A fatal assertion in a lambda leaves only the lambda, so the test itself carries
              // on and then fails at opening the image.
              ASSERT_EQ(end.status, 0) << end.output;
            },
            0},
        // The volume at an offset is what mtools and fsck are pointed at.
        ImageKind{"partitioned_fat16",
                  [](const std::string& p) {
                    test::WriteHostFile(p, "");
                    test::MakePartitionedImage(p, 20 * 1024);
                  },
                  test::kPartitionOffset}),
    [](const ::testing::TestParamInfo<ImageKind>& info) { return std::string(info.param.name); });

// Names made by mcopy with long-name entries: found by either name, and their
// long-name entries leave together with the short one.
TEST_F(FatVolumeTest, LongNamesOfOtherToolsAreReadAndRemovedWithTheirEntry) {
  const std::string image = dir_ / "vfat.img";
  test::MakeFatImage(image, 12, 1440);
  // Blanks and length keep these names out of the 8.3 form, so mcopy has to write long-name
  // entries beside a short alias.
  for (const char* name : {"Read Me First.txt", "Another Long Name.doc", "Keep This Long.txt"}) {
    test::WriteHostFile(dir_ / name, std::string("content of ") + name);
    const test::ToolEnd copy = RunTool({"mcopy", "-i", image, dir_ / name, "::/"});
    ASSERT_EQ(copy.status, 0) << copy.output;
  }
  {
    std::unique_ptr<FatVolume> volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    FatEntry byLong, byShort;
    ASSERT_EQ(volume->Lookup(kRootDirectory, "read me first.TXT", byLong), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(kRootDirectory, byLong.Name(), byShort), ResultCode::kOk);
    // The same slot means that both names led to one directory entry and not to two copies of it.
    EXPECT_EQ(byShort.slot, byLong.slot);
    EXPECT_EQ(byLong.longName, "Read Me First.txt");
    // The alias drops the blanks, takes the first six letters in upper case and adds a number:
    // "Read Me First" gives README~1.
    EXPECT_EQ(byLong.Name(), "README~1.TXT");
    EXPECT_EQ(Get(*volume, kRootDirectory, "Keep This Long.txt"), "content of Keep This Long.txt");
    // Removal must take the long-name entries along; any left behind would belong to no file,
    // which the fsck.fat run below would report.
    ASSERT_EQ(volume->Remove(byLong), ResultCode::kOk);
    FatEntry other;
    ASSERT_EQ(volume->Lookup(kRootDirectory, "Another Long Name.doc", other), ResultCode::kOk);
    // Replaces the file through its alias, ANOTHE~1.DOC. The result has just the short name, so
    // the old long name must stop leading to it.
    ASSERT_EQ(Put(*volume, kRootDirectory, other.Name(), "replaced"), ResultCode::kOk);
    EXPECT_EQ(volume->Lookup(kRootDirectory, "Another Long Name.doc", other),
              ResultCode::kFileNotFound);
  }
  ExpectClean(image);
  const test::ToolEnd listing = RunTool({"mdir", "-i", image, "::/"});
  EXPECT_EQ(listing.output.find("Read Me First"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("Another Long Name"), std::string::npos) << listing.output;
  // The untouched neighbour keeps its long name, so the removals took no entries beyond their own.
  EXPECT_NE(listing.output.find("Keep This Long.txt"), std::string::npos) << listing.output;
  EXPECT_EQ(ReadWithMtools(image, "ANOTHE~1.DOC"), "replaced");
}

// A full volume says 112 and loses nothing: what was there stays readable,
// and the file that did not fit leaves no trace.
TEST_F(FatVolumeTest, FullVolumeRefusesWithoutLosingAnything) {
  const std::string image = dir_ / "small.img";
  test::MakeFatImage(image, 12, 360);
  // Both the number of files stored and the number of the next one. It outlives the volume because
  // the files are read back after closing.
  int written = 0;
  {
    std::unique_ptr<FatVolume> volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    FatEntry dir;
    ASSERT_EQ(volume->MakeDirectory(kRootDirectory, Short("FILL"), {0, kTime, kDate}, dir),
              ResultCode::kOk);
    ResultCode code = ResultCode::kOk;
    // Ends at the first failure. At 20000 bytes each no more than 18 files can fit in 360 KiB, so
    // the loop is short.
    while ((code = Put(*volume, dir.firstCluster, "F" + std::to_string(written) + ".BIN",
                       Pattern(20000, written))) == ResultCode::kOk) {
      ++written;
    }
    EXPECT_EQ(code, ResultCode::kDiskFull);
    // Guards against a disk that calls itself full too early, which would satisfy the code check
    // alone.
    EXPECT_GT(written, 5);
    // Replacing a file by a bigger one fails the same way and keeps the old.
    EXPECT_EQ(Put(*volume, dir.firstCluster, "F0.BIN", Pattern(200000, 0)), ResultCode::kDiskFull);
    // Old and new contents share a seed, so the new one begins with the same 20000 bytes. It is
    // the length from the entry that proves the old file is still in place.
    EXPECT_EQ(Get(*volume, dir.firstCluster, "F0.BIN"), Pattern(20000, 0));
  }
  ExpectClean(image);
  for (int i = 0; i < written; ++i) {
    // Checks each file that was accepted, by a tool that shares no code with the volume.
    EXPECT_EQ(ReadWithMtools(image, "FILL/F" + std::to_string(i) + ".BIN"), Pattern(20000, i)) << i;
  }
}

// Whatever an image holds that we cannot trust is refused, saying what it is.
TEST_F(FatVolumeTest, RefusesWhatItCannotUse) {
  // found is a piece of the reason that Open must give; a refusal for some other cause fails the
  // case.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    unsigned partition;
    const char* found;
  } const cases[] = {
      {"fat32",
       [](const std::string& p) {
         // mkfs.fat creates the file itself, 40000 KiB long.
         ASSERT_EQ(RunTool({"mkfs.fat", "-C", "-F", "32", p, "40000"}).status, 0);
       },
       0, "FAT32"},
      {"truncated",
       [](const std::string& p) {
         test::MakeFatImage(p, 16, 32768);
         // Cuts a 32 MiB volume to 1 MiB. The boot sector survives and still describes the full
         // size, so only a comparison with the file's length reveals the loss.
         std::filesystem::resize_file(p, 1024 * 1024);
       },
       0, "truncated"},
      {"tiny", [](const std::string& p) { test::WriteHostFile(p, "short"); }, 0, "truncated"},
      {"zeroed_boot_sector",
       [](const std::string& p) {
         test::MakeFatImage(p, 12, 1440);
         // Opening for both reading and writing keeps the rest of the image; opening for writing
         // alone would empty it.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write(std::string(512, '\0').data(), 512);
       },
       0, "zeroed"},
      {"ntfs",
       [](const std::string& p) {
         test::MakeFatImage(p, 16, 32768);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // The 8 bytes from offset 3 are the boot sector's system name. The rest stays a sound
         // FAT16 volume, so the refusal rests on the name.
         f.seekp(3);
         f.write("NTFS    ", 8);
       },
       0, "NTFS"},
      {"wrong_partition_type",
       [](const std::string& p) {
         test::WriteHostFile(p, "");
         test::MakePartitionedImage(p, 20 * 1024);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // The partition table starts at byte 446 of the first sector, and the type is byte 4 of
         // its first 16-byte entry. The volume behind it is left intact.
         f.seekp(446 + 4);
         f.write("\x0C", 1);
       },
       0, "type 0x0C"},
      {"empty_partition",
       [](const std::string& p) {
         test::WriteHostFile(p, "");
         test::MakePartitionedImage(p, 20 * 1024);
       },
       2, "no partition 2"},
      {"no_partition_table", [](const std::string& p) { test::MakeFatImage(p, 12, 1440); }, 1,
       "no partition table"},
  };
  for (const Case& c : cases) {
    // Each case gets its own file, so a damaged image cannot leak into the next case.
    const std::string image = dir_ / (std::string(c.name) + ".img");
    c.make(image);
    std::string why;
    EXPECT_FALSE(OpenVolume(image, why, c.partition)) << c.name;
    EXPECT_NE(why.find(c.found), std::string::npos) << c.name << ": " << why;
  }
}

// Where things lie in a bare image, read from its boot sector, and the few
// bytes the damage cases change there.
struct Geometry {
  // This and the other positions are byte offsets from the start of the image, ready for Poke.
  std::uint64_t fat = 0;  // the first copy
  std::uint64_t fatBytes = 0;
  unsigned copies = 0;
  std::uint64_t root = 0;
  std::uint64_t data = 0;
  std::uint64_t clusterBytes = 0;
  // How many clusters hold data. Numbering starts at 2, so the highest valid number is clusters +
  // 1.
  std::uint32_t clusters = 0;

  // Works the layout out from the boot sector alone, apart from the code under test: reserved
  // sectors, then the FAT copies, then the fixed root directory, then the data. It fits FAT12 and
  // FAT16 images that start at byte 0.
  explicit Geometry(const std::string& image) {
    const std::string boot = ReadHostFile(image).substr(0, 512);
    // The cast stops bytes from 0x80 up from turning negative where char is signed, which would
    // spoil the words built from them.
    const auto byte = [&boot](std::size_t at) { return static_cast<std::uint8_t>(boot[at]); };
    const auto word = [&byte](std::size_t at) {
      return std::uint32_t{byte(at)} | byte(at + 1) << 8;
    };
    const std::uint32_t sector = word(11);
    std::uint32_t total = word(19);
    // A sector count above 65535 does not fit the 16-bit field, which then holds 0, and the real
    // count stands in the 32-bit field at 32.
    if (total == 0) total = word(32) | word(34) << 16;
    fat = std::uint64_t{word(14)} * sector;
    fatBytes = std::uint64_t{word(22)} * sector;
    copies = byte(16);
    root = fat + copies * fatBytes;
    data = root + std::uint64_t{word(17)} * 32;
    clusterBytes = std::uint64_t{byte(13)} * sector;
    // The division drops a last piece smaller than a cluster, since it cannot be allocated.
    clusters = static_cast<std::uint32_t>((total * std::uint64_t{sector} - data) / clusterBytes);
  }
  // The byte of a directory entry: in the root, or in a subdirectory's
  // first cluster.
  std::uint64_t EntryAt(const FatEntry& entry) const {
    // The first data cluster has number 2, hence the subtraction. With 2048-byte clusters,
    // directory cluster 5 starts at data + 6144.
    const std::uint64_t start =
        entry.directory == kRootDirectory ? root : data + (entry.directory - 2) * clusterBytes;
    return start + entry.slot * 32;
  }
};

// Writes the low byte first, as FAT stores numbers: 6145 in 4 bytes becomes 01 18 00 00. The
// stream closes on return, so the next reader sees the change.
void Poke(const std::string& image, std::uint64_t at, std::uint32_t value, int bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>(value >> (8 * i)));
}
// A FAT16 entry, in every copy so that they agree.
void PokeFat16(const std::string& image, const Geometry& g, std::uint32_t cluster,
               std::uint32_t value) {
  for (unsigned copy = 0; copy < g.copies; ++copy) {
    // A FAT16 table has 2 bytes for each cluster, so the entry lies at twice the cluster number.
    Poke(image, g.fat + copy * g.fatBytes + cluster * 2, value, 2);
  }
}

// Reads only: what a host file opened without write permission gives.
class ReadOnlyStore : public ImageStore {
 public:
  explicit ReadOnlyStore(std::unique_ptr<ImageStore> inner) : inner_(std::move(inner)) {}
  std::uint64_t Size() const override { return inner_->Size(); }
  bool Writable() const override { return false; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    return inner_->ReadAt(offset, bytes);
  }
  // A write that slips through on a read-only volume comes back as an error and leaves the image
  // as it was.
  ResultCode WriteAt(std::uint64_t, std::span<const std::uint8_t>) override {
    return ResultCode::kAccessDenied;
  }
  ResultCode SyncData() override { return ResultCode::kOk; }

 private:
  std::unique_ptr<ImageStore> inner_;
};

// A FAT16 image damaged by a few bytes in each way that would let a write
// free what something else still uses: refused for writing, saying what was
// found (fsck.fat agrees it is damaged); opened to read, every file whose
// chain is sound reads whole. Clusters owned by nobody are no damage.
TEST_F(FatVolumeTest, DamagedImagesAreRefusedForWritingAndReadWhereSound) {
  const std::string pristine = dir_ / "pristine.img";
  test::MakeFatImage(pristine, 16, 32768);
  const std::string big = Pattern(5000, 3);  // three clusters of 2 KiB
  // The host files serve twice: mcopy takes them into the image, and their bytes are the expected
  // contents at the end of the test.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"X.TXT", big}, {"Y.TXT", "why"}, {"USER.DAT", "user data"}}) {
    test::WriteHostFile(dir_ / name, content);
  }
  // The order matters: the directories must exist before USER.DAT is copied into COMM, so that
  // COMM has both a file and a subdirectory.
  for (const std::vector<std::string>& tool : std::vector<std::vector<std::string>>{
           {"mcopy", "-i", pristine, dir_ / "X.TXT", dir_ / "Y.TXT", "::/"},
           {"mmd", "-i", pristine, "::/COMM", "::/COMM/SUB"},
           {"mcopy", "-i", pristine, dir_ / "USER.DAT", "::/COMM"}}) {
    const test::ToolEnd end = RunTool(tool);
    ASSERT_EQ(end.status, 0) << end.output;
  }
  const Geometry g(pristine);
  // The cases below count on this size; one of them gives a file 6145 bytes where its three
  // clusters hold 6144.
  ASSERT_EQ(g.clusterBytes, 2048u);
  FatEntry x, y, comm, sub;
  {
    std::string why;
    std::unique_ptr<HostImageFile> file = HostImageFile::Open(pristine, why);
    ASSERT_TRUE(file) << why;
    std::unique_ptr<FatVolume> volume =
        FatVolume::Open(std::make_unique<ReadOnlyStore>(std::move(file)), 0, why);
    // Opened only to learn where the entries and first clusters lie. The block ends before the
    // cases copy the image, so nothing holds it then.
    ASSERT_TRUE(volume) << why;
    ASSERT_EQ(volume->Lookup(kRootDirectory, "X.TXT", x), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(kRootDirectory, "Y.TXT", y), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(kRootDirectory, "COMM", comm), ResultCode::kOk);
    ASSERT_EQ(volume->Lookup(comm.firstCluster, "SUB", sub), ResultCode::kOk);
  }
  // Counts on mcopy having laid X.TXT in consecutive clusters, as it does on a fresh image.
  const std::uint32_t xSecond = x.firstCluster + 1, xLast = x.firstCluster + 2;

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* found;               // empty: not damage
    // Names in the root, which are also the names of the host files they are compared with.
    std::vector<const char*> sound;  // the files that still read as they were
  } const cases[] = {
      {"file and directory share a cluster",
       [&](const std::string& p) {
         // Byte 26 of a directory entry holds the first cluster, and byte 28, used further down,
         // the size.
         Poke(p, g.EntryAt(y) + 26, comm.firstCluster, 2);
         // Frees the cluster that Y.TXT owned before, so that the shared cluster is the only
         // damage in the image.
         PokeFat16(p, g, y.firstCluster, 0);
       },
       "\\Y.TXT and \\COMM share cluster",
       {"X.TXT"}},
      {"two files share a cluster",
       [&](const std::string& p) {
         // Y.TXT now starts at the last cluster of X.TXT. X.TXT still has a whole chain and reads
         // right, while Y.TXT would show bytes of X.TXT and so is not listed as sound.
         Poke(p, g.EntryAt(y) + 26, xLast, 2);
         PokeFat16(p, g, y.firstCluster, 0);
       },
       "\\X.TXT and \\Y.TXT share cluster",
       {"X.TXT"}},
      {"a chain that loops",
       [&](const std::string& p) { PokeFat16(p, g, xLast, x.firstCluster); },
       "the chain of \\X.TXT loops",
       {"Y.TXT"}},
      {"a chain that leaves the volume",
       [&](const std::string& p) { PokeFat16(p, g, xSecond, g.clusters + 10); },
       "the chain of \\X.TXT leaves the volume",
       {"Y.TXT"}},
      {"a chain that runs into a free cluster",
       [&](const std::string& p) { PokeFat16(p, g, xSecond, xLast + 40); },
       "the chain of \\X.TXT leaves the volume",
       {"Y.TXT"}},
      {"a directory inside itself",
       [&](const std::string& p) {
         // SUB now starts where its own parent does, so a walk down the tree would come back to
         // COMM without end unless it notices.
         Poke(p, g.EntryAt(sub) + 26, comm.firstCluster, 2);
         PokeFat16(p, g, sub.firstCluster, 0);
       },
       "\\COMM\\SUB leads back to \\COMM",
       {"X.TXT", "Y.TXT"}},
      {"a directory that leads to the root",
       [&](const std::string& p) {
         // A directory entry with first cluster 0 means the root, so this loop closes through the
         // top of the tree.
         Poke(p, g.EntryAt(sub) + 26, 0, 2);
         PokeFat16(p, g, sub.firstCluster, 0);
       },
       "\\COMM\\SUB leads back to \\",
       {"X.TXT", "Y.TXT"}},
      {"a file longer than its chain",
       [&](const std::string& p) { Poke(p, g.EntryAt(x) + 28, 3 * 2048 + 1, 4); },
       "\\X.TXT has 6145 bytes, its chain holds 6144",
       {"Y.TXT"}},
      {"lost clusters, as a killed run leaves them",
       [&](const std::string& p) {
         // Two linked clusters with a proper end mark that no directory entry names. They lie well
         // past the few clusters in use, so no file is touched.
         PokeFat16(p, g, xLast + 40, xLast + 41);
         PokeFat16(p, g, xLast + 41, 0xFFFF);
       },
       "",
       {"X.TXT", "Y.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ / "damaged.img";
    // Starts again from the undamaged image, so each case shows its own damage only.
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    c.damage(image);
    // Runs before the volume is opened, so fsck.fat judges the damage itself and not something the
    // volume did.
    const test::ToolEnd check = CheckVolume(image);
    std::string why;
    std::unique_ptr<FatVolume> volume = OpenVolume(image, why);
    if (*c.found == '\0') {
      EXPECT_TRUE(volume) << why;
      // Shows that the lost clusters really are there, so the successful opening is not that of an
      // undamaged image.
      EXPECT_NE(check.output.find("unused clusters"), std::string::npos) << check.output;
    } else {
      EXPECT_FALSE(volume);
      EXPECT_NE(why.find(c.found), std::string::npos) << why;
      EXPECT_NE(why.find("fsck.fat can mend it"), std::string::npos) << why;
      EXPECT_NE(check.status, 0) << "fsck.fat found nothing wrong";
    }
    // An image still held counts as in use, so the volume from a case that opened must go before
    // the file is opened again.
    volume.reset();
    std::unique_ptr<HostImageFile> file = HostImageFile::Open(image, why);
    ASSERT_TRUE(file) << why;
    // The image that was refused above must open here, because a volume that cannot write cannot
    // make the damage worse.
    volume = FatVolume::Open(std::make_unique<ReadOnlyStore>(std::move(file)), 0, why);
    ASSERT_TRUE(volume) << why;
    for (const char* sound : c.sound) {
      EXPECT_EQ(Get(*volume, kRootDirectory, sound), ReadHostFile(dir_ / sound)) << sound;
    }
  }
}

// FAT copies that differ, as a run killed between writing them leaves them:
// the first is taken, and written over the second at the first change, not
// at an opening that changes nothing.
TEST_F(FatVolumeTest, CopiesThatDifferAreTakenAsTheFirstAndMendedAtTheFirstChange) {
  const std::string image = dir_ / "floppy.img";
  test::MakeFatImage(image, 12, 1440);
  test::WriteHostFile(dir_ / "OLD.TXT", "old");
  ASSERT_EQ(RunTool({"mcopy", "-i", image, dir_ / "OLD.TXT", "::/"}).status, 0);
  const Geometry g(image);
  // The second copy still calls OLD.TXT's cluster free, and has a stray
  // chain the first lacks.
  Poke(image, g.fat + g.fatBytes + 3, 0, 2);
  // FAT12 packs two entries into three bytes, so offset 30 is where cluster 20 starts. The bytes
  // FF FF make its entry 0xFFF, an end mark, and set the low four bits of the entry for cluster
  // 21.
  Poke(image, g.fat + g.fatBytes + 30, 0xFFFF, 2);
  // The whole image is kept, so the later comparison notices a change in any byte and not just in
  // the tables.
  const std::string damaged = ReadHostFile(image);
  {
    std::unique_ptr<FatVolume> volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->CopiesDiffered());
    // Reading works because the first copy is followed; by the second, the file's cluster would be
    // free.
    EXPECT_EQ(Get(*volume, kRootDirectory, "OLD.TXT"), "old");
  }
  EXPECT_EQ(ReadHostFile(image), damaged) << "an opening that changes nothing wrote";
  {
    std::unique_ptr<FatVolume> volume = OpenVolume(image);
    ASSERT_TRUE(volume);
    // The first change since the copies parted; the closing of this block completes it before the
    // tools look.
    ASSERT_EQ(Put(*volume, kRootDirectory, "NEW.TXT", "new"), ResultCode::kOk);
  }
  ExpectClean(image);
  const std::string mended = ReadHostFile(image);
  // The copies are compared directly, as a file read through the first copy alone would not show a
  // stale second one.
  EXPECT_EQ(mended.substr(g.fat, g.fatBytes), mended.substr(g.fat + g.fatBytes, g.fatBytes));
  EXPECT_EQ(ReadWithMtools(image, "OLD.TXT"), "old");
  EXPECT_EQ(ReadWithMtools(image, "NEW.TXT"), "new");
  std::unique_ptr<FatVolume> volume = OpenVolume(image);
  ASSERT_TRUE(volume);
  EXPECT_FALSE(volume->CopiesDiffered());
}

// An image that another process holds, by any lock that tools and emulators
// take on images (flock, an open-file-description lock, a classic record
// lock, even a shared one), is in use; the lock of a run ends with the run.
TEST_F(FatVolumeTest, ImageInUseIsRefused) {
  const std::string image = dir_ / "held.img";
  test::MakeFatImage(image, 12, 1440);
  struct Holder {
    const char* what;
    // Tries to take the lock on the descriptor without waiting and tells whether it got it.
    std::function<bool(int)> take;
  } const holders[] = {
      {"flock", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }},
      {"shared flock", [](int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }},
      {"open-file-description lock",
       [](int fd) {
         // The keyword is needed because the function flock has the same name. Zeroed fields mean
         // start 0 and length 0, the whole file, and these locks require the process field to be
         // 0.
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         return fcntl(fd, F_OFD_SETLK, &lock) == 0;
       }},
      {"shared open-file-description lock on one byte",
       [](int fd) {
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         // One byte in the middle is enough: a lock on part of the image must be noticed as well
         // as one on the whole.
         lock.l_start = 100;
         lock.l_len = 1;
         return fcntl(fd, F_OFD_SETLK, &lock) == 0;
       }},
      {"record lock", [](int fd) { return lockf(fd, F_TLOCK, 0) == 0; }},
  };
  for (const Holder& holder : holders) {
    // The child reports on ready that it has the lock; the parent ends it through release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // A separate process is needed because record locks belong to a process and would not conflict
    // with a second opening in the same one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // The child must drop its own copy of the writing end, or its read would never see the pipe
      // close and it would wait for ever.
      close(release[1]);
      const int fd = open(image.c_str(), O_RDWR);
      char byte = fd >= 0 && holder.take(fd) ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      // Holds the lock until the test closes its end.
      while (read(release[0], &byte, 1) > 0) {
      }
      // Leaves without running the test framework's cleanup, which belongs to the parent. The lock
      // goes with the process.
      _exit(0);
    }
    // With this end closed here, a child that dies early makes the read below return 0 instead of
    // blocking.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    // Waits for the child's answer, so the opening below comes after the lock is in place.
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y') << holder.what;
    std::string why;
    EXPECT_FALSE(HostImageFile::Open(image, why)) << holder.what;
    EXPECT_NE(why.find("in use"), std::string::npos) << holder.what << ": " << why;
    close(release[1]);
    int status = 0;
    // Once the child is gone its lock is too, so the next holder starts with a free image.
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  std::string why;
  std::unique_ptr<HostImageFile> first = HostImageFile::Open(image, why);
  ASSERT_TRUE(first) << why;
  // A second opening within the same process is refused as well, so two volumes cannot share one
  // image.
  EXPECT_FALSE(HostImageFile::Open(image, why));
  first.reset();
  EXPECT_TRUE(HostImageFile::Open(image, why)) << why;
}

// Dies by SIGKILL right before its `limit`th write to the image.
class DyingStore : public ImageStore {
 public:
  DyingStore(std::unique_ptr<ImageStore> inner, int limit)
      : inner_(std::move(inner)), limit_(limit) {}
  std::uint64_t Size() const override { return inner_->Size(); }
  bool Writable() const override { return true; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    return inner_->ReadAt(offset, bytes);
  }
  ResultCode WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    // SIGKILL cannot be caught, so no destructor or flush runs. The writes before this one stay in
    // the host's file cache, so the test covers the order of writes and not a loss of power.
    if (++writes_ == limit_) raise(SIGKILL);
    return inner_->WriteAt(offset, bytes);
  }
  ResultCode SyncData() override { return inner_->SyncData(); }

 private:
  std::unique_ptr<ImageStore> inner_;
  int limit_;
  int writes_ = 0;
};

// Whether fsck.fat -n found nothing but what a killed run may leave: lost
// clusters, and FAT copies that differ where it takes the first.
bool OnlyWhatAKillLeaves(const std::string& image, const test::ToolEnd& check) {
  // Works from a list of known harmless lines; a line that matches none of them counts as damage,
  // so an unfamiliar message fails the test. The line with the image's path is the summary of
  // files and clusters.
  std::istringstream lines(check.output);
  for (std::string line; std::getline(lines, line);) {
    const bool harmless = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                          line.find(image) == 0 ||
                          line.find("differ but appear to be intact") != std::string::npos ||
                          line.find("Using first FAT") != std::string::npos ||
                          line.find("unused cluster") != std::string::npos ||
                          line.find("Leaving filesystem unchanged") != std::string::npos;
    if (!harmless) return false;
  }
  return true;
}

// A change killed before each of its writes to the image in turn: after
// each kill the file is the old one or the new one, fsck.fat finds nothing
// but what a kill may leave, mdir lists no name that was never written, and
// the image opens again for writing; the next change mends copies that
// differ. The cases: a file replaced, and a new file in a directory whose
// only cluster is full while the free clusters hold a deleted file's bytes.
TEST_F(FatVolumeTest, AChangeKilledAtAnyWriteLeavesOldOrNewAndNoGarbage) {
  struct Case {
    const char* name;
    const char* file;    // in COMM
    // Also decides what a kill may leave: the old contents if there were some, otherwise no file.
    std::string before;  // empty: not there before
    std::string after;
  } const cases[] = {
      {"replacing a file", "TAVIMO.EXE", Pattern(5000, 1), Pattern(9000, 2)},
      {"a new file in a full directory", "NEW.DAT", "", Pattern(700, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built once for each case and copied for each kill, so each run starts from the same bytes.
    const std::string pristine = dir_ / (std::string(c.file) + ".img");
    test::MakeFatImage(pristine, 12, 1440);
    std::vector<std::string> names;
    {
      std::unique_ptr<FatVolume> volume = OpenVolume(pristine);
      ASSERT_TRUE(volume);
      FatEntry dir;
      ASSERT_EQ(volume->MakeDirectory(kRootDirectory, Short("COMM"), {0, kTime, kDate}, dir),
                ResultCode::kOk);
      // 14 files fill COMM's one cluster of 512 bytes, with "." and "..".
      for (int i = 0; i < 14; ++i) names.push_back("X" + std::to_string(i));
      // The replaced file takes the place of the last filler, so the directory is exactly full in
      // both cases.
      if (!c.before.empty()) names.back() = c.file;
      for (const std::string& name : names) {
        ASSERT_EQ(Put(*volume, dir.firstCluster, name, name == c.file ? c.before : "x"),
                  ResultCode::kOk);
      }
      // Old bytes that would read as entries, in the clusters taken next.
      ASSERT_EQ(Put(*volume, kRootDirectory, "OLD.BIN", Pattern(40 * 512, 4)), ResultCode::kOk);
      FatEntry old;
      ASSERT_EQ(volume->Lookup(kRootDirectory, "OLD.BIN", old), ResultCode::kOk);
      // Deleting frees the 40 clusters but leaves their bytes. If COMM grew into one before it was
      // cleared, the old bytes would show up as names.
      ASSERT_EQ(volume->Remove(old), ResultCode::kOk);
    }
    // The new file joins the list only now, after the image was built without it, because from
    // here on mdir may list it.
    if (c.before.empty()) names.push_back(c.file);
    const std::string image = dir_ / "disk.img";
    bool finished = false;
    // Each round lets one more write through and stops at the first run that outlives its limit.
    // The cap of 100 keeps a child that fails to finish from looping for ever.
    for (int limit = 1; !finished && limit < 100; ++limit) {
      SCOPED_TRACE("killed before write " + std::to_string(limit));
      std::filesystem::copy_file(pristine, image,
                                 std::filesystem::copy_options::overwrite_existing);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::string why;
        std::unique_ptr<HostImageFile> file = HostImageFile::Open(image, why);
        if (!file) _exit(2);
        std::unique_ptr<FatVolume> volume =
            FatVolume::Open(std::make_unique<DyingStore>(std::move(file), limit), 0, why);
        if (!volume) _exit(2);
        FatEntry dir;
        if (volume->Lookup(kRootDirectory, "COMM", dir) != ResultCode::kOk) _exit(2);
        if (Put(*volume, dir.firstCluster, c.file, c.after) != ResultCode::kOk) _exit(2);
        // _exit runs no destructors, so the volume is closed by hand; writes made while closing
        // must be open to a kill as well.
        volume.reset();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        // The child leaves with 2 when one of its own steps fails, so an error is not taken for a
        // finished run.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        finished = true;
      } else {
        // A death by another signal, such as a crash in the volume's code, fails the test.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }
      const std::string content = ReadWithMtools(image, std::string("COMM/") + c.file);
      // When mcopy finds no such file the helper returns a text with this start. It is turned into
      // an empty string, which stands for absent where the file did not exist before.
      const std::string missing = content.rfind("<mcopy failed", 0) == 0 ? "" : content;
      EXPECT_TRUE(content == c.after || (c.before.empty() ? missing.empty() : content == c.before))
          << content.substr(0, 80);
      if (finished) {
        // Without a kill the old contents no longer do; the change must have taken effect.
        EXPECT_EQ(content, c.after);
      }
      const test::ToolEnd check = CheckVolume(image);
      EXPECT_TRUE(OnlyWhatAKillLeaves(image, check)) << check.output;
      std::istringstream listing(RunTool({"mdir", "-b", "-i", image, "::/COMM"}).output);
      for (std::string line; std::getline(listing, line);) {
        // mdir -b prints full paths such as ::/COMM/X3, so the part after the last slash is the
        // name.
        const std::string name = line.substr(line.rfind('/') + 1);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << line;
      }
      std::unique_ptr<FatVolume> volume = OpenVolume(image);
      ASSERT_TRUE(volume);
      // A new change in the root, away from the directory under test, shows that the image takes
      // writes after the kill and gives the volume cause to mend its FAT copies.
      ASSERT_EQ(Put(*volume, kRootDirectory, "NEXT.TXT", "next"), ResultCode::kOk);
      volume.reset();
      // The lost clusters may remain, so only the message about differing copies is looked for.
      EXPECT_EQ(CheckVolume(image).output.find("differ"), std::string::npos);
    }
    // Fails if the cap was reached first, since then some writes were not tried.
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace qinstall::drives
