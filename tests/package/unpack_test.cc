/*
 * Runs UnpackInstallSet on small archives written to host directories that stand in for drives C:
 * and D:, then checks what it leaves behind. Each test builds its archives first, makes one call,
 * and compares the returned outcome, the files on the host, the current directory and, in some
 * tests, the screen. The fixture's file system, terminal and console share one temporary directory
 * and one pair of streams, so nothing carries over from test to test. Together the cases cover
 * list order, erasure after success, and how damaged, read-only and fatal archives differ.
 */
#include "package/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/headless_terminal.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;

// The headless back-end, keeping every screen presented, so that a window
// opened and closed within one call can still be seen.
struct Streams {
  std::istringstream keys;
  std::ostringstream snapshots;
};

// Streams is a base listed before HeadlessTerminal because bases are constructed in that order: as
// members, the streams would not exist yet when the constructor hands them on.
class RecordingTerminal : private Streams, public HeadlessTerminal {
 public:
  RecordingTerminal() : HeadlessTerminal(keys, snapshots) {}
  // Stores a copy, so a screen already recorded keeps its contents when the console draws again.
  void Present(const Screen& screen) override { screens_.push_back(screen); }
  const std::vector<Screen>& Screens() const { return screens_; }

 private:
  std::vector<Screen> screens_;
};

// Drives C: and D: are temporary directories; D: is current at start, so a
// target on C: shows that its drive is selected.
class UnpackTest : public ::testing::Test {
 protected:
  // Static and given the directory as a parameter, since it runs while the fixture's members are
  // still being initialised.
  static FileSystem Drives(const test::TempDir& dir) {
    test::MakeHostDirectory(dir / "C/TARGET");
    test::MakeHostDirectory(dir / "D");
    DriveMap drives;
    drives.Map('C', dir / "C");
    drives.Map('D', dir / "D");
    return FileSystem(std::move(drives), dir / "D");
  }

  std::string Target(std::string_view name) const {
    return dir_ / ("C/TARGET/" + std::string(name));
  }

  // Must stay the first member: files_ is initialised from it, and destruction in reverse order
  // keeps the directories until files_ is gone. The streams precede terminal_ and console_ for the
  // same reason.
  test::TempDir dir_;
  FileSystem files_ = Drives(dir_);
  // Four Escape characters, queued before the call. The parentheses matter: braces would make a
  // two-character string of the codes 4 and 27.
  std::istringstream keys_{std::string(4, '\x1B')};
  std::ostringstream snapshots_;
  HeadlessTerminal terminal_{keys_, snapshots_};
  Console console_{terminal_};
};

TEST_F(UnpackTest, NothingPresentOpensAndClosesTheWindowAndLeavesTheTargetCurrent) {
  RecordingTerminal recording;
  Console console(recording);

  const Outcome<ExtractResult> result = UnpackInstallSet(files_, console, "c:\\target");

  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  // The window's top frame line at columns 25 to 57 of row 5, its title inside.
  bool shown = false;
  for (const Screen& screen : recording.Screens()) {
    const std::string row = screen.RowText(5);
    // rfind with position 0 can match only at the start, so this is a prefix test: 25 blanks fill
    // columns 0 to 24 and the corner must stand in column 25.
    shown = shown || (row.rfind(std::string(25, ' ') + "\u2554", 0) == 0 &&
                      row.find("Expanding") != std::string::npos);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(console.GetScreen().RowText(5), "");
  // Drives count from A: as 1, so C: is 3; the fixture started on D:, which would be 4.
  EXPECT_EQ(files_.CurrentDrive(), 3u);
  EXPECT_EQ(files_.CurrentDirectory(), "C:\\TARGET");
}

TEST_F(UnpackTest, ArchivesAreUnpackedInListOrderAndErased) {
  ArchiveBuilder().Member("SHARED.TXT").Stored("from drivers").End()
      .Member("DRIVER.SYS").Stored("driver").End()
      .WriteTo(Target("DRIVERS.QAR"));
  ArchiveBuilder().Member("SHARED.TXT").Stored("from velonix").End()
      .Member("VELONIX.EXE").Stored("program").End()
      .WriteTo(Target("VELONIX.QAR"));

  const Outcome<ExtractResult> result = UnpackInstallSet(files_, console_, "C:\\TARGET");

  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  EXPECT_FALSE(test::HostExists(Target("DRIVERS.QAR")));
  EXPECT_FALSE(test::HostExists(Target("VELONIX.QAR")));
  // Both archives hold SHARED.TXT, so the surviving text tells which was unpacked last.
  EXPECT_EQ(test::ReadHostFile(Target("SHARED.TXT")), "from velonix");
  EXPECT_EQ(test::ReadHostFile(Target("DRIVER.SYS")), "driver");
  EXPECT_EQ(test::ReadHostFile(Target("VELONIX.EXE")), "program");
  EXPECT_EQ(files_.CurrentDirectory(), "C:\\TARGET");
}

TEST_F(UnpackTest, ProgressLinesFollowTheListAndDamageIsReportedWithoutStopping) {
  // The last archive of the list is damaged: its error box shows the
  // "Expanding" window behind it with every line so far.
  ArchiveBuilder().Member("ONE.TXT").Stored("1").End().WriteTo(Target("DRAVIK.QAR"));
  ArchiveBuilder().Member("TWO.TXT").Stored("2").End().WriteTo(Target("TAVIMO.QAR"));
  // The block header promises 100 bytes but only the 3 of "cut" follow, with no end block.
  ArchiveBuilder().Member("BAD.TXT").Block(100, 0, "cut").WriteTo(Target("NETOVA2.QAR"));
  ArchiveBuilder().Member("THREE.TXT").Stored("3").End().WriteTo(Target("NETOVA.QAR"));

  const Outcome<ExtractResult> result = UnpackInstallSet(files_, console_, "C:\\TARGET");

  ASSERT_FALSE(result.Stopped());
  // The damage still decides the result although DRAVIK.QAR, unpacked afterwards, succeeds.
  EXPECT_EQ(*result, ExtractResult::kDamaged);
  EXPECT_TRUE(test::HostExists(Target("NETOVA2.QAR")));
  EXPECT_FALSE(test::HostExists(Target("DRAVIK.QAR")));
  EXPECT_EQ(test::ReadHostFile(Target("ONE.TXT")), "1");
  const std::string screen = snapshots_.str();
  const std::size_t two = screen.find("Expanding TWO.TXT");
  const std::size_t three = screen.find("Expanding THREE.TXT");
  const std::size_t bad = screen.find("Expanding BAD.TXT");
  ASSERT_NE(two, std::string::npos) << screen;
  EXPECT_LT(two, three);
  // A missing THREE.TXT line gives npos, the largest value, and fails here.
  EXPECT_LT(three, bad);
  EXPECT_EQ(screen.find("Expanding ONE.TXT"), std::string::npos) << "DRAVIK.QAR comes last";
  EXPECT_NE(screen.find("Expanding"), std::string::npos);
  EXPECT_NE(screen.find("Archive NETOVA2.QAR is damaged"), std::string::npos);
}

TEST_F(UnpackTest, ReadOnlyArchiveIsNeitherUnpackedNorErased) {
  ArchiveBuilder().Member("A.TXT").Stored("a").End().WriteTo(Target("VELONIX.QAR"));
  chmod(Target("VELONIX.QAR").c_str(), 0444);

  const Outcome<ExtractResult> result = UnpackInstallSet(files_, console_, "C:\\TARGET");

  ASSERT_FALSE(result.Stopped());
  // A skipped archive does not count as a failure.
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  EXPECT_TRUE(test::HostExists(Target("VELONIX.QAR")));
  EXPECT_FALSE(test::HostExists(Target("A.TXT")));
}

TEST_F(UnpackTest, TargetWithoutADriveIsTakenOnTheCurrentDrive) {
  test::MakeHostDirectory(dir_ / "D/HERE");
  ArchiveBuilder().Member("A.TXT").Stored("a").End().WriteTo(dir_ / "D/HERE/DRIVERS.QAR");

  ASSERT_FALSE(UnpackInstallSet(files_, console_, "\\here").Stopped());

  EXPECT_EQ(files_.CurrentDirectory(), "D:\\HERE");
  EXPECT_EQ(test::ReadHostFile(dir_ / "D/HERE/A.TXT"), "a");
}

TEST_F(UnpackTest, FatalFailureStopsAtOnceWithTheWindowOpen) {
  // The name climbs out of the target: joined to C:\TARGET it would mean C:\OUT.TXT.
  ArchiveBuilder().Member("..\\OUT.TXT").Stored("x").End().WriteTo(Target("DRIVERS.QAR"));
  ArchiveBuilder().Member("B.TXT").Stored("b").End().WriteTo(Target("VELONIX.QAR"));

  const Outcome<ExtractResult> result = UnpackInstallSet(files_, console_, "C:\\TARGET");

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  EXPECT_TRUE(test::HostExists(Target("DRIVERS.QAR")));
  // VELONIX.QAR follows DRIVERS.QAR in the list, so finding it unopened shows that the stop ended
  // the whole run, not just one archive.
  EXPECT_TRUE(test::HostExists(Target("VELONIX.QAR")));
  EXPECT_FALSE(test::HostExists(Target("B.TXT")));
  EXPECT_NE(console_.GetScreen().RowText(5).find("Expanding"), std::string::npos)
      << console_.GetScreen().RowText(5);
}

}  // namespace
}  // namespace qinstall
