// qar run as the real program: its command line, files, output and status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/archive_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/fat_tools.h"
#include "tests/support/stormlib.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;

using test::ChildEnd;
using test::Describe;

// Runs `program` with `arguments` in `directory`, with `input` on its
// standard input.
ChildEnd RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& directory, const std::string& input = "") {
  // Serves the programs that qar is checked against: qinstall, jq and sha256sum. The program's
  // path also goes in as the first argument, as the run expects its whole argument vector. Runs of
  // qar itself go through QarTest::Qar, which adds the environment and a longer deadline.
  test::ChildRun run;
  run.arguments = {program};
  run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
  run.directory = directory;
  run.input = input;
  return test::RunChild(run);
}

// A fixed local time on an even second, as packed stamps keep it.
std::time_t FixedTime() {
  std::tm local{};
  // The fields of tm count years from 1900 and months from 0, so this is 2003-04-05 06:07:08. The
  // -1 in tm_isdst leaves it to mktime to find out whether summer time applies, so that the hour
  // stays 6 in whatever time zone the tests run.
  local.tm_year = 2003 - 1900;
  local.tm_mon = 3;
  local.tm_mday = 5;
  local.tm_hour = 6;
  local.tm_min = 7;
  local.tm_sec = 8;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

void SetModified(const std::string& path, std::time_t when) {
  // Sets the access time and the modification time alike, with no fraction of a second. The
  // assertion ends only this helper when it fails; the calling test goes on with the failure
  // recorded.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::time_t Modified(const std::string& path) {
  // The structure starts zeroed, so a failed stat records a failure and returns 0 instead of an
  // undefined time.
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mtime;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. The sort goes by byte value, which puts capitals
  // before small letters: an expected list has to say PACK.QAR before good.txt.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a directory of its own, and qar runs inside it. Operands can therefore be short
// relative names, and the messages that quote them can be compared whole, without the path of the
// temporary directory in them.
class QarTest : public ::testing::Test {
 protected:
  ChildEnd Qar(const std::vector<std::string>& arguments, const std::string& input = "") {
    test::ChildRun run;
    // QI_BINARY_DIR is a string literal that the build supplies, joined here to the program's
    // name, so the tests run the program of their own build.
    run.arguments = {QI_BINARY_DIR "/qar"};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.directory = dir_.Path();
    run.input = input;
    // Read at the time of the run, so a test can change the drive mapping between two runs by
    // assigning environment_.
    run.environment = environment_;
    // A pack with --best takes most of a minute under the sanitizers on a
    // busy machine; the test's own deadline still ends a hang.
    run.deadline = std::chrono::seconds(300);
    return test::RunChild(run);
  }
  std::string Path(std::string_view relative) const { return dir_ / relative; }

  test::TempDir dir_;
  // Set for every run of qar (QINSTALL_DRIVE_A, say).
  std::vector<std::pair<std::string, std::string>> environment_;
};

// --- Round trips ---------------------------------------------------------------

std::string Text(std::size_t size) {
  static const std::string words[] = {"the ",  "installer ", "unpacks ",    "archives ",
                                      "into ", "target ",    "directory, ", "line ",
                                      "of ",   "text.\r\n"};
  // The fixed seed makes the text the same at each call, and the standard fixes the numbers this
  // generator yields. Tests rely on it: they write Text(90000) to a file and later compare the
  // extracted one with a second Text(90000).
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += words[random() % 10];
  // The loop stops at or past the wanted size; this cuts the last word, so the size is exact.
  // Text(65001) and Text(65002) depend on that to fall on either side of a block's capacity.
  text.resize(size);
  return text;
}

std::string Binary(std::size_t size) {
  // Seeded like Text, so that repeated calls agree, but with another number.
  std::mt19937 random(11);
  std::string bytes;
  while (bytes.size() < size) {
    // Records with a repeating layout and varying fields, as executables have.
    bytes += std::string("\x4D\x5A\x90\x00\x03\x00\x00\x00", 8);
    // Of these 24 bytes, the eight whose index divides by 3 take one of four values and the other
    // sixteen take one of 256. With the eight fixed bytes before them a record has 32 bytes, which
    // compresses in part: less well than Text, better than Random.
    for (int i = 0; i < 24; ++i) bytes += static_cast<char>(random() % (i % 3 ? 256 : 4));
  }
  bytes.resize(size);
  return bytes;
}

std::string Random(std::size_t size) {
  // Bytes without a pattern do not shrink, so pack stores them. That is how the tests get stored
  // blocks without the --store option.
  std::mt19937 random(13);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The files every round trip packs: name on the host, name in the archive,
// content.
struct Sample {
  std::string hostName;
  // The name pack derives when none is given: the host name in capitals.
  std::string memberName;
  std::string content;
};

const std::vector<Sample>& Samples() {
  // The last two sizes lie on the edge of a block, which holds at most 65001 bytes: exact.txt
  // fills one block and plusone.txt needs a second for its last byte. The empty file makes a
  // member without data, and the run of one letter is the extreme of what can be compressed. Being
  // static, the list is built once, and the tests may index it beside the members of an archive,
  // since pack keeps the order of its operands.
  static const std::vector<Sample> samples = {
      {"readme.txt", "README.TXT", Text(150000)},
      {"Program.EXE", "PROGRAM.EXE", Binary(140000)},
      {"noise.dat", "NOISE.DAT", Random(70000)},
      {"repeat", "REPEAT", std::string(200000, 'a')},
      {"empty.dat", "EMPTY.DAT", ""},
      {"exact.txt", "EXACT.TXT", Text(65001)},
      {"plusone.txt", "PLUSONE.TXT", Text(65002)},
  };
  return samples;
}

// The blocks of an archive, read here independently of the program.
struct ParsedMember {
  std::string name;
  // The kind byte of each block and its data as it stands in the archive, still compressed where
  // the kind is not 0.
  std::vector<std::pair<std::uint8_t, std::string>> blocks;
};

// Walks an archive by its layout. A member is a header of 43 bytes with the name in 13 bytes from
// offset 30, then blocks, then an end block. A block is a length of two bytes, a kind byte and the
// data; the kind 0xFF marks the end block. Lengths are not compared with the bytes that are left,
// so the input must be a whole archive, as pack writes it.
std::vector<ParsedMember> ParseArchive(const std::string& bytes) {
  std::vector<ParsedMember> members;
  std::size_t at = 0;
  // Low byte first: E9 FD is 0xE9 + 0xFD * 256 = 65001. The casts to an unsigned byte come first
  // because char may be signed, and a value of 0x80 or more would otherwise widen to a negative
  // number.
  const auto word = [&bytes](std::size_t offset) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                    static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
  };
  while (bytes.size() - at >= 43) {
    ParsedMember member;
    // The name field is filled up with zero bytes. Going through c_str ends the string at the
    // first of them, so that it compares equal to a plain name.
    member.name = bytes.substr(at + 30, 13).c_str();
    at += 43;
    while (bytes.size() - at >= 3 && static_cast<std::uint8_t>(bytes[at + 2]) != 0xFF) {
      const std::size_t length = word(at);
      member.blocks.emplace_back(static_cast<std::uint8_t>(bytes[at + 2]),
                                 bytes.substr(at + 3, length));
      at += 3 + length;
    }
    // Steps over the end block, three bytes without data, to the next header.
    at += 3;
    members.push_back(member);
  }
  return members;
}

// The parameter holds the options that go between the command and the archive's name; the files
// and checks are the same for all of them.
class RoundTripTest : public QarTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RoundTripTest, PackThenExtractRestoresBytesAndStamps) {
  test::MakeHostDirectory(Path("src"));
  test::MakeHostDirectory(Path("out"));
  // The order on the command line is options, archive, files. The files come in the order of
  // Samples(), which the comparison by index further down needs.
  std::vector<std::string> arguments{"pack"};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  arguments.push_back("PACK.QAR");
  for (const Sample& sample : Samples()) {
    test::WriteHostFile(Path("src/" + sample.hostName), sample.content);
    // Set after the content is written, since writing would move the modification time to the
    // present.
    SetModified(Path("src/" + sample.hostName), FixedTime());
    arguments.push_back("src/" + sample.hostName);
  }

  const ChildEnd pack = Qar(arguments);
  // An assertion, because the later steps all read the archive that this run makes.
  ASSERT_EQ(pack.status, 0) << Describe(pack);
  const ChildEnd tested = Qar({"test", "PACK.QAR"});
  EXPECT_EQ(tested.status, 0) << Describe(tested);
  const ChildEnd extract = Qar({"extract", "PACK.QAR", "-C", "out"});
  ASSERT_EQ(extract.status, 0) << Describe(extract);
  // Standard error is no terminal here: no progress line, however long it took.
  EXPECT_EQ(pack.errors + tested.errors + extract.errors, "");

  EXPECT_TRUE(test::HostExists(Path("PACK.QAR"))) << "extract keeps the archive";
  for (const Sample& sample : Samples()) {
    const std::string extracted = Path("out/" + sample.memberName);
    ASSERT_TRUE(test::HostExists(extracted)) << sample.memberName;
    EXPECT_TRUE(test::ReadHostFile(extracted) == sample.content) << sample.memberName;
    // The stamp comes back to the second, because its seconds are even; the packed time counts in
    // steps of two.
    EXPECT_EQ(Modified(extracted), FixedTime()) << sample.memberName;
  }

  // Every block within the capacity, each compressed one a stream that an
  // independent decoder expands to the same bytes.
  const std::vector<ParsedMember> members = ParseArchive(test::ReadHostFile(Path("PACK.QAR")));
  ASSERT_EQ(members.size(), Samples().size());
  // With --store no block may be compressed; with the other options, either kind may turn up, as
  // pack stores what does not shrink.
  const bool stored = GetParam() == std::vector<std::string>{"--store"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, Samples()[i].memberName);
    std::string content;
    for (const auto& [kind, data] : members[i].blocks) {
      EXPECT_LE(data.size(), 65001u);
      EXPECT_TRUE(kind == 0 || !stored);
      if (kind == 0) {
        content += data;
        continue;
      }
#ifdef QI_HAVE_STORMLIB
      std::vector<std::uint8_t> expanded;
      // The expansion goes through StormLib, not through qar's own code. An error shared by qar's
      // compressor and decompressor would pass the round trip above, but not this comparison.
      ASSERT_TRUE(test::StormExplode(
          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), expanded));
      content.append(expanded.begin(), expanded.end());
#else
      // Without StormLib a compressed block cannot be expanded here, so this leaves the member at
      // its first one; the comparison of contents below is compiled out as well.
      content.clear();
      break;
#endif
    }
#ifdef QI_HAVE_STORMLIB
    EXPECT_TRUE(content == Samples()[i].content) << Samples()[i].memberName;
#endif
  }
}

// The dictionary size is given once as a separate argument and once after an equals sign. The two
// modes, the storing and the best compression each have a run, as has the plain default.
INSTANTIATE_TEST_SUITE_P(Options, RoundTripTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--binary"},
                                           std::vector<std::string>{"--ascii"},
                                           std::vector<std::string>{"--dict", "1024"},
                                           std::vector<std::string>{"--dict=2048", "--ascii"},
                                           std::vector<std::string>{"--store"},
                                           std::vector<std::string>{"--best"}));

TEST_F(QarTest, CompressesWhatShrinksAndStoresWhatDoesNot) {
  test::WriteHostFile(Path("text.txt"), Text(100000));
  test::WriteHostFile(Path("noise.dat"), Random(100000));
  // Both files have 100000 bytes, more than one block holds, so each member must come out as two
  // blocks: 65001 bytes and the remaining 34999.
  ASSERT_EQ(Qar({"pack", "PACK.QAR", "text.txt", "noise.dat"}).status, 0);

  const std::vector<ParsedMember> members = ParseArchive(test::ReadHostFile(Path("PACK.QAR")));
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(members[0].blocks.size(), 2u);
  for (const auto& [kind, data] : members[0].blocks) {
    EXPECT_NE(kind, 0);
    // A bound far below the 65001 bytes that went into the first block. It shows a real gain
    // without tying the test to an exact compressed size, which may change with the compressor.
    EXPECT_LT(data.size(), 30000u);
  }
  ASSERT_EQ(members[1].blocks.size(), 2u);
  EXPECT_EQ(members[1].blocks[0].first, 0);
  // A stored block is as long as the data it holds, so the first one is full to the capacity and
  // the second takes the rest.
  EXPECT_EQ(members[1].blocks[0].second.size(), 65001u);
  EXPECT_EQ(members[1].blocks[1].second.size(), 100000u - 65001u);
}

TEST_F(QarTest, HeaderCarriesAttributeStampSizeAndName) {
  test::WriteHostFile(Path("Run.Cmd"), "echo");
  chmod(Path("Run.Cmd").c_str(), 0555);  // read-only, and the three execute bits
  SetModified(Path("Run.Cmd"), FixedTime());
  ASSERT_EQ(Qar({"pack", "PACK.QAR", "Run.Cmd"}).status, 0);

  const std::string bytes = test::ReadHostFile(Path("PACK.QAR"));
  // The header's 43 bytes, a block head of 3, the 4 bytes of content and an end block of 3,
  // together 53. It must hold before the slices below are taken.
  ASSERT_EQ(bytes.size(), 43u + 3 + 4 + 3);
  EXPECT_EQ(bytes.substr(0, 21), std::string(21, '\0'));
  // Mode 0555 lacks the write permission, which gives read-only, 0x01, and has the three execute
  // bits, which give hidden 0x02, system 0x04 and archive 0x20.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[21]), 0x01 | 0x02 | 0x04 | 0x20);
  // Hours, minutes and half seconds packed into one word: 6 * 2048 + 7 * 32 + 4 = 0x30E4, with the
  // low byte first. The bytes are compared as strings of a stated length, because a literal alone
  // would end at a zero byte.
  EXPECT_EQ(bytes.substr(22, 2), std::string("\xE4\x30", 2));  // 06:07:08
  // The year counts from 1980: 23 * 512 + 4 * 32 + 5 = 0x2E85, again low byte first.
  EXPECT_EQ(bytes.substr(24, 2), std::string("\x85\x2E", 2));  // 2003-04-05
  EXPECT_EQ(bytes.substr(26, 4), std::string("\x04\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(30, 13), std::string("RUN.CMD\0\0\0\0\0\0", 13));
  // The block of four stored bytes and after it the end block, whose length is 0 and whose kind is
  // 0xFF. The stated length of 10 keeps the zero bytes in the expected string.
  EXPECT_EQ(bytes.substr(43), std::string("\x04\x00\x00"
                                          "echo"
                                          "\x00\x00\xFF",
                                          10));
}

TEST_F(QarTest, InstallerExtractsWhatQarPacked) {
  test::WriteHostFile(Path("readme.txt"), Text(90000));
  test::WriteHostFile(Path("prog.exe"), Binary(70000));
  SetModified(Path("readme.txt"), FixedTime());
  // One hour apart from the other file, so that a single stamp given to both of them would be
  // noticed.
  SetModified(Path("prog.exe"), FixedTime() - 3600);
  ASSERT_EQ(Qar({"pack", "PACK.QAR", "readme.txt", "prog.exe"}).status, 0);
  test::MakeHostDirectory(Path("install"));
  // Moved, not copied: the installer runs in a directory that holds nothing but the archive, so
  // whatever is found there afterwards came out of it.
  std::filesystem::rename(Path("PACK.QAR"), Path("install/PACK.QAR"));

  const ChildEnd run = RunProgram(QI_BINARY_DIR "/qinstall", {"-E", "PACK.QAR"}, Path("install"));

  ASSERT_EQ(run.status, 0) << Describe(run);
  // The installer erases an archive once it is unpacked. That is the difference from qar's
  // extract, which the round trip shows to keep it.
  EXPECT_FALSE(test::HostExists(Path("install/PACK.QAR")));
  EXPECT_TRUE(test::ReadHostFile(Path("install/README.TXT")) == Text(90000));
  EXPECT_TRUE(test::ReadHostFile(Path("install/PROG.EXE")) == Binary(70000));
  EXPECT_EQ(Modified(Path("install/README.TXT")), FixedTime());
  EXPECT_EQ(Modified(Path("install/PROG.EXE")), FixedTime() - 3600);
  EXPECT_NE(run.output.find("Expanding README.TXT"), std::string::npos) << run.output;
}

// --- Refusals of pack ----------------------------------------------------------

struct PackRefusal {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores
  // only; hence the words run together.
  const char* label;
  std::vector<std::string> files;  // created unless listed in `absent`
  std::vector<std::string> absent;
  std::string archive;
  std::string named;  // what the complaint must name
  int status;         // 2 for a name, 3 for a file not read, 4 for the archive not written
};

// One refusal per parameter. The set-up is the same for all of them and holds every directory and
// file that some case needs.
class PackRefusalTest : public QarTest, public ::testing::WithParamInterface<PackRefusal> {};

TEST_P(PackRefusalTest, WritesNothingAndNamesTheCulprit) {
  const PackRefusal& refusal = GetParam();
  test::MakeHostDirectory(Path("a"));
  test::MakeHostDirectory(Path("b"));
  test::MakeHostDirectory(Path("subdir"));
  test::WriteHostFile(Path("good.txt"), "good");
  // Stands where one case wants a directory, in plain/NEW.QAR.
  test::WriteHostFile(Path("plain"), "a plain file");
  test::WriteHostFile(Path("OLD.QAR"), "old archive");
  for (const std::string& file : refusal.files) {
    // A file listed as absent is left out, and subdir exists already as a directory, which cannot
    // be written as a file. Both are handed to pack all the same.
    if (std::find(refusal.absent.begin(), refusal.absent.end(), file) == refusal.absent.end() &&
        file != "subdir") {
      test::WriteHostFile(Path(file), "content");
    }
  }
  // Taken after the set-up and before the run, so the later comparison finds an archive made by
  // mistake as well as a temporary file left behind.
  const std::vector<std::string> before = DirectoryNames(dir_.Path());
  // good.txt goes first, so pack meets a file it could take before the one it must refuse.
  // Refusing only after the archive had been begun would show in the directory or in OLD.QAR.
  std::vector<std::string> arguments{"pack", refusal.archive, "good.txt"};
  arguments.insert(arguments.end(), refusal.files.begin(), refusal.files.end());

  const ChildEnd run = Qar(arguments);

  EXPECT_EQ(run.status, refusal.status) << Describe(run);
  EXPECT_NE(run.errors.find(refusal.named), std::string::npos) << Describe(run);
  EXPECT_EQ(DirectoryNames(dir_.Path()), before) << "no archive, no temporary file";
  EXPECT_EQ(test::ReadHostFile(Path("OLD.QAR")), "old archive");
}

// Most cases aim at OLD.QAR, whose content must survive. SameArchiveName takes two different files
// whose names agree once they are in capitals, and the second is the one named. The euro sign has
// no place in code page 437, so no member name can hold it. The last two cases fail on the
// archive's own path, which gives status 4 instead of 2 or 3.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PackRefusalTest,
    ::testing::Values(
        PackRefusal{"StemTooLong", {"toolongname.txt"}, {}, "OLD.QAR", "toolongname.txt", 2},
        PackRefusal{"ExtensionTooLong", {"page.html"}, {}, "OLD.QAR", "page.html", 2},
        PackRefusal{"TwoDots", {"a.b.c"}, {}, "OLD.QAR", "a.b.c", 2},
        PackRefusal{"Blank", {"two words.txt"}, {}, "OLD.QAR", "two words.txt", 2},
        PackRefusal{"TrailingDot", {"name."}, {}, "OLD.QAR", "name.", 2},
        PackRefusal{"LeadingDot", {".profile"}, {}, "OLD.QAR", ".profile", 2},
        PackRefusal{"NoCodePage437Form", {"\u20AC.txt"}, {}, "OLD.QAR", "\u20AC.txt", 2},
        PackRefusal{"Missing", {"missing.txt"}, {"missing.txt"}, "OLD.QAR", "missing.txt", 3},
        PackRefusal{"Directory", {"subdir"}, {}, "OLD.QAR", "subdir", 3},
        PackRefusal{"SameArchiveName", {"a/x.txt", "b/X.TXT"}, {}, "OLD.QAR", "b/X.TXT", 2},
        PackRefusal{"ArchiveInMissingDirectory", {}, {}, "nodir/NEW.QAR", "nodir/NEW.QAR", 4},
        PackRefusal{"ArchiveBelowAFile", {}, {}, "plain/NEW.QAR", "plain/NEW.QAR", 4}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QarTest, FailureWhilePackingLeavesNoHalfArchive) {
  // /proc reports a size of 0 for a file that has content: the member turns
  // out different from what was checked once writing has begun.
  if (!test::HostExists("/proc/version")) GTEST_SKIP() << "no /proc";
  // Large enough for more than one block, and packed first: output exists already when the second
  // file turns out to be wrong.
  test::WriteHostFile(Path("good.txt"), Text(100000));
  test::WriteHostFile(Path("PACK.QAR"), "old archive");

  const ChildEnd run = Qar({"pack", "PACK.QAR", "good.txt", "/proc/version"});

  // The complaint is about an input file, hence 3 and not the 4 of an archive that cannot be
  // written.
  EXPECT_EQ(run.status, 3) << Describe(run);
  EXPECT_NE(run.errors.find("/proc/version"), std::string::npos) << Describe(run);
  // The old archive and the input are there and nothing else, so the partial output is gone too.
  EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"PACK.QAR", "good.txt"}));
  EXPECT_EQ(test::ReadHostFile(Path("PACK.QAR")), "old archive");
}

// A file that changes while it is packed is refused, naming it, and the old
// archive stays. One that keeps growing (a log being written) is read only up
// to the size it had when opened, so the packing ends at once instead of
// chasing its end. The writers change the size without filling the disk:
// holes, faster than any packing reads them.
TEST_F(QarTest, PackOfAFileThatChangesMeanwhileEndsAndNamesIt) {
  struct Case {
    const char* name;
    // The size at which the file is created. The writer begins with the size after it, so its
    // first step already changes the file.
    off_t start;
    off_t (*next)(off_t size);  // the size after `size`; the writer goes on until killed
  };
  // Both start at 8 MiB: a pack long enough that the writer, however late a
  // busy machine runs it, changes the file while the pack lasts.
  const Case cases[] = {
      {"keeps growing", 8 << 20, [](off_t size) { return size + (off_t{1} << 20); }},
      {"shrinks and grows back", 8 << 20,
       [](off_t size) { return size == (8 << 20) ? off_t{4 << 20} : off_t{8 << 20}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteHostFile(Path("changing.log"), Text(static_cast<std::size_t>(c.start)));
    test::WriteHostFile(Path("PACK.QAR"), "old archive");
    // The child keeps changing the file while the parent waits for qar. The file is complete
    // before the fork, so qar cannot meet it half written by the test itself.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Opened without truncation: the content stays, and only ftruncate changes the size from
      // here on.
      const int fd = open(Path("changing.log").c_str(), O_WRONLY);
      // The growing file gains 1 MiB a step and would stop at 4 TiB. The other case swings between
      // 4 and 8 MiB and has no end of its own; it runs until it is killed.
      for (off_t size = c.next(c.start); size < (off_t{1} << 42); size = c.next(size)) {
        // A host that allows no file so large ends the growth here; by then the size has changed
        // many times.
        if (ftruncate(fd, size) != 0) break;
        usleep(100);
      }
      // The child must not return into the test, or it would run the rest of the suite a second
      // time. It sleeps until the parent's signal, and _exit covers the case that pause returns.
      pause();
      _exit(0);
    }

    const ChildEnd run = Qar({"pack", "PACK.QAR", "changing.log"});
    // The writer is killed and waited for before the checks and the next round. One still running
    // would change the new file of the same name, and one not waited for would stay behind as a
    // zombie.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);

    // In the second case the file may be back at its first size when qar looks again; it must be
    // refused even so.
    EXPECT_EQ(run.status, 3) << Describe(run);
    EXPECT_NE(run.errors.find("qar: changing.log: changed while it was packed"), std::string::npos)
        << Describe(run);
    EXPECT_EQ(test::ReadHostFile(Path("PACK.QAR")), "old archive");
    EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"PACK.QAR", "changing.log"}));
  }
}

TEST_F(QarTest, StampsOutsideWhatTheWordsHoldAreClamped) {
  test::WriteHostFile(Path("old.txt"), "x");
  // Time 0 lies before 1980, where the packed date begins, in whichever time zone the test runs.
  SetModified(Path("old.txt"), 0);  // 1970
  ASSERT_EQ(Qar({"pack", "PACK.QAR", "old.txt"}).status, 0);
  const std::string bytes = test::ReadHostFile(Path("PACK.QAR"));
  // The date word is 0x0021: year 0, month 1, day 1. An all-zero word would name month 0 and day
  // 0, which is no date, so the lowest valid one is written.
  EXPECT_EQ(bytes.substr(22, 4), std::string("\x00\x00\x21\x00", 4));  // 1980-01-01 00:00:00
}

// --- Extract -------------------------------------------------------------------

TEST_F(QarTest, ExtractRefusesNamesThatLeaveTheDirectory) {
  test::MakeHostDirectory(Path("out"));
  // Ways out of the target directory: a parent reached with either separator, a drive letter and
  // the bare parent name. The harmless member comes last, to show that the refusals do not end the
  // extraction.
  ArchiveBuilder()
      .StoredMember("..\\UP1.TXT", "1")
      .StoredMember("../UP2.TXT", "2")
      .StoredMember("C:UP3.TXT", "3")
      .StoredMember("..", "4")
      .StoredMember("OK.TXT", "ok")
      .WriteTo(Path("PACK.QAR"));

  const ChildEnd run = Qar({"extract", "PACK.QAR", "-C", "out"});

  // Status 4 although one file was written: a single refused member is enough.
  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_EQ(DirectoryNames(Path("out")), std::vector<std::string>{"OK.TXT"});
  // The parent of out holds what it held before, so neither of the two names with a parent step
  // got through.
  EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"PACK.QAR", "out"}));
  // The bare \"..\" is not looked for, since the first two names contain it and the search would
  // prove nothing.
  for (const char* name : {"..\\UP1.TXT", "../UP2.TXT", "C:UP3.TXT"}) {
    EXPECT_NE(run.errors.find(name), std::string::npos) << Describe(run);
  }
}

TEST_F(QarTest, ExtractReplacesExistingFilesOnlyWhenAskedTo) {
  ArchiveBuilder()
      .StoredMember("A.TXT", "new")
      .StoredMember("B.TXT", "first")
      .StoredMember("B.TXT", "second")  // the later member of a name wins
      .WriteTo(Path("PACK.QAR"));
  // On one thread, and with the files made ahead on another.
  for (const std::string jobs : {"1", "2"}) {
    SCOPED_TRACE("-j " + jobs);
    const std::string out = "out" + jobs;
    test::MakeHostDirectory(Path(out));
    // In small letters, while the member is A.TXT: names are compared without regard to case, as
    // DOS does, even where the host's files differ by it.
    test::WriteHostFile(Path(out + "/a.txt"), "old");

    const ChildEnd kept = Qar({"extract", "-j", jobs, "PACK.QAR", "-C", out});
    EXPECT_EQ(kept.status, 4) << Describe(kept);
    EXPECT_NE(kept.errors.find("A.TXT"), std::string::npos) << Describe(kept);
    EXPECT_NE(kept.errors.find("--overwrite"), std::string::npos) << Describe(kept);
    // B.TXT occurs twice in the archive, and the second replaces the first without a complaint.
    // The rule against replacing covers files that were there before the command, not those it
    // made itself.
    EXPECT_EQ(kept.errors.find("B.TXT"), std::string::npos) << Describe(kept);
    EXPECT_EQ(test::ReadHostFile(Path(out + "/a.txt")), "old");
    EXPECT_EQ(test::ReadHostFile(Path(out + "/B.TXT")), "second");

    const ChildEnd replaced = Qar({"extract", "-j", jobs, "--overwrite", "PACK.QAR", "-C", out});
    EXPECT_EQ(replaced.status, 0) << Describe(replaced);
    // Read by its old name in small letters: the new content goes to the file that was there, and
    // no second file beside it takes its place.
    EXPECT_EQ(test::ReadHostFile(Path(out + "/a.txt")), "new");
    EXPECT_EQ(test::ReadHostFile(Path(out + "/B.TXT")), "second");
  }
}

TEST_F(QarTest, ExtractNeverReplacesTheArchiveItReads) {
  ArchiveBuilder()
      .StoredMember("pack.qar", "would empty the archive")
      .StoredMember("LATER.TXT", "later")
      .WriteTo(Path("PACK.QAR"));
  // Kept for comparison. Replacing the archive would also destroy the data of the members that are
  // still to be read.
  const std::string before = test::ReadHostFile(Path("PACK.QAR"));

  // The target is the directory of the archive itself, and the first member's name differs from
  // the archive's only in case. Even --overwrite does not allow that one.
  const ChildEnd run = Qar({"extract", "--overwrite", "PACK.QAR", "-C", "."});

  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_NE(run.errors.find("is the archive being read"), std::string::npos) << Describe(run);
  EXPECT_EQ(test::ReadHostFile(Path("PACK.QAR")), before);
  // The refusal concerns one member; the one after it is still extracted.
  EXPECT_EQ(test::ReadHostFile(Path("LATER.TXT")), "later");
}

// -C makes every missing level of DIR, once an archive could be opened; a
// DIR below a file cannot be made.
TEST_F(QarTest, ExtractMakesAMissingDirectory) {
  ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(Path("PACK.QAR"));
  const ChildEnd made = Qar({"extract", "-q", "PACK.QAR", "-C", "new/deeper/deepest"});
  EXPECT_EQ(made.status, 0) << Describe(made);
  EXPECT_EQ(test::ReadHostFile(Path("new/deeper/deepest/A.TXT")), "a");

  // The archive is opened before the directory is made, so a mistyped archive name leaves no empty
  // directory behind.
  const ChildEnd missing = Qar({"extract", "NONE.QAR", "-C", "unmade"});
  EXPECT_EQ(missing.status, 3) << Describe(missing);
  EXPECT_FALSE(test::HostExists(Path("unmade"))) << "nothing made for an archive not read";

  test::WriteHostFile(Path("plain"), "a file");
  const ChildEnd below = Qar({"extract", "PACK.QAR", "-C", "plain/sub"});
  EXPECT_EQ(below.status, 4) << Describe(below);
  EXPECT_NE(below.errors.find("qar: plain/sub: cannot create: "), std::string::npos)
      << Describe(below);
}

// --- List and test -------------------------------------------------------------

struct DamagedArchive {
  const char* label;
  // The whole archive. By its builder it starts with the sound member FINE.TXT, and the damage
  // lies in or after BROKEN.TXT.
  std::string bytes;
};

// Both commands see the same bytes, so a damage that one of them overlooks shows up here.
class DamagedArchiveTest : public QarTest, public ::testing::WithParamInterface<DamagedArchive> {};

TEST_P(DamagedArchiveTest, ListAndTestReportIt) {
  test::WriteHostFile(Path("BAD.QAR"), GetParam().bytes);

  const ChildEnd list = Qar({"list", "BAD.QAR"});
  const ChildEnd tested = Qar({"test", "BAD.QAR"});

  EXPECT_EQ(list.status, 1) << Describe(list);
  // A listing still shows the damaged member and marks it, instead of stopping ahead of it.
  EXPECT_NE(list.output.find("BROKEN.TXT"), std::string::npos) << Describe(list);
  EXPECT_NE(list.output.find("  damaged at offset "), std::string::npos) << Describe(list);
  EXPECT_NE(list.errors.find("BAD.QAR"), std::string::npos) << Describe(list);
  EXPECT_EQ(tested.status, 1) << Describe(tested);
  const std::size_t broken = tested.output.find("BROKEN.TXT");
  ASSERT_NE(broken, std::string::npos) << Describe(tested);
  // The first FAILED after BROKEN.TXT must be the first in the whole output, so no member before
  // it was reported as failed. Two searches that both find nothing would agree as well, which is
  // why the next line asks for the word itself.
  EXPECT_EQ(tested.output.find("FAILED: ", broken), tested.output.find("FAILED: "))
      << Describe(tested);
  EXPECT_NE(tested.output.find("FAILED: "), std::string::npos) << Describe(tested);
  // The sound member in front still passes; damage counts against the member it is in.
  EXPECT_NE(tested.output.find("FINE.TXT       ok"), std::string::npos) << Describe(tested);
  EXPECT_NE(tested.errors.find("BAD.QAR"), std::string::npos) << Describe(tested);
  EXPECT_EQ(test::ReadHostFile(Path("BAD.QAR")), GetParam().bytes) << "never changed";
}

// Starts an archive with one sound member of 43 + 3 + 2 + 3 = 51 bytes, so what a test adds behind
// it begins at offset 51. The two zeros are its date and time. The builder is returned, so that
// calls can be chained on to it.
ArchiveBuilder FineFirst() {
  ArchiveBuilder builder;
  builder.Member("FINE.TXT", 0, 0, 2).Stored("ok").End();
  return builder;
}

// Each case breaks one rule of the format: the compressed data, the length that a block announces,
// the capacity of a block as stored or as expanded, the end block, or the size in the header. The
// overlong block is a single byte above the capacity of 65001, and the size field is one more than
// the four bytes present.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedArchiveTest,
    ::testing::Values(
        DamagedArchive{"BadCompressedBlock", FineFirst()
                                                 .Member("BROKEN.TXT", 0, 0, 19715)
                                                 .Compressed(test::ReadVector("cut-half.imp"))
                                                 .End()
                                                 .Bytes()},
        DamagedArchive{"EndsInsideABlock",
                       FineFirst().Member("BROKEN.TXT", 0, 0, 10).Block(10, 0, "abc").Bytes()},
        DamagedArchive{"OverlongBlock", FineFirst()
                                            .Member("BROKEN.TXT")
                                            .Block(65002, 0, std::string(65002, 'x'))
                                            .End()
                                            .Bytes()},
        DamagedArchive{"ExpandsPastTheCapacity",
                       FineFirst()
                           .Member("BROKEN.TXT", 0, 0, 65001)
                           .Compressed(test::ReadVector("run70000-bin-4096.imp"))
                           .End()
                           .Bytes()},
        // Cut exactly where a block ends: no end block, less than the size.
        DamagedArchive{"EndsAtABlockBoundaryShortOfItsSize",
                       FineFirst().Member("BROKEN.TXT", 0, 0, 100).Stored("part").Bytes()},
        DamagedArchive{"SizeFieldDiffers",
                       FineFirst().Member("BROKEN.TXT", 0, 0, 5).Stored("four").End().Bytes()}),
    [](const auto& info) { return std::string(info.param.label); });

// A member whose name is no plain file name is no damage: list and test call
// the archive sound and say beside the member that extract refuses its name,
// as extract and the installer do.
TEST_F(QarTest, AMemberNameExtractRefusesIsNoDamage) {
  FineFirst().Member("..\\UNSAFE.TXT", 0, 0, 1).Stored("x").End().WriteTo(Path("PACK.QAR"));
  // The same words are expected from list, from its JSON form and from test, so a change of the
  // text has to be made for all three at once.
  const std::string refusal = "extract refuses the name: it is no plain file name";

  const ChildEnd list = Qar({"list", "PACK.QAR"});
  EXPECT_EQ(list.status, 0) << Describe(list);
  // The remark stands behind the attribute letters on the member's own line, where a damage would
  // be reported too.
  EXPECT_NE(list.output.find("00:00:00  ---A  " + refusal + "\n"), std::string::npos)
      << Describe(list);
  EXPECT_EQ(list.output.find("damaged"), std::string::npos) << Describe(list);

  const ChildEnd json = Qar({"list", "--json", "PACK.QAR"});
  // Sound for the archive as a whole, and below sound for the member as well; the refusal is a
  // field of its own beside the status.
  EXPECT_NE(json.output.find("\"status\": \"sound\", \"members\""), std::string::npos);
  EXPECT_NE(json.output.find("\"status\": \"sound\", \"refused\": \"" + refusal + "\"}"),
            std::string::npos)
      << Describe(json);

  // Searching for lost members takes its own way through the archive, so the verdict is checked
  // with and without it.
  for (const bool salvage : {false, true}) {
    SCOPED_TRACE(salvage ? "--salvage" : "");
    const ChildEnd tested =
        salvage ? Qar({"test", "--salvage", "PACK.QAR"}) : Qar({"test", "PACK.QAR"});
    EXPECT_EQ(tested.status, 0) << Describe(tested);
    EXPECT_NE(tested.output.find("..\\UNSAFE.TXT  ok; " + refusal + "\n"), std::string::npos)
        << Describe(tested);
  }

  test::MakeHostDirectory(Path("out"));
  const ChildEnd extracted = Qar({"extract", "-q", "PACK.QAR", "-C", "out"});
  // Here the name does matter: the commands that only read end with 0, and the one that would
  // write the file ends with 4.
  EXPECT_EQ(extracted.status, 4) << Describe(extracted);
  EXPECT_EQ(extracted.errors,
            "qar: PACK.QAR: member ..\\UNSAFE.TXT would leave the directory; refused\n");
}

TEST_F(QarTest, TestPassesASoundArchiveAndNotesTrailingBytes) {
  // The four bytes behind the end block are made of 0x1A and zero, which count as padding. The
  // length is stated because one of the zeros lies inside the string.
  ArchiveBuilder()
      .Member("A.TXT", 0, 0, 1)
      .Stored("a")
      .End()
      .Raw(std::string("\x1A\0\x1A\x1A", 4))
      .WriteTo(Path("PACK.QAR"));
  for (const char* command : {"test", "list"}) {
    const ChildEnd run = Qar({command, "PACK.QAR"});
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_NE(run.output.find("(4 bytes of padding after the last member, ignored)\n"),
              std::string::npos)
        << Describe(run);
    // The remark goes to standard output together with the result, and standard error stays free
    // for problems.
    EXPECT_EQ(run.errors, "") << "padding is no problem";
  }
  EXPECT_NE(Qar({"test", "PACK.QAR"}).output.find("A.TXT          ok"), std::string::npos);
}

// Bytes at the end that are no padding are a member header cut short; a file
// that ends before its first header is whole is no archive at all.
TEST_F(QarTest, ShortBytesThatAreNoPaddingAreNeverSound) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* complaint;
  };
  // The first archive breaks off after 30 of the 43 bytes of its second header. The offset 51 in
  // its complaint is the length of FineFirst(). The text file is shorter than one header, so there
  // is nothing that could count as a member.
  const Case cases[] = {
      {"a header cut after a member",
       FineFirst().Bytes() + ArchiveBuilder().Member("NEXT.TXT").Bytes().substr(0, 30),
       "damaged at offset 51: the archive ends inside a member header"},
      {"a six-byte text file", "hello\n", "not a package archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::WriteHostFile(Path("CUT.QAR"), c.bytes);
    for (const char* command : {"list", "test", "extract"}) {
      const ChildEnd run = Qar({command, "CUT.QAR"});
      EXPECT_EQ(run.status, 1) << command << "\n" << Describe(run);
      // For extract the status alone is checked. The view makes this a comparison of text;
      // comparing the two pointers would say nothing about it.
      if (std::string_view(command) != "extract") {
        EXPECT_NE(run.errors.find(c.complaint), std::string::npos) << command << "\n"
                                                                   << Describe(run);
      }
    }
  }
}

TEST_F(QarTest, MissingArchiveIsNamed) {
  for (const char* command : {"list", "test", "extract", "delete"}) {
    // The second operand is another archive to list and test, and a pattern to extract and delete.
    // Either way the missing first one has to be named, and the status is that of a file not read.
    const ChildEnd run = Qar({command, "NONE.QAR", "X.TXT"});
    EXPECT_EQ(run.status, 3) << command << "\n" << Describe(run);
    EXPECT_NE(run.errors.find("NONE.QAR"), std::string::npos) << command << "\n" << Describe(run);
  }
}

// --- Every core ------------------------------------------------------------------

class JobsTest : public QarTest {
 protected:
  // The sample files in src/, with the fixed stamp; their paths for pack.
  std::vector<std::string> WriteSamples() {
    // Same files, names and stamps as in the round trip, so that the archives made from them have
    // members with one block, with several and with none.
    test::MakeHostDirectory(Path("src"));
    std::vector<std::string> paths;
    for (const Sample& sample : Samples()) {
      test::WriteHostFile(Path("src/" + sample.hostName), sample.content);
      SetModified(Path("src/" + sample.hostName), FixedTime());
      paths.push_back("src/" + sample.hostName);
    }
    return paths;
  }
};

TEST_F(JobsTest, PackWritesTheSameArchiveWhateverTheJobs) {
  const std::vector<std::string> files = WriteSamples();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--ascii", "--dict=2048"}}) {
    std::string first;
    std::string firstOut;
    // The run on one thread comes first and sets the reference for the others. The same archive
    // name is used each time, so each run replaces the archive of the run before.
    for (const char* jobs : {"1", "2", "8"}) {
      std::vector<std::string> arguments{"pack", "-j", jobs};
      arguments.insert(arguments.end(), options.begin(), options.end());
      arguments.push_back("J.QAR");
      arguments.insert(arguments.end(), files.begin(), files.end());
      const ChildEnd run = Qar(arguments);
      ASSERT_EQ(run.status, 0) << Describe(run);
      const std::string archive = test::ReadHostFile(Path("J.QAR"));
      // An empty reference marks the first run; an archive of these files is never empty.
      if (first.empty()) {
        first = archive;
        firstOut = run.output;
        continue;
      }
      EXPECT_TRUE(archive == first) << "-j " << jobs;
      // The messages must come in the order of the files too, even if a later file was finished
      // first.
      EXPECT_EQ(run.output, firstOut) << "-j " << jobs;
    }
  }
}

// Damage in the middle of an archive of many blocks, so that workers are
// ahead of it and behind it when it is met.
class ParallelDamageTest : public JobsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ParallelDamageTest, SeveralJobsReportWhatOneReports) {
  const std::vector<std::string> files = WriteSamples();
  std::vector<std::string> arguments{"pack", "-j", "1", "SOUND.QAR"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  // Packed with one job, so the sound archive does not depend on the parallel packing that another
  // test covers.
  ASSERT_EQ(Qar(arguments).status, 0);
  std::string bytes = test::ReadHostFile(Path("SOUND.QAR"));
  const std::string damage = GetParam();
  if (damage == "flipped") {
    // Sixteen bytes from one third of the archive on have half of their bits turned over.
    for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 16; ++at) bytes[at] ^= 0x55;
  } else if (damage == "cut") {
    // The last third is lost, which leaves the archive ending early.
    bytes.resize(bytes.size() * 2 / 3);
  } else if (damage == "zeroed") {
    // A stretch of 400 zero bytes, inside the data of the first files.
    std::fill(bytes.begin() + 50000, bytes.begin() + 50400, '\0');
  }
  test::WriteHostFile(Path("BAD.QAR"), bytes);

  // What each command gave with one job, by the command's label. It is the reference for the runs
  // with two and with five.
  std::map<std::string, ChildEnd> one;
  for (const char* jobs : {"1", "2", "5"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const std::string out = std::string("out") + jobs;
    test::MakeHostDirectory(Path(out));
    // Lies inside the directory of the plain extraction, so a listing of that one contains it as
    // well; the comparison of files below has to pass over it.
    const std::string salvaged = out + "/salvaged";
    test::MakeHostDirectory(Path(salvaged));
    // Offsets of blocks and of damage, what salvage finds past it.
    std::map<std::string, ChildEnd> runs = {
        {"test", Qar({"test", "-v", "-j", jobs, "BAD.QAR"})},
        {"test --salvage", Qar({"test", "-v", "--salvage", "-j", jobs, "BAD.QAR"})},
        {"list", Qar({"list", "--json", "--jobs", jobs, "BAD.QAR"})},
        {"extract", Qar({"extract", "-j", jobs, "-C", out, "BAD.QAR"})},
        {"extract --salvage", Qar({"extract", "--salvage", "-j", jobs, "-C", salvaged, "BAD.QAR"})},
    };
    EXPECT_EQ(runs["test"].status, 1) << Describe(runs["test"]);
    for (auto& [command, run] : runs) {
      std::size_t at;
      // The messages contain the output directory, which differs from run to run: out1, out2,
      // out5. Each occurrence becomes DIR, so that the texts can be compared whole. The loop ends
      // because the replacement does not contain what is searched for.
      while ((at = run.output.find(out)) != std::string::npos)
        run.output.replace(at, out.size(), "DIR");
      while ((at = run.errors.find(out)) != std::string::npos)
        run.errors.replace(at, out.size(), "DIR");
    }
    if (one.empty()) {
      one = runs;
      continue;
    }
    for (const auto& [command, run] : runs) {
      // Status, output and errors all have to agree, so the workers may neither reorder their
      // reports nor tell of blocks past the point where a single job would have stopped.
      EXPECT_EQ(run.status, one[command].status) << command;
      EXPECT_EQ(run.output, one[command].output) << command;
      EXPECT_EQ(run.errors, one[command].errors) << command;
    }
    for (const std::string& directory : {out, salvaged}) {
      // Gives the matching directory of the first run: out5/salvaged loses its first four
      // characters and becomes out1/salvaged.
      const std::string reference = "out1" + directory.substr(out.size());
      // The same set of files, and below the same content in them, whether or not a member was
      // left incomplete by the damage.
      EXPECT_EQ(DirectoryNames(Path(directory)), DirectoryNames(Path(reference)));
      for (const std::string& name : DirectoryNames(Path(directory))) {
        if (name == "salvaged") continue;
        EXPECT_TRUE(test::ReadHostFile(Path(directory + "/" + name)) ==
                    test::ReadHostFile(Path(reference + "/" + name)))
            << directory << "/" << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, ParallelDamageTest, ::testing::Values("flipped", "cut", "zeroed"));

// --- Command line ----------------------------------------------------------------

TEST_F(QarTest, HelpAndUsage) {
  for (const char* command : {"pack", "list", "test", "extract", "add", "delete"}) {
    const ChildEnd help = Qar({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    // Searching backwards from position 0 can match at the very start only, so this asks whether
    // the output begins with the usage line.
    EXPECT_EQ(help.output.rfind(std::string("Usage: qar ") + command, 0), 0u) << help.output;
  }
  for (const auto& [shortName, name] :
       {std::pair{"l", "list"}, std::pair{"t", "test"}, std::pair{"x", "extract"}}) {
    // The one-letter names are full equivalents of the commands, down to the text of their help.
    EXPECT_EQ(Qar({"help", shortName}).output, Qar({name, "--help"}).output) << shortName;
  }
  const ChildEnd help = Qar({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Usage: qar COMMAND", 0), 0u) << help.output;
  EXPECT_EQ(Qar({"help", "extract"}).output, Qar({"extract", "--help"}).output);

  const ChildEnd version = Qar({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "qar " QI_VERSION "\n");

  const ChildEnd bare = Qar({});
  // Called without a command, qar counts it as a mistake: status 2 and the usage on standard
  // error, unlike --help, which was asked for and goes to standard output.
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.errors.find("Usage: qar"), std::string::npos) << Describe(bare);

  struct Misuse {
    // The command line that must be refused, and a part of the message that has to explain it.
    std::vector<std::string> arguments;
    std::string complaint;
  };
  for (const Misuse& misuse : std::vector<Misuse>{
           {{"unpack"}, "unknown command 'unpack'"},
           {{"pack", "ONLY.QAR"}, "an archive and at least one file"},
           {{"pack", "--dict", "3000", "A.QAR", "x"}, "1024, 2048 or 4096"},
           {{"pack", "--store", "--best", "A.QAR", "x"}, "exclude each other"},
           {{"pack", "--fast", "A.QAR", "x"}, "unknown option '--fast'"},
           {{"list"}, "an archive is needed"},
           {{"list", "--names", "--json", "A.QAR"}, "exclude each other"},
           {{"extract", "--overwrite", "--skip-existing", "A.QAR"}, "exclude each other"},
           {{"extract", "A.QAR", "-C"}, "option '-C' needs a value"},
           {{"extract", "A.QAR", "--overwrite=yes"}, "option '--overwrite' takes no value"},
           {{"list", "A.QAR", "--frob"}, "unknown option '--frob'"},
           {{"test", "-x", "A.QAR"}, "unknown option '-x'"},
           {{"-q", "list", "A.QAR"}, "unknown option '-q'"},
           {{"help", "unpack"}, "unknown command 'unpack'"},
           {{"pack", "-j", "many", "A.QAR", "x"}, "-j takes a number"},
           {{"test", "--jobs=-1", "A.QAR"}, "-j takes a number"},
       }) {
    // None of the named files exists. The status is 2 and not 3, so the command line is judged
    // before a file is opened.
    const ChildEnd run = Qar(misuse.arguments);
    EXPECT_EQ(run.status, 2) << Describe(run);
    EXPECT_NE(run.errors.find(misuse.complaint), std::string::npos) << Describe(run);
    EXPECT_NE(run.errors.find("Usage: qar "), std::string::npos) << Describe(run);
    // The usage text goes to standard error here, so a program that reads the output does not take
    // it for data.
    EXPECT_TRUE(run.output.empty()) << Describe(run);
  }
}

// The exit statuses of `qar --help` are the README's table and qar(1)'s
// EXIT STATUS, word for word.
TEST_F(QarTest, ExitStatusesAreDocumentedAlike) {
  const std::string readme = test::ReadHostFile(QI_SOURCE_DIR "/README.md");
  const std::string manual = test::ReadHostFile(QI_SOURCE_DIR "/tools/qar.1");
  // The help text is the starting point; the two documents are searched for what it says.
  std::istringstream help(Qar({"--help"}).output);
  std::size_t statuses = 0;
  for (std::string line; std::getline(help, line);) {
    // Picks the lines of the form \"  3  meaning\": two blanks, a digit, two blanks and the text.
    // The length is tested first, as the other conditions look at fixed positions in the line.
    if (line.size() < 6 || !line.starts_with("  ") || !std::isdigit(line[2]) ||
        line.substr(3, 2) != "  ") {
      continue;
    }
    ++statuses;
    const std::string status = line.substr(2, 1), meaning = line.substr(5);
    // The same sentence has to stand in a table row of the README and, below, after a bold number
    // in the source of the manual page.
    EXPECT_NE(readme.find("| " + status + " | " + meaning + " |"), std::string::npos) << line;
    EXPECT_NE(manual.find(".B " + status + "\n" + meaning + "\n"), std::string::npos) << line;
  }
  // Statuses 0 to 5. Without the count, a change of layout that made the filter pick no line would
  // let the test pass without comparing anything.
  EXPECT_EQ(statuses, 6u);
  // How several outcomes are ranked is explained in both documents as well; the wording is fixed
  // by this phrase.
  const std::string precedence = "the highest of 1, 3 and 4";
  for (const std::string* text : {&readme, &manual}) {
    EXPECT_NE(text->find(precedence), std::string::npos);
  }
}

TEST_F(QarTest, OptionsTakeTheirValueEitherWayAndStopAtDoubleDash) {
  ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(Path("PACK.QAR"));
  struct Case {
    std::vector<std::string> arguments;
    std::string directory;
  };
  // The value follows the short option as its own argument or joined to it, and the long one after
  // an equals sign or as its own argument. The option may also stand before or after the archive.
  for (const Case& c : std::vector<Case>{
           {{"extract", "PACK.QAR", "-C", "one"}, "one"},
           {{"extract", "-Ctwo", "PACK.QAR"}, "two"},
           {{"extract", "PACK.QAR", "--directory=three"}, "three"},
           {{"extract", "--directory", "four", "PACK.QAR"}, "four"},
       }) {
    test::MakeHostDirectory(Path(c.directory));
    const ChildEnd run = Qar(c.arguments);
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(test::ReadHostFile(Path(c.directory + "/A.TXT")), "a") << c.directory;
  }
  test::WriteHostFile(Path("-dash.txt"), "dash");
  // Behind the double dash, -dash.txt is a file and not a row of short options. The option with
  // its value in front of the dash still counts.
  const ChildEnd packed = Qar({"pack", "--dict=1024", "--", "DASH.QAR", "-dash.txt"});
  EXPECT_EQ(packed.status, 0) << Describe(packed);
  EXPECT_NE(packed.output.find("-DASH.TXT"), std::string::npos) << Describe(packed);
}

// --- Names for host files ---------------------------------------------------------

TEST_F(QarTest, PackTakesGivenAndDerivedShortNames) {
  test::MakeHostDirectory(Path("src"));
  for (const char* name : {"Long File Name.text", "longfilenames.txt", "LONGFI~1.TXT", ".profile",
                           "plain.txt", "x=y"}) {
    // The content of each file is its own name, so after the extraction the content tells which
    // file a member was made from.
    test::WriteHostFile(Path("src/") + name, name);
  }
  const ChildEnd run =
      Qar({"pack", "--short-names", "PACK.QAR", "src/Long File Name.text", "src/longfilenames.txt",
           "src/LONGFI~1.TXT", "src/.profile", "src/plain.txt=OTHER.DOC", "src/x=y=xy"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Compares the lines about derived names, which come before the first progress line. The blank
  // after the name finds that line: where the name is announced, a line end follows it. Files that
  // already had a short name, or were given one after an equals sign, are not announced.
  EXPECT_EQ(run.output.substr(0, run.output.find("LONGFI~1.TEX ")),
            "src/Long File Name.text -> LONGFI~1.TEX\n"
            "src/longfilenames.txt -> LONGFI~2.TXT\n"
            "src/.profile -> PROFIL~1\n");
  // longfilenames.txt becomes LONGFI~2.TXT because LONGFI~1.TXT is the real name of a file that
  // comes later on the command line. LONGFI~1.TEX stays free in spite of it, having another
  // extension. In src/x=y=xy the last equals sign parts the file x=y from the name XY.
  EXPECT_EQ(Qar({"list", "--names", "PACK.QAR"}).output,
            "LONGFI~1.TEX\nLONGFI~2.TXT\nLONGFI~1.TXT\nPROFIL~1\nOTHER.DOC\nXY\n");
  test::MakeHostDirectory(Path("out"));
  ASSERT_EQ(Qar({"extract", "PACK.QAR", "-C", "out"}).status, 0);
  EXPECT_EQ(test::ReadHostFile(Path("out/OTHER.DOC")), "plain.txt");
  EXPECT_EQ(test::ReadHostFile(Path("out/LONGFI~2.TXT")), "longfilenames.txt");
}

TEST_F(QarTest, PackRefusesNamesThatCollideOrAreNoShortNames) {
  test::WriteHostFile(Path("a.txt"), "a");
  test::WriteHostFile(Path("b.txt"), "b");
  test::WriteHostFile(Path("long name.txt"), "c");
  // Two given names that differ in case only, a given name that meets a derived one, a stem too
  // long, a path in place of a name, an empty name, and a long name without the option that would
  // shorten it.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"pack", "PACK.QAR", "a.txt=SAME.TXT", "b.txt=same.txt"},
           {"pack", "PACK.QAR", "a.txt", "b.txt=A.TXT"},
           {"pack", "PACK.QAR", "a.txt=TOOLONGNAME.TXT"},
           {"pack", "PACK.QAR", "a.txt=DIR\\A.TXT"},
           {"pack", "--short-names", "PACK.QAR", "long name.txt=", "b.txt"},
           {"pack", "PACK.QAR", "long name.txt"},
       }) {
    const ChildEnd run = Qar(arguments);
    EXPECT_EQ(run.status, 2) << Describe(run);
    // The three input files alone: no archive was begun.
    EXPECT_EQ(DirectoryNames(dir_.Path()),
              (std::vector<std::string>{"a.txt", "b.txt", "long name.txt"}))
        << Describe(run);
  }
}

TEST_F(QarTest, PackToStandardOutputWritesTheSameArchive) {
  test::WriteHostFile(Path("text.txt"), Text(100000));
  SetModified(Path("text.txt"), FixedTime());
  ASSERT_EQ(Qar({"pack", "FILE.QAR", "text.txt"}).status, 0);
  const ChildEnd piped = Qar({"pack", "-", "text.txt"});
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  // Compared with the archive written to a file, so the output has to be free of messages; a
  // single line of progress in it would spoil the archive.
  EXPECT_TRUE(piped.output == test::ReadHostFile(Path("FILE.QAR")));
  // Where standard output carries the archive, the progress report moves to standard error.
  EXPECT_NE(piped.errors.find("TEXT.TXT  100000 -> "), std::string::npos) << Describe(piped);
}

// --- Selection and standard output -------------------------------------------------

// Five members, one with a code page 437 letter (0x82, e with acute).
ArchiveBuilder Assorted() {
  // The offsets matter to the test of verbose output: the first three members take 55, 54 and 54
  // bytes, so DATA2.DAT has its header at 163 and its two blocks at 206 and 211. The seconds are
  // even, as the packed time cannot hold odd ones.
  ArchiveBuilder builder;
  builder.Member("README.TXT", test::PackedDate(1994, 6, 15), test::PackedTime(10, 20, 30), 6)
      .Stored("readme")
      .End()
      .Member("SETUP.EXE", test::PackedDate(1995, 1, 2), test::PackedTime(3, 4, 6), 5)
      .Stored("setup")
      .End()
      .Member("DATA1.DAT", test::PackedDate(1996, 2, 3), test::PackedTime(4, 5, 6), 5)
      .Stored("data1")
      .End()
      .Member("DATA2.DAT", test::PackedDate(1997, 3, 4), test::PackedTime(5, 6, 8), 5)
      .Stored("da")
      .Stored("ta2")
      .End()
      .Member("CAF\x82.TXT", test::PackedDate(1998, 4, 5), test::PackedTime(6, 7, 10), 4)
      .Stored("cafe")
      .End();
  return builder;
}

struct Selected {
  // Patterns as typed on the command line; an empty list selects the whole archive.
  std::vector<std::string> patterns;
  std::vector<std::string> files;  // created, sorted
};

// One choice of patterns for each parameter, applied to the same five members.
class SelectionTest : public QarTest, public ::testing::WithParamInterface<Selected> {};

TEST_P(SelectionTest, ExtractsOnlyTheMatchingMembers) {
  Assorted().WriteTo(Path("PACK.QAR"));
  test::MakeHostDirectory(Path("out"));
  std::vector<std::string> arguments{"extract", "PACK.QAR", "-C", "out"};
  arguments.insert(arguments.end(), GetParam().patterns.begin(), GetParam().patterns.end());

  const ChildEnd run = Qar(arguments);

  EXPECT_EQ(run.status, 0) << Describe(run);
  // The whole directory is compared, so a member extracted beyond the selection fails the test as
  // much as a missing one.
  EXPECT_EQ(DirectoryNames(Path("out")), GetParam().files);
}

// Patterns disregard case, including that of the plain letters around the accented one. The list
// with two patterns for DATA1.DAT shows that a member matched twice is extracted once and that
// both patterns count as used. A star also matches across the dot.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SelectionTest,
    ::testing::Values(
        Selected{{}, {"CAF\u00E9.TXT", "DATA1.DAT", "DATA2.DAT", "README.TXT", "SETUP.EXE"}},
        Selected{{"readme.txt"}, {"README.TXT"}}, Selected{{"*.DAT"}, {"DATA1.DAT", "DATA2.DAT"}},
        Selected{{"data?.dat", "SETUP.*"}, {"DATA1.DAT", "DATA2.DAT", "SETUP.EXE"}},
        Selected{{"caf\u00E9.txt"}, {"CAF\u00E9.TXT"}},
        Selected{{"*1*", "DATA1.DAT"}, {"DATA1.DAT"}},
        Selected{{"*"}, {"CAF\u00E9.TXT", "DATA1.DAT", "DATA2.DAT", "README.TXT", "SETUP.EXE"}}));

TEST_F(QarTest, APatternThatMatchesNothingIsNamed) {
  Assorted().WriteTo(Path("PACK.QAR"));
  test::MakeHostDirectory(Path("out"));
  const ChildEnd run = Qar({"extract", "PACK.QAR", "-C", "out", "*.DAT", "*.DOC", "\u20AC*"});
  // Status 5 is kept for patterns that found nothing, although other members were extracted in the
  // same run.
  EXPECT_EQ(run.status, 5) << Describe(run);
  EXPECT_NE(run.errors.find("no member matches '*.DOC'"), std::string::npos) << Describe(run);
  // The euro sign cannot occur in a member name, since code page 437 lacks it. The pattern is
  // still reported in the form in which it was typed.
  EXPECT_NE(run.errors.find("no member matches '\u20AC*'"), std::string::npos) << Describe(run);
  EXPECT_EQ(run.errors.find("'*.DAT'"), std::string::npos) << Describe(run);
  EXPECT_EQ(DirectoryNames(Path("out")), (std::vector<std::string>{"DATA1.DAT", "DATA2.DAT"}));
}

TEST_F(QarTest, StdoutGetsTheSelectedBytesInArchiveOrderAndNoFileIsMade) {
  Assorted().WriteTo(Path("PACK.QAR"));
  const std::vector<std::string> before = DirectoryNames(dir_.Path());
  for (const char* option : {"-p", "--stdout"}) {
    const ChildEnd run = Qar({"extract", option, "PACK.QAR", "SETUP.EXE", "*.TXT", "data2.dat"});
    EXPECT_EQ(run.status, 0) << Describe(run);
    // The order is that of the archive and not of the patterns: SETUP.EXE is asked for first but
    // README.TXT comes out first. Nothing is written between the members.
    EXPECT_EQ(run.output, "readmesetupdata2cafe") << option;
    // Messages about single members are left out, since the output is the data itself.
    EXPECT_EQ(run.errors, "") << option;
  }
  // The archive from standard input, too.
  const ChildEnd piped =
      Qar({"extract", "-p", "-", "DATA1.DAT"}, test::ReadHostFile(Path("PACK.QAR")));
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_EQ(piped.output, "data1");
  EXPECT_EQ(DirectoryNames(dir_.Path()), before);
}

TEST_F(QarTest, SkipExistingLeavesFilesAloneWithoutFailing) {
  Assorted().WriteTo(Path("PACK.QAR"));
  test::MakeHostDirectory(Path("out"));
  // In small letters, so the file counts as existing only if names are matched without regard to
  // case.
  test::WriteHostFile(Path("out/readme.txt"), "mine");
  const ChildEnd run = Qar({"extract", "--skip-existing", "PACK.QAR", "-C", "out"});
  // Leaving a file alone is what was asked for, so the status is 0, where the same conflict
  // without the option gives 4.
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(test::ReadHostFile(Path("out/readme.txt")), "mine");
  EXPECT_EQ(test::ReadHostFile(Path("out/SETUP.EXE")), "setup");
  EXPECT_NE(run.output.find("Skipping README.TXT"), std::string::npos) << Describe(run);
  // All five files are there by now, so each member is skipped, and -q keeps quiet about it.
  const ChildEnd quiet = Qar({"extract", "-q", "--skip-existing", "PACK.QAR", "-C", "out"});
  EXPECT_EQ(quiet.status, 0) << Describe(quiet);
  EXPECT_EQ(quiet.output + quiet.errors, "");
}

// --- Listings --------------------------------------------------------------------

// Two members with attributes and both kinds of block.
ArchiveBuilder TwoKinds() {
  ArchiveBuilder builder;
  // The first member is stored in two blocks, 7 and 5 bytes for a size of 12; the second is one
  // compressed block that expands to 40000 bytes. The last argument of Member is the attribute
  // byte.
  builder
      .Member("README.TXT", test::PackedDate(1994, 6, 15), test::PackedTime(10, 20, 30), 12,
              0x21)  // read-only, archive
      .Stored("hello, ")
      .Stored("world")
      .End()
      .Member("DATA.BIN", test::PackedDate(2001, 1, 2), test::PackedTime(3, 4, 6), 40000,
              0x06)  // hidden, system
      .Compressed(test::ReadVector("text-bin-4096.imp"))
      .End();
  return builder;
}

// Columns counted in characters, as a terminal shows them.
std::size_t Columns(const std::string& line) {
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. Leaving those out
  // counts characters: an accented E is the two bytes C3 89 and counts as one column.
  return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Every listing whole, as a person reads it on standard output; nothing on
// standard error; within 80 columns but for -v.
TEST_F(QarTest, ListingsForPeople) {
  TwoKinds().WriteTo(Path("PACK.QAR"));
  Assorted().WriteTo(Path("MORE.QAR"));
  // The texts are written out in full, so a column that moves by one place is noticed.
  const std::string heading =
      "Name            Expanded      Packed  Ratio  Date       Time      Attr\n";
  const std::string rule = std::string(70, '-') + "\n";
  // The packed size counts the data of the blocks without their heads, so 7 + 5 stored bytes give
  // 12 and a ratio of 100%. The ratio is in whole percent: 11283 of 40000 is 28%.
  const std::string pack =
      heading +
      "README.TXT            12          12   100%  1994-06-15 10:20:30  R--A\n"
      "DATA.BIN           40000       11283    28%  2001-01-02 03:04:06  -HS-\n" +
      rule + "2 members          40012       11295    28%\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  // For two archives the sums are added up once more: 2 + 5 members, 40012 + 25 expanded and 11295
  // + 25 packed bytes. With several archives, --names puts the archive in front of each member;
  // with one it gives the bare names, which suits further processing.
  const Case cases[] = {
      {{"list", "PACK.QAR"}, pack},
      {{"l", "PACK.QAR"}, pack},
      {{"list", "-v", "PACK.QAR"},
       "Name            Expanded      Packed  Ratio  Date       Time      Attr  Blocks  Methods\n"
       "README.TXT            12          12   100%  1994-06-15 10:20:30  R--A       2  stored\n"
       "DATA.BIN           40000       11283    28%  2001-01-02 03:04:06  -HS-       1  "
       "implode-bin-4K\n" +
           rule +
           "2 members          40012       11295    28%                                  3\n"},
      {{"list", "PACK.QAR", "MORE.QAR"},
       "PACK.QAR:\n" + pack + "\nMORE.QAR:\n" + heading +
           "README.TXT             6           6   100%  1994-06-15 10:20:30  ---A\n"
           "SETUP.EXE              5           5   100%  1995-01-02 03:04:06  ---A\n"
           "DATA1.DAT              5           5   100%  1996-02-03 04:05:06  ---A\n"
           "DATA2.DAT              5           5   100%  1997-03-04 05:06:08  ---A\n"
           "CAF\u00E9.TXT               4           4   100%  1998-04-05 06:07:10  ---A\n" +
           rule + "5 members             25          25   100%\n\n" + std::string(70, '=') +
           "\n7 members          40037       11320    28%\n"
           "2 archives: 2 sound\n"},
      {{"list", "--names", "PACK.QAR"}, "README.TXT\nDATA.BIN\n"},
      {{"list", "--names", "PACK.QAR", "MORE.QAR"},
       "PACK.QAR:README.TXT\nPACK.QAR:DATA.BIN\nMORE.QAR:README.TXT\nMORE.QAR:SETUP.EXE\n"
       "MORE.QAR:DATA1.DAT\nMORE.QAR:DATA2.DAT\nMORE.QAR:CAF\u00E9.TXT\n"},
  };
  for (const Case& c : cases) {
    const ChildEnd run = Qar(c.arguments);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, "");
    // Verbose listings may be wider than a terminal. The second argument exists in each case, as
    // the command is followed by an option or an archive.
    if (c.arguments[1] == "-v") continue;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(Columns(line), 80u) << line;
  }
}

// Runs jq, an independent JSON parser, on `json` with `filter`.
std::string Jq(const std::string& json, const std::string& filter, const test::TempDir& dir) {
  // The option -r prints strings without quotes, so the results can be compared as plain lines. jq
  // fails on text that is not JSON, which makes its status a check of the syntax as well.
  const ChildEnd run = RunProgram("/usr/bin/jq", {"-r", filter}, dir.Path(), json);
  EXPECT_EQ(run.status, 0) << Describe(run);
  return run.output;
}

TEST_F(QarTest, JsonDescribesEveryArchiveAndMemberAsWritten) {
  if (!test::HostExists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
  Assorted().WriteTo(Path("GOOD.QAR"));
  // The sound member has 51 bytes, so the data block of BROKEN.TXT starts at 51 + 43 = 94. That is
  // the offset the JSON has to give for the damage.
  ArchiveBuilder()
      .Member("FINE.TXT", test::PackedDate(2001, 1, 2), test::PackedTime(3, 4, 6), 2)
      .Stored("ok")
      .End()
      .Member("BROKEN.TXT", test::PackedDate(2001, 1, 2), test::PackedTime(3, 4, 6), 19715)
      .Compressed(test::ReadVector("cut-half.imp"))
      .End()
      .WriteTo(Path("BAD.QAR"));
  test::WriteHostFile(Path("notes.txt"), "Dear diary, today I packed no archive at all.\n");

  const ChildEnd run = Qar({"list", "--json", "GOOD.QAR", "BAD.QAR", "notes.txt", "NONE.QAR"});

  // The damaged archive and the text file would give 1, the missing archive gives 3, and the
  // higher one wins.
  EXPECT_EQ(run.status, 3) << Describe(run);
  // Writes one line for the archive and then one for each of its members, with the fields joined
  // by bars. A null passes through tostring and appears as the word null.
  const std::string filter =
      ".[] | \"\\(.path) \\(.status) \\(.members | length)\", "
      "(.members[] | [.name, .stamp, .size, .expanded, .stored_blocks, .compressed_blocks, "
      ".packed, .status, .offset, .reason] | map(tostring) | join(\"|\"))";
  // The packed size of the damaged block is taken from the test data itself, so that it does not
  // have to be repeated as a number here.
  const std::string cut = std::to_string(test::ReadVector("cut-half.imp").size());
  EXPECT_EQ(Jq(run.output, filter, dir_),
            "GOOD.QAR sound 5\n"
            "README.TXT|1994-06-15T10:20:30|6|6|1|0|6|sound|null|null\n"
            "SETUP.EXE|1995-01-02T03:04:06|5|5|1|0|5|sound|null|null\n"
            "DATA1.DAT|1996-02-03T04:05:06|5|5|1|0|5|sound|null|null\n"
            "DATA2.DAT|1997-03-04T05:06:08|5|5|2|0|5|sound|null|null\n"
            "CAF\u00E9.TXT|1998-04-05T06:07:10|4|4|1|0|4|sound|null|null\n"
            "BAD.QAR damaged 2\n"
            "FINE.TXT|2001-01-02T03:04:06|2|2|1|0|2|sound|null|null\n"
            "BROKEN.TXT|2001-01-02T03:04:06|19715|19715|0|1|" +
                cut +
                "|damaged|94|a compressed block does not decode\n"
                "notes.txt not an archive 0\n"
                "NONE.QAR unreadable 0\n");
  // The summary is on standard error, because standard output must remain a single JSON document.
  EXPECT_NE(run.errors.find("4 archives: 1 sound, 1 damaged, 1 not an archive, 1 unreadable"),
            std::string::npos)
      << Describe(run);

  // Attributes, and digests that sha256sum, an independent implementation,
  // gives the archive file and each member's bytes; none for a member that
  // is damaged or an archive not read.
  const std::string digests =
      ".[] | \"\\(.path) \\(.sha256)\", (.members[] | \"\\(.name) \\(.attribute) "
      "\\(.attributes) \\(.sha256)\")";
  std::string expected;
  // Puts the bytes into a file and has sha256sum digest it. Its output begins with the 64
  // hexadecimal digits, followed by the file name, which is cut off.
  const auto sum = [this](const std::string& content) {
    test::WriteHostFile(Path("content"), content);
    const ChildEnd digest = RunProgram("/usr/bin/sha256sum", {"content"}, dir_.Path());
    return digest.output.substr(0, 64);
  };
  expected += "GOOD.QAR " + sum(test::ReadHostFile(Path("GOOD.QAR"))) + "\n";
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"README.TXT", "readme"},
                                                        {"SETUP.EXE", "setup"},
                                                        {"DATA1.DAT", "data1"},
                                                        {"DATA2.DAT", "data2"},
                                                        {"CAF\u00E9.TXT", "cafe"}}) {
    // Attribute 32 is 0x20, the archive bit, shown as ---A; these members were built without an
    // attribute of their own.
    expected += name + " 32 ---A " + sum(content) + "\n";
  }
  // A damaged archive and a file that is no archive still have a digest, since their bytes could
  // be read. The damaged member and the missing file have null.
  expected += "BAD.QAR " + sum(test::ReadHostFile(Path("BAD.QAR"))) + "\n" + "FINE.TXT 32 ---A " +
              sum("ok") + "\nBROKEN.TXT 32 ---A null\n" + "notes.txt " +
              sum(test::ReadHostFile(Path("notes.txt"))) + "\nNONE.QAR null\n";
  EXPECT_EQ(Jq(run.output, digests, dir_), expected);
}

// The digests of --sha256 are what sha256sum -c checks where the members
// were extracted (and it finds a file that differs); a damaged member has
// no line, so that no check passes it.
TEST_F(QarTest, Sha256LinesCheckAnExtraction) {
  Assorted().WriteTo(Path("GOOD.QAR"));
  FineFirst()
      .Member("BROKEN.TXT", 0, 0, 19715)
      .Compressed(test::ReadVector("cut-half.imp"))
      .End()
      .WriteTo(Path("BAD.QAR"));
  const ChildEnd sums = Qar({"list", "--sha256", "GOOD.QAR", "BAD.QAR"});
  // Status 1 for the damaged archive, though the lines of its sound member were written.
  EXPECT_EQ(sums.status, 1) << Describe(sums);
  EXPECT_EQ(sums.output.find("BROKEN.TXT"), std::string::npos) << Describe(sums);
  test::WriteHostFile(Path("SUMS"), sums.output);
  // BAD.QAR's first member has no date: "--" says that it is an archive.
  ASSERT_EQ(Qar({"extract", "-q", "-C", "out", "GOOD.QAR", "BAD.QAR", "--"}).status, 1);

  // Runs where the files were extracted, because the lines name the members without a directory.
  // The list lies one level up, outside the directory it describes.
  const ChildEnd checked = RunProgram("/usr/bin/sha256sum", {"-c", "../SUMS"}, Path("out"));
  EXPECT_EQ(checked.status, 0) << Describe(checked);
  EXPECT_EQ(checked.output,
            "README.TXT: OK\nSETUP.EXE: OK\nDATA1.DAT: OK\nDATA2.DAT: OK\nCAF\u00E9.TXT: OK\n"
            "FINE.TXT: OK\n");
  // As long as the real content, so the size does not give the change away and the digest has to.
  test::WriteHostFile(Path("out/DATA1.DAT"), "data!");
  EXPECT_EQ(RunProgram("/usr/bin/sha256sum", {"-c", "../SUMS"}, Path("out")).status, 1);
}

// --- Many archives -------------------------------------------------------------

TEST_F(QarTest, TestHandlesEachArchiveAndSumsThemUp) {
  Assorted().WriteTo(Path("GOOD.QAR"));
  // The block announces 10 bytes and has 3. With no member before it, the damage is reported at
  // offset 43, right behind the header.
  ArchiveBuilder().Member("A.TXT", 0, 0, 10).Block(10, 0, "abc").WriteTo(Path("CUT.QAR"));
  test::WriteHostFile(Path("notes.txt"), "Dear diary, today I packed no archive at all.\n");

  const ChildEnd run = Qar({"test", "GOOD.QAR", "CUT.QAR", "notes.txt"});
  // The damaged archive and the text file both give 1; neither keeps the rest from being tested.
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.output.find("GOOD.QAR:\nREADME.TXT     ok"), std::string::npos) << Describe(run);
  EXPECT_NE(
      run.output.find("A.TXT          FAILED: damaged at offset 43: the archive ends inside a "
                      "block"),
      std::string::npos)
      << Describe(run);
  EXPECT_NE(run.errors.find("notes.txt: not a package archive"), std::string::npos)
      << Describe(run);
  EXPECT_NE(run.output.find("3 archives: 1 sound, 1 damaged, 1 not an archive\n"),
            std::string::npos)
      << Describe(run);

  // Quiet: problems only.
  const ChildEnd quiet = Qar({"test", "-q", "GOOD.QAR", "CUT.QAR"});
  EXPECT_EQ(quiet.status, 1) << Describe(quiet);
  // The member lines of the sound archive are gone, and so is the sound remark; only the failure
  // is left on the output.
  EXPECT_EQ(quiet.output.find("ok"), std::string::npos) << Describe(quiet);
  EXPECT_NE(quiet.output.find("FAILED"), std::string::npos) << Describe(quiet);
  const ChildEnd quietList = Qar({"list", "-q", "GOOD.QAR", "CUT.QAR"});
  EXPECT_EQ(quietList.status, 1) << Describe(quietList);
  EXPECT_EQ(quietList.output, "");
  EXPECT_EQ(quietList.errors.find("README.TXT"), std::string::npos) << Describe(quietList);
  // The damage is reported on standard error, since a quiet listing has nothing to say on standard
  // output.
  EXPECT_NE(quietList.errors.find("CUT.QAR: the archive is damaged"), std::string::npos)
      << Describe(quietList);
  // A lone dash is standard input, which is fed with the bytes of the sound archive. Nothing at
  // all is printed when both are sound.
  const ChildEnd allGood =
      Qar({"test", "-q", "GOOD.QAR", "-"}, test::ReadHostFile(Path("GOOD.QAR")));
  EXPECT_EQ(allGood.status, 0) << Describe(allGood);
  EXPECT_EQ(allGood.output + allGood.errors, "");

  const ChildEnd verbose = Qar({"test", "-v", "GOOD.QAR"});
  EXPECT_EQ(verbose.status, 0) << Describe(verbose);
  // The blocks follow from Assorted(): 163 bytes of earlier members and a header of 43 give 206,
  // and a block of 3 + 2 bytes gives 211.
  EXPECT_NE(verbose.output.find("DATA2.DAT      ok\n  block at offset 206: stored, 2 bytes\n"
                                "  block at offset 211: stored, 3 bytes\n"),
            std::string::npos)
      << Describe(verbose);
}

// --- Salvage ---------------------------------------------------------------------

// Members of every kind of block: text (compressed), noise (stored), both.
std::vector<Sample> SalvageSamples() {
  std::vector<Sample> samples;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "PART" + std::to_string(i);
    // Members 0, 3 and 6 are noise, of 30000, 51000 and 72000 bytes. Member 3 fits into one stored
    // block, so a place 20000 bytes into its data is inside stored bytes. Members 1, 4 and 7 are
    // text, and 2 and 5 are text followed by noise.
    std::string content = i % 3 == 0 ? Random(30000 + 7000 * i) : Text(40000 + 9000 * i);
    if (i % 3 == 2) content += Random(20000);
    samples.push_back({name + ".dat", name + ".DAT", content});
  }
  return samples;
}

// Where each member starts in a sound archive.
std::vector<std::size_t> MemberStarts(const std::string& bytes) {
  // Skips from block to block as ParseArchive does but keeps only the offsets of the headers. It
  // needs an end block behind each member, which archives written by pack have.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (bytes.size() - at >= 43) {
    starts.push_back(at);
    at += 43;
    while (static_cast<std::uint8_t>(bytes[at + 2]) != 0xFF) {
      at += 3 +
            (static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    }
    at += 3;
  }
  return starts;
}

struct Damaged {
  std::string bytes;
  // The stretch runs from the first offset up to but not including the second. Both are equal
  // where no byte of the sound archive is missing.
  std::size_t from, to;  // the damaged stretch, in the sound archive's offsets
};

struct DamageShape {
  const char* label;
  // A plain function pointer, so the shapes below have to be lambdas without captures; what they
  // need to know comes in as the sound bytes and the member starts.
  Damaged (*damage)(const std::string& sound, const std::vector<std::size_t>& starts);
};

// Each parameter is one way to damage the same archive of eight members.
class SalvageTest : public QarTest, public ::testing::WithParamInterface<DamageShape> {};

TEST_P(SalvageTest, EveryMemberAfterTheDamageComesBackWhole) {
  test::MakeHostDirectory(Path("src"));
  std::vector<std::string> arguments{"pack", "SOUND.QAR"};
  const std::vector<Sample> samples = SalvageSamples();
  for (const Sample& sample : samples) {
    test::WriteHostFile(Path("src/" + sample.hostName), sample.content);
    arguments.push_back("src/" + sample.hostName);
  }
  ASSERT_EQ(Qar(arguments).status, 0);
  const std::string sound = test::ReadHostFile(Path("SOUND.QAR"));
  const std::vector<std::size_t> starts = MemberStarts(sound);
  // The checks below use one index for the samples and the starts, so the two must have the same
  // length.
  ASSERT_EQ(starts.size(), samples.size());
  const Damaged damaged = GetParam().damage(sound, starts);
  test::WriteHostFile(Path("DAMAGED.QAR"), damaged.bytes);

  // As the README shows it.
  test::MakeHostDirectory(Path("rescued"));
  const ChildEnd run = Qar({"extract", "--salvage", "DAMAGED.QAR", "-C", "rescued"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.errors.find("damaged at offset"), std::string::npos) << Describe(run);

  std::size_t behind = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : sound.size();
    // A member reaches from its start to that of the next. It overlaps the damage if it ends
    // behind the beginning and starts before the end of it, and then nothing is demanded of it.
    if (end > damaged.from && starts[i] < damaged.to) continue;  // touched by the damage
    // Adds 1 for each member that starts at or after the end of the damage; the members in front
    // of it need no salvage and do not count.
    behind += starts[i] >= damaged.to;
    const std::string path = Path("rescued/" + samples[i].memberName);
    ASSERT_TRUE(test::HostExists(path)) << samples[i].memberName << "\n" << Describe(run);
    EXPECT_TRUE(test::ReadHostFile(path) == samples[i].content) << samples[i].memberName;
  }
  // At least two have to lie behind the damage, or the test would say little about finding the way
  // back into the archive.
  EXPECT_GE(behind, 2u) << "the damage lies in the middle";

  // Without --salvage the damage ends the extraction, with a pointer to it.
  const ChildEnd plain = Qar({"test", "DAMAGED.QAR"});
  EXPECT_EQ(plain.status, 1) << Describe(plain);

  // test --salvage reports as much and writes nothing.
  const std::vector<std::string> files = DirectoryNames(dir_.Path());
  const ChildEnd tested = Qar({"test", "--salvage", "DAMAGED.QAR"});
  EXPECT_EQ(tested.status, 1) << Describe(tested);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (starts[i] >= damaged.to) {
      // The names have nine characters and are filled up to the column where the verdict begins.
      EXPECT_NE(tested.output.find(samples[i].memberName + "      ok"), std::string::npos)
          << Describe(tested);
    }
  }
  EXPECT_EQ(DirectoryNames(dir_.Path()), files);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SalvageTest,
    ::testing::Values(
        // Across the end of one member and the header of the next.
        DamageShape{"BytesFlipped",
                    [](const std::string& sound, const std::vector<std::size_t>& starts) {
                      std::string bad = sound;
                      // Ten bytes before the fourth member's start: forty bytes from here cover
                      // the end block and some data of the third member and the first 30 bytes of
                      // the next header.
                      const std::size_t from = starts[3] - 10;
                      for (std::size_t i = from; i < from + 40; ++i) bad[i] ^= 0x5A;
                      return Damaged{bad, from, from + 40};
                    }},
        DamageShape{"StretchZeroed",
                    [](const std::string& sound, const std::vector<std::size_t>& starts) {
                      std::string bad = sound;
                      // Half of the 2000 bytes lie before the fourth member and half after its
                      // start, so its whole header is wiped out, and with it the name and the
                      // size.
                      const std::size_t from = starts[3] - 1000;
                      std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(from), 2000, '\0');
                      return Damaged{bad, from, from + 2000};
                    }},
        // Inside a member's compressed block: its length now reaches into
        // what follows.
        DamageShape{
            "StretchCutOut",
            [](const std::string& sound, const std::vector<std::size_t>& starts) {
              // The header and the block head take 43 + 3 = 46 bytes, so this is 5000 bytes into
              // the compressed data of the fifth member.
              const std::size_t from = starts[4] + 46 + 5000;
              return Damaged{sound.substr(0, from) + sound.substr(from + 1500), from, from + 1500};
            }},
        // Inside a stored block.
        DamageShape{
            "StretchCutOutOfStoredData",
            [](const std::string& sound, const std::vector<std::size_t>& starts) {
              // As above, but 20000 bytes into the stored data of the fourth member. The 700
              // missing bytes make its length field reach past its end into the next member.
              const std::size_t from = starts[3] + 46 + 20000;
              return Damaged{sound.substr(0, from) + sound.substr(from + 700), from, from + 700};
            }},
        // A cut archive and a sound one behind it: every member comes back
        // whole from the second.
        DamageShape{"CutArchiveBeforeASoundOne",
                    [](const std::string& sound, const std::vector<std::size_t>& starts) {
                      const std::size_t from = starts[4] + 46 + 5000;
                      // The sound archive follows the break in full. No stretch of it is lost, so
                      // from and to are the same.
                      return Damaged{sound.substr(0, from) + sound, from, from};
                    }}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Attributes -------------------------------------------------------------------

// The first line of `text` that begins with `prefix`, or nothing.
std::string LineStarting(const std::string& text, const std::string& prefix) {
  // Used with a member's name and a blank behind it, so that a longer name with the same beginning
  // does not match.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

// The host's permission bits stand for the DOS attributes as the host
// contract maps them; pack records them, list shows them, extract gives
// them back (on the host, and as the FAT attribute byte that mtools reads
// in an image), and the installer gives every file the normal attribute.
TEST_F(QarTest, AttributesGoRoundTheArchive) {
  // The mask belongs to the whole process and is inherited by the programs started from it. It is
  // set to a known value here and put back at the end, because the other tests would otherwise run
  // under it.
  const mode_t mask = umask(022);
  struct Case {
    const char* file;
    mode_t mode;
    const char* letters;
    const char* mattrib;  // as mattrib shows them: archive, system, hidden, read-only
  };
  // The modes change one thing at a time. Without a write permission a file is read-only; the
  // execute bit of the owner stands for archive, that of the group for system and that of others
  // for hidden. The last file has all four attributes.
  const Case cases[] = {
      {"plain.txt", 0644, "----", "    "}, {"ro.txt", 0444, "R---", "   R"},
      {"arch.txt", 0744, "---A", "A   "},  {"sys.txt", 0654, "--S-", " S  "},
      {"hid.txt", 0645, "-H--", "  H "},   {"all.txt", 0555, "RHSA", "ASHR"},
  };
  std::vector<std::string> arguments{"pack", "-q", "PACK.QAR"};
  for (const Case& c : cases) {
    test::WriteHostFile(Path(c.file), c.file);
    ASSERT_EQ(chmod(Path(c.file).c_str(), c.mode), 0);
    arguments.push_back(c.file);
  }
  ASSERT_EQ(Qar(arguments).status, 0);
  const ChildEnd list = Qar({"list", "PACK.QAR"});
  const ChildEnd extract = Qar({"extract", "-q", "PACK.QAR", "-C", "out"});
  EXPECT_EQ(extract.status, 0) << Describe(extract);
  test::MakeHostDirectory(Path("install"));
  // A copy, because the installer erases the archive it unpacks and the image test further down
  // needs it again.
  std::filesystem::copy_file(Path("PACK.QAR"), Path("install/PACK.QAR"));
  const ChildEnd installed =
      RunProgram(QI_BINARY_DIR "/qinstall", {"-E", "PACK.QAR"}, Path("install"));
  EXPECT_EQ(installed.status, 0) << Describe(installed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string member = c.file;
    std::transform(member.begin(), member.end(), member.begin(), ::toupper);
    const std::string line = LineStarting(list.output, member + " ");
    // The letters end the line, so nothing may follow them: these members have no remark about a
    // name or a damage.
    EXPECT_TRUE(line.ends_with("  " + std::string(c.letters))) << list.output;
    struct stat info {};
    ASSERT_EQ(stat(Path("out/" + member).c_str(), &info), 0);
    // The mask takes in the special bits too, so a set-user-ID bit added by mistake would also be
    // noticed.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    ASSERT_EQ(stat(Path("install/" + member).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "qinstall -E gives the normal attribute";
  }

  if (test::HaveFatTools()) {
    test::MakeFatImage(Path("disk.img"), 12, 1440);
    // With drive A mapped to the image, the same option that names a host directory leads into a
    // FAT volume. Neither OUT nor DEEP exists there before the run.
    environment_ = {{"QINSTALL_DRIVE_A", Path("disk.img")}};
    const ChildEnd image = Qar({"extract", "-q", "PACK.QAR", "-C", "A:\\OUT\\DEEP"});
    EXPECT_EQ(image.status, 0) << Describe(image);
    for (const Case& c : cases) {
      std::string member = c.file;
      std::transform(member.begin(), member.end(), member.begin(), ::toupper);
      const test::ToolEnd shown =
          test::RunTool({"mattrib", "-i", Path("disk.img"), "::/OUT/DEEP/" + member});
      // mattrib: "  A  SHR     ::/OUT/DEEP/NAME", a letter blank when unset.
      std::string letters;
      // The letters stand at fixed places of the line: archive at index 2, system at 5, hidden at
      // 6 and read-only at 7. Joined in this order they give the four characters of the table.
      for (const std::size_t at : {2u, 5u, 6u, 7u}) letters += shown.output.substr(at, 1);
      EXPECT_EQ(letters, c.mattrib) << shown.output;
    }
    // The volume has to be consistent after files and directories were written into it, not just
    // readable.
    EXPECT_EQ(test::CheckVolume(Path("disk.img")).status, 0);
  }
  umask(mask);
}

// --- Drives ---------------------------------------------------------------------

// Archive operands on a mapped drive, a host directory or a disk image:
// pack writes there, '*' and '?' expand as the shell expands them on the
// host, and a drive that is not mapped is named, with no host file made.
TEST_F(QarTest, ArchivesOnDrivesAndTheirWildcards) {
  test::WriteHostFile(Path("a.txt"), "aaa");
  test::WriteHostFile(Path("b.txt"), "bbbb");
  SetModified(Path("a.txt"), FixedTime());
  ASSERT_EQ(Qar({"pack", "-q", "HOST.QAR", "a.txt"}).status, 0);
  // The host's archive is the measure for those written to the drives. It was made from the same
  // file, whose stamp is fixed, so the bytes can be equal.
  const std::string reference = test::ReadHostFile(Path("HOST.QAR"));
  for (const bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "directory");
    // An image needs the FAT tools; without them the round with a host directory is still run.
    if (image && !test::HaveFatTools()) continue;
    const std::string root = Path(image ? "drive.img" : "drive");
    if (image) {
      test::MakeFatImage(root, 12, 1440);
    } else {
      test::MakeHostDirectory(root);
    }
    // The same variable takes a directory or an image file; the commands after it are the same for
    // both.
    environment_ = {{"QINSTALL_DRIVE_A", root}};
    EXPECT_EQ(Qar({"pack", "-q", "A:\\NEW.QAR", "a.txt"}).status, 0);
    EXPECT_EQ(Qar({"pack", "-q", "a:\\other.qar", "b.txt"}).status, 0);
    // Read without qar's help, by mtools from the image or straight from the host, so the check
    // does not rest on the code that wrote it.
    const std::string written =
        image ? test::ReadWithMtools(root, "NEW.QAR") : test::ReadHostFile(root + "/NEW.QAR");
    EXPECT_TRUE(written == reference) << "the archive pack writes on the host";

    const ChildEnd listed = Qar({"list", "A:\\*.QAR"});
    EXPECT_EQ(listed.status, 0) << Describe(listed);
    // The second archive was named in small letters. The image gives the name back in capitals,
    // while the host directory keeps it as it was written.
    const std::string other = image ? "A:\\OTHER.QAR:\n" : "A:\\other.qar:\n";
    EXPECT_NE(listed.output.find("A:\\NEW.QAR:\n"), std::string::npos) << Describe(listed);
    EXPECT_NE(listed.output.find(other), std::string::npos) << Describe(listed);
    EXPECT_NE(listed.output.find("2 archives: 2 sound\n"), std::string::npos) << Describe(listed);
    // The command's short name with a pattern that fits one archive. The message has the drive as
    // it was typed and the file as it was found. A single archive gets no heading.
    const ChildEnd tested = Qar({"t", "a:\\n?w.*"});
    EXPECT_EQ(tested.output, "A.TXT          ok\na:\\NEW.QAR: 1 member, all sound\n")
        << Describe(tested);
    const ChildEnd none = Qar({"list", "A:\\*.ZIP"});
    // A pattern without a match is treated like an archive that cannot be read.
    EXPECT_EQ(none.status, 3) << Describe(none);
    EXPECT_EQ(none.errors, "qar: A:\\*.ZIP: no file matches\n");
    const std::string out = image ? "out-image" : "out-directory";
    const ChildEnd extracted = Qar({"x", "-q", "A:\\*.QAR", "-C", out});
    EXPECT_EQ(extracted.status, 0) << Describe(extracted);
    EXPECT_EQ(DirectoryNames(Path(out)), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    if (image) {
      EXPECT_EQ(test::CheckVolume(root).status, 0);
    }
  }

  // Takes the mapping away again; drive Q has not had one at any time.
  environment_.clear();
  const std::vector<std::string> before = DirectoryNames(dir_.Path());
  const ChildEnd unmapped = Qar({"pack", "-q", "Q:\\X.QAR", "a.txt"});
  // The same unmapped drive gives 4 where the archive was to be written and 3 where it was to be
  // read.
  EXPECT_EQ(unmapped.status, 4) << Describe(unmapped);
  EXPECT_EQ(unmapped.errors,
            "qar: Q:\\X.QAR: drive Q: is not mapped (QINSTALL_DRIVE_Q is not set)\n");
  EXPECT_EQ(Qar({"list", "Q:\\X.QAR"}).status, 3);
  // No host file with a name like Q:\X.QAR may appear, which is what would happen if the operand
  // were taken for a host path.
  EXPECT_EQ(DirectoryNames(dir_.Path()), before);
}

// --- Several archives to extract -------------------------------------------------

// Which operands are archives and which member patterns: the first is an
// archive; without "--", so is each after it that names an existing file
// that begins as an archive does, up to the first that does not; with "--"
// after the archives, exactly those before it.
TEST_F(QarTest, ExtractTellsArchivesFromPatterns) {
  // A.QAR holds a member named like the archive B.QAR beside it.
  ArchiveBuilder()
      .StoredMember("A.TXT", "a")
      .StoredMember("B.QAR", "a member")
      .WriteTo(Path("A.QAR"));
  ArchiveBuilder().StoredMember("B.TXT", "b").WriteTo(Path("B.QAR"));
  test::WriteHostFile(Path("NOTES.TXT"), "Dear diary, no archive today.\n");
  struct Case {
    // What follows the options on the command line, in this order; the division into archives and
    // patterns is what is being tested.
    std::vector<std::string> operands;
    std::vector<std::string> files;  // made in out/
    int status;
    std::string errors;  // what standard error holds
  };
  const std::string note =
      "qar: B.QAR: taken as an archive, though a member met before has that name; put '--' "
      "after the archives to take it as a member pattern\n";
  // The file B.QAR is also the name of a member of A.QAR, so it can be meant either way. Without
  // the double dash it is taken as an archive and the note says so; with it, as a pattern.
  // NOTES.TXT exists but does not begin as an archive, so it is a pattern, and from there on B.QAR
  // is one as well. With the double dash at the end, MISSING.QAR must be an archive, so it is
  // reported as unreadable instead of as a pattern without a match.
  const Case cases[] = {
      {{"A.QAR", "B.QAR"}, {"A.TXT", "B.QAR", "B.TXT"}, 0, note},
      {{"A.QAR", "--", "B.QAR"}, {"B.QAR"}, 0, ""},
      {{"A.QAR", "B.QAR", "*.TXT"}, {"A.TXT", "B.TXT"}, 0, note},
      {{"A.QAR", "B.QAR", "--", "B.*"}, {"B.QAR", "B.TXT"}, 0, ""},
      {{"--", "A.QAR", "B.QAR"}, {"A.TXT", "B.QAR", "B.TXT"}, 0, note},
      {{"A.QAR", "NOTES.TXT"}, {}, 5, "qar: A.QAR: no member matches 'NOTES.TXT'\n"},
      {{"A.QAR", "MISSING.QAR"}, {}, 5, "qar: A.QAR: no member matches 'MISSING.QAR'\n"},
      {{"A.QAR", "NOTES.TXT", "B.QAR"},
       {"B.QAR"},
       5,
       "qar: A.QAR: no member matches 'NOTES.TXT'\n"},
      {{"A.QAR", "MISSING.QAR", "--"},
       {"A.TXT", "B.QAR"},
       3,
       "qar: MISSING.QAR: No such file or directory\n2 archives: 1 sound, 1 unreadable\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string out = "out" + std::to_string(n++);
    // Quiet, so standard error has nothing but the notes and problems that the table spells out,
    // and each case has a directory of its own.
    std::vector<std::string> arguments{"extract", "-q", "-C", out};
    arguments.insert(arguments.end(), c.operands.begin(), c.operands.end());
    const ChildEnd run = Qar(arguments);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, c.errors);
    // Whether the directory is made when no member is extracted is left open; a missing one counts
    // as empty.
    EXPECT_EQ(test::HostExists(Path(out)) ? DirectoryNames(Path(out)) : std::vector<std::string>{},
              c.files);
  }
}

// Members of one name in two archives follow the rules within one: the
// later replaces a file this command made, never one that was there; each
// archive is told of, and a summary ends.
TEST_F(QarTest, ExtractOfSeveralArchivesReplacesAsWithinOne) {
  ArchiveBuilder().StoredMember("SAME.TXT", "first").WriteTo(Path("ONE.QAR"));
  ArchiveBuilder()
      .StoredMember("SAME.TXT", "second")
      .StoredMember("OLD.TXT", "archived")
      .WriteTo(Path("TWO.QAR"));
  test::MakeHostDirectory(Path("out"));
  // There before the command runs, in contrast to SAME.TXT, which the first archive puts there.
  test::WriteHostFile(Path("out/OLD.TXT"), "mine");
  const ChildEnd run = Qar({"extract", "ONE.QAR", "TWO.QAR", "-C", "out"});
  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_EQ(test::ReadHostFile(Path("out/SAME.TXT")), "second");
  EXPECT_EQ(test::ReadHostFile(Path("out/OLD.TXT")), "mine");
  // The member of the second archive is announced like the first. OLD.TXT is not announced, as it
  // was not expanded, and its message is on standard error.
  EXPECT_EQ(run.output, "Expanding SAME.TXT\nExpanding SAME.TXT\n2 archives: 2 sound\n");
  EXPECT_EQ(run.errors, "qar: out/OLD.TXT: exists; not replaced without --overwrite\n");
}

// --- Exit statuses --------------------------------------------------------------

// One status per outcome; of several, the highest of 1, 3 and 4, and 5 only
// when nothing else went wrong.
TEST_F(QarTest, ExitStatusesTellOutcomesApart) {
  Assorted().WriteTo(Path("GOOD.QAR"));
  FineFirst()
      .Member("BROKEN.TXT", 0, 0, 19715)
      .Compressed(test::ReadVector("cut-half.imp"))
      .End()
      .WriteTo(Path("BAD.QAR"));
  test::WriteHostFile(Path("notes.txt"), "Dear diary, no archive today.\n");
  test::WriteHostFile(Path("plain"), "a file");
  // Files that both archives would have to replace, so that extracting there gives a conflict of
  // status 4 on top of whatever else goes wrong.
  for (const char* directory : {"o1", "o2"}) {
    test::MakeHostDirectory(Path(directory));
    test::WriteHostFile(Path(directory) + "/FINE.TXT", "mine");
    test::WriteHostFile(Path(directory) + "/README.TXT", "mine");
  }
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The first seven cases have one outcome each. The others combine two: damage and a missing
  // archive give 3, a missing archive and an unmatched pattern give 3, and damage with an
  // unmatched pattern gives 1. In o1 a conflict outranks the damage, and in o2 it outranks the
  // missing archive.
  const Case cases[] = {
      {{"test", "GOOD.QAR"}, 0},
      {{"test", "BAD.QAR"}, 1},
      {{"list", "notes.txt"}, 1},
      {{"test", "--frob", "GOOD.QAR"}, 2},
      {{"list", "NONE.QAR"}, 3},
      {{"extract", "-C", "plain/sub", "GOOD.QAR"}, 4},
      {{"extract", "-C", "o0", "GOOD.QAR", "*.DOC"}, 5},
      {{"test", "BAD.QAR", "NONE.QAR"}, 3},
      {{"extract", "-C", "o0", "GOOD.QAR", "NONE.QAR", "--", "*.DOC"}, 3},
      {{"extract", "-C", "o0", "BAD.QAR", "*.DOC"}, 1},
      {{"extract", "-C", "o1", "BAD.QAR"}, 4},
      {{"extract", "-C", "o2", "GOOD.QAR", "NONE.QAR", "--"}, 4},
  };
  for (const Case& c : cases) {
    const ChildEnd run = Qar(c.arguments);
    EXPECT_EQ(run.status, c.status) << Describe(run);
  }
}

// --- Editing ---------------------------------------------------------------------

// The bytes of an archive of three members, each kept apart: a stored one,
// a compressed one, and a last one that ends without its end block (sound,
// as its size is whole).
struct ThreeMembers {
  std::string a = ArchiveBuilder().StoredMember("A.TXT", "a").Bytes();
  // Compressed by another program's hand, so to speak: its data comes from a test file. An edit
  // that unpacked and packed it anew could hardly give the same bytes.
  std::string b = ArchiveBuilder()
                      .Member("B.TXT", test::PackedDate(2001, 1, 2), 0, 40000)
                      .Compressed(test::ReadVector("text-bin-4096.imp"))
                      .End()
                      .Bytes();
  // The date 0x21 is 1980-01-01. Leaving out End here is deliberate: a last member may lack its
  // end block as long as its size is met.
  std::string c = ArchiveBuilder().Member("C.TXT", 0x21, 0, 3).Stored("ccc").Bytes();
  // The members join without anything between or around them, so an expected archive can be put
  // together from the pieces.
  std::string Whole() const { return a + b + c; }
};

TEST_F(QarTest, AddReplacesInPlaceAppendsAndCopiesTheRestAsItWas) {
  const ThreeMembers old;
  test::WriteHostFile(Path("PACK.QAR"), old.Whole());
  // A second name for the same file. Writing the archive in place would change both; replacing it
  // by a new file leaves this one with the old content.
  ASSERT_EQ(link(Path("PACK.QAR").c_str(), Path("LINK.QAR").c_str()), 0);
  test::WriteHostFile(Path("a.txt"), "new a");
  test::WriteHostFile(Path("d.txt"), "ddd");
  SetModified(Path("a.txt"), FixedTime());
  SetModified(Path("d.txt"), FixedTime());
  // Gives the bytes that the new members should have, from pack itself, with the same option and
  // stamps as the edit.
  ASSERT_EQ(Qar({"pack", "-q", "--store", "NEW.QAR", "a.txt", "d.txt"}).status, 0);
  const std::vector<std::size_t> packed = MemberStarts(test::ReadHostFile(Path("NEW.QAR")));
  const std::string fresh = test::ReadHostFile(Path("NEW.QAR"));
  // Cut at the start of the second member, which gives each of the two as a piece of its own.
  const std::string newA = fresh.substr(0, packed[1]), newD = fresh.substr(packed[1]);

  // The files are given in the opposite order of the output: a member that is replaced keeps its
  // place, and new ones go to the end.
  const ChildEnd run = Qar({"add", "--store", "PACK.QAR", "d.txt", "a.txt"});
  EXPECT_EQ(run.status, 0) << Describe(run);
  // The sizes count the head of the data block: 5 bytes of content and 3 of head make 8, and 3 and
  // 3 make 6.
  EXPECT_EQ(run.output,
            "A.TXT  5 -> 8 bytes, replacing the member of that name\nD.TXT  3 -> 6 bytes\n");
  // C gets the end block it lacked because a member follows it now; without one the reader would
  // take the next header for a block.
  EXPECT_TRUE(test::ReadHostFile(Path("PACK.QAR")) ==
              newA + old.b + old.c + std::string("\0\0\xFF", 3) + newD)
      << "A in its place, B and C byte for byte (C given its end block), D appended";
  EXPECT_TRUE(test::ReadHostFile(Path("LINK.QAR")) == old.Whole()) << "the other link";
  EXPECT_EQ(Qar({"test", "-q", "PACK.QAR"}).status, 0);

  // A missing archive is made.
  EXPECT_EQ(Qar({"add", "-q", "--store", "MADE.QAR", "a.txt", "d.txt"}).status, 0);
  // The order is that of the operands when there is nothing to replace, so the result is what pack
  // writes.
  EXPECT_TRUE(test::ReadHostFile(Path("MADE.QAR")) == fresh);
}

TEST_F(QarTest, DeleteTakesPatternsAndCopiesTheRestAsItWas) {
  const ThreeMembers old;
  test::WriteHostFile(Path("PACK.QAR"), old.Whole());
  struct stat before {};
  ASSERT_EQ(stat(Path("PACK.QAR").c_str(), &before), 0);
  const ChildEnd none = Qar({"delete", "PACK.QAR", "*.DOC"});
  EXPECT_EQ(none.status, 5) << Describe(none);
  EXPECT_EQ(none.errors, "qar: PACK.QAR: no member matches '*.DOC'\n");
  struct stat after {};
  ASSERT_EQ(stat(Path("PACK.QAR").c_str(), &after), 0);
  // An edit puts a new file in place of the old one, which would change the inode number. The same
  // number shows that nothing was written.
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written when nothing matches";

  // One pattern fits and the other does not. The fitting one is carried out all the same, and the
  // status tells of the other.
  const ChildEnd run = Qar({"delete", "PACK.QAR", "b*", "?.DOC"});
  EXPECT_EQ(run.status, 5) << Describe(run);
  EXPECT_EQ(run.output, "Deleting B.TXT\n");
  // C is still the last member, so its bytes stay as they were, without an end block.
  EXPECT_TRUE(test::ReadHostFile(Path("PACK.QAR")) == old.a + old.c);
  EXPECT_EQ(Qar({"delete", "-q", "PACK.QAR", "*"}).status, 0);
  EXPECT_EQ(test::ReadHostFile(Path("PACK.QAR")), "");
  // An empty file holds no member and no damage, which sets it apart from one that is too short
  // for a header but has bytes.
  EXPECT_EQ(Qar({"test", "-q", "PACK.QAR"}).status, 0) << "an archive of no member";
}

// A damaged archive is left alone; with --salvage the edit keeps its sound
// members byte for byte, drops the damaged ones, and says so.
TEST_F(QarTest, EditsOfADamagedArchive) {
  const ThreeMembers sound;
  const std::string broken = ArchiveBuilder()
                                 .Member("BROKEN.TXT", 0, 0, 19715)
                                 .Compressed(test::ReadVector("cut-half.imp"))
                                 .End()
                                 .Bytes();
  // The damage lies between two sound members, so keeping the second one requires finding it again
  // behind the first problem.
  const std::string damaged = sound.a + broken + sound.b;
  test::WriteHostFile(Path("BAD.QAR"), damaged);
  test::WriteHostFile(Path("d.txt"), "ddd");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"add", "BAD.QAR", "d.txt"},
        std::vector<std::string>{"delete", "BAD.QAR", "A.TXT"}}) {
    const ChildEnd run = Qar(arguments);
    EXPECT_EQ(run.status, 1) << Describe(run);
    // The message names the archive, the member and the place, and the other search finds the
    // advice how to go on regardless.
    EXPECT_NE(run.errors.find("qar: BAD.QAR: damaged (BROKEN.TXT: damaged at offset "),
              std::string::npos)
        << Describe(run);
    EXPECT_NE(run.errors.find("not changed ('--salvage' keeps its sound members)"),
              std::string::npos)
        << Describe(run);
    // Refused as a whole, including the part of the edit that touches only sound members.
    EXPECT_TRUE(test::ReadHostFile(Path("BAD.QAR")) == damaged);
  }
  const ChildEnd salvaged = Qar({"delete", "--salvage", "BAD.QAR", "A.TXT"});
  // With --salvage the damage is dealt with and no longer counts as a failure, so the status is 0
  // and the loss is told on standard error.
  EXPECT_EQ(salvaged.status, 0) << Describe(salvaged);
  // A was deleted as asked and BROKEN.TXT dropped, which leaves B alone, byte for byte.
  EXPECT_TRUE(test::ReadHostFile(Path("BAD.QAR")) == sound.b);
  EXPECT_EQ(salvaged.errors,
            "qar: BAD.QAR: damaged; kept 1 sound member unchanged, dropped 1 damaged member "
            "(BROKEN.TXT) and every stretch that held no member\n");
}

// An edit holds the archive's directory for its read-modify-write: one that
// finds it held waits, so two edits at once never lose one.
TEST_F(QarTest, AnEditWaitsForAnotherEditOfTheDirectory) {
  const ThreeMembers old;
  test::WriteHostFile(Path("PACK.QAR"), old.Whole());
  // The lock belongs to the open file and not to the process. Closing the descriptor when another
  // program starts matters here: a child that inherited it would keep the lock alive and wait for
  // itself.
  const int held = open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive lock on the directory, taken the way an edit takes it, so to qar the test looks
  // like another edit under way.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  test::ChildRun run;
  run.arguments = {QI_BINARY_DIR "/qar", "delete", "-q", "PACK.QAR", "A.TXT"};
  run.directory = dir_.Path();
  // Starts qar without waiting for its end, as the test has to release the lock while qar is
  // running.
  test::StartedChild child(run);
  // Time enough for an edit that ignored the lock to have changed the archive. On a slow machine
  // the check below may pass without having shown much, but it does not fail wrongly.
  usleep(300 * 1000);
  EXPECT_TRUE(test::ReadHostFile(Path("PACK.QAR")) == old.Whole()) << "it waits";
  // Closing the only descriptor releases the lock, and the waiting edit goes on.
  close(held);
  const ChildEnd end = child.Finish();
  EXPECT_EQ(end.status, 0) << Describe(end);
  // The edit was only put off, not given up: A is gone, and the two others are unchanged.
  EXPECT_TRUE(test::ReadHostFile(Path("PACK.QAR")) == old.b + old.c);
}

}  // namespace
}  // namespace qinstall
