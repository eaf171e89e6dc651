#include "installer/install_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/headless_terminal.h"
#include "files/file_system.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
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

class RecordingTerminal : private Streams, public HeadlessTerminal {
 public:
  RecordingTerminal() : HeadlessTerminal(keys, snapshots) {}
  void Present(const Screen& screen) override { screens_.push_back(screen); }
  const std::vector<Screen>& Screens() const { return screens_; }

 private:
  std::vector<Screen> screens_;
};

// Drives C: and D: are temporary directories; D: is current at start, so a
// target on C: shows that its drive is selected.
class UnpackTest : public ::testing::Test {
 protected:
  static FileSystem Drives(const test::TempDir& dir) {
    test::MakeHostDirectory(dir / "C/TARGET");
    test::MakeHostDirectory(dir / "D");
    DriveMap drives;
    drives.Map('C', dir / "C");
    drives.Map('D', dir / "D");
    return FileSystem(drives, dir / "D");
  }

  std::string Target(std::string_view name) const {
    return dir_ / ("C/TARGET/" + std::string(name));
  }

  Outcome<Unpacked> Unpack(std::string_view targetPath, Console& console) {
    return UnpackInstallSet(files_, console, targetPath, shown_);
  }
  Outcome<Unpacked> Unpack(std::string_view targetPath) { return Unpack(targetPath, console_); }

  test::TempDir dir_;
  FileSystem files_ = Drives(dir_);
  std::istringstream keys_{std::string(4, '\x1B')};
  std::ostringstream snapshots_;
  HeadlessTerminal terminal_{keys_, snapshots_};
  Console console_{terminal_};
  std::vector<std::string> shown_;  // the texts of the error boxes
};

TEST_F(UnpackTest, NothingPresentOpensAndClosesTheWindowAndLeavesTheTargetCurrent) {
  RecordingTerminal recording;
  Console console(recording);

  const Outcome<Unpacked> result = Unpack("c:\\target", console);

  ASSERT_FALSE(result.Stopped());
  EXPECT_FALSE(result->damaged);
  EXPECT_FALSE(result->failed);
  // The window's top frame line at columns 25 to 57 of row 5, its title inside.
  bool shown = false;
  for (const Screen& screen : recording.Screens()) {
    const std::string row = screen.RowText(5);
    shown = shown || (row.rfind(std::string(25, ' ') + "\u2554", 0) == 0 &&
                      row.find("Expanding") != std::string::npos);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(console.GetScreen().RowText(5), "");
  EXPECT_EQ(files_.CurrentDrive(), 3u);
  EXPECT_EQ(files_.CurrentDirectory(), "C:\\TARGET");
}

TEST_F(UnpackTest, ArchivesAreUnpackedInListOrderAndErased) {
  ArchiveBuilder()
      .StoredMember("SHARED.TXT", "from drivers")
      .StoredMember("DRIVER.SYS", "driver")
      .WriteTo(Target("DRIVERS.QAR"));
  ArchiveBuilder()
      .StoredMember("SHARED.TXT", "from velonix")
      .StoredMember("VELONIX.EXE", "program")
      .WriteTo(Target("VELONIX.QAR"));

  const Outcome<Unpacked> result = Unpack("C:\\TARGET");

  ASSERT_FALSE(result.Stopped());
  EXPECT_FALSE(result->damaged);
  EXPECT_FALSE(result->failed);
  EXPECT_EQ(shown_, std::vector<std::string>{});
  EXPECT_FALSE(test::HostExists(Target("DRIVERS.QAR")));
  EXPECT_FALSE(test::HostExists(Target("VELONIX.QAR")));
  EXPECT_EQ(test::ReadHostFile(Target("SHARED.TXT")), "from velonix");
  EXPECT_EQ(test::ReadHostFile(Target("DRIVER.SYS")), "driver");
  EXPECT_EQ(test::ReadHostFile(Target("VELONIX.EXE")), "program");
  EXPECT_EQ(files_.CurrentDirectory(), "C:\\TARGET");
}

TEST_F(UnpackTest, ProgressLinesFollowTheListAndDamageIsReportedWithoutStopping) {
  // The last archive of the list is damaged: its error box shows the
  // "Expanding" window behind it with every line so far.
  ArchiveBuilder().StoredMember("ONE.TXT", "1").WriteTo(Target("DRAVIK.QAR"));
  ArchiveBuilder().StoredMember("TWO.TXT", "2").WriteTo(Target("TAVIMO.QAR"));
  ArchiveBuilder().Member("BAD.TXT").Block(100, 0, "cut").WriteTo(Target("NETOVA2.QAR"));
  ArchiveBuilder().StoredMember("THREE.TXT", "3").WriteTo(Target("NETOVA.QAR"));

  const Outcome<Unpacked> result = Unpack("C:\\TARGET");

  ASSERT_FALSE(result.Stopped());
  EXPECT_TRUE(result->damaged);
  EXPECT_FALSE(result->failed);
  EXPECT_EQ(shown_, std::vector<std::string>{"Archive NETOVA2.QAR is damaged: BAD.TXT: damaged "
                                             "at offset 43: the archive ends inside a block"});
  EXPECT_TRUE(test::HostExists(Target("NETOVA2.QAR")));
  EXPECT_FALSE(test::HostExists(Target("BAD.TXT")));
  EXPECT_FALSE(test::HostExists(Target("DRAVIK.QAR")));
  EXPECT_EQ(test::ReadHostFile(Target("ONE.TXT")), "1");
  const std::string screen = snapshots_.str();
  const std::size_t two = screen.find("Expanding TWO.TXT");
  const std::size_t three = screen.find("Expanding THREE.TXT");
  ASSERT_NE(two, std::string::npos) << screen;
  EXPECT_LT(two, three);
  EXPECT_EQ(screen.find("Expanding BAD.TXT"), std::string::npos) << "a damaged member is not made";
  EXPECT_EQ(screen.find("Expanding ONE.TXT"), std::string::npos) << "DRAVIK.QAR comes last";
  EXPECT_NE(screen.find("Expanding"), std::string::npos);
  EXPECT_NE(screen.find("Archive NETOVA2.QAR is damaged"), std::string::npos);
}

// An archive that is there but cannot be opened for reading and writing is
// reported with its code; the later archives of the list are unpacked all
// the same.
TEST_F(UnpackTest, ArchiveThatCannotBeOpenedIsReportedAndKept) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;  // VELONIX.QAR at that host path
    const char* message;
  } cases[] = {
      {"read-only",
       [](const std::string& path) {
         ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(path);
         chmod(path.c_str(), 0444);
       },
       "Can not open archive VELONIX.QAR.  RC = 5"},
      {"a directory", [](const std::string& path) { test::MakeHostDirectory(path); },
       "Can not open archive VELONIX.QAR.  RC = 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    c.make(Target("VELONIX.QAR"));
    const test::Tree before = test::RecordTree(Target(""));
    ArchiveBuilder().StoredMember("D.TXT", "d").WriteTo(Target("DRAVIK.QAR"));

    const Outcome<Unpacked> result = Unpack("C:\\TARGET");

    ASSERT_FALSE(result.Stopped());
    EXPECT_TRUE(result->failed);
    EXPECT_FALSE(result->damaged);
    EXPECT_EQ(shown_, std::vector<std::string>{c.message});
    EXPECT_NE(snapshots_.str().find(c.message), std::string::npos) << "shown in the error box";
    EXPECT_EQ(test::ReadHostFile(Target("D.TXT")), "d");
    std::remove(Target("D.TXT").c_str());
    EXPECT_EQ(test::RecordTree(Target("")), before) << "the archive kept, nothing unpacked";
    std::filesystem::remove_all(Target("VELONIX.QAR"));
  }
}

// A target that cannot be made current: nothing is unpacked or erased, in
// the target or in the directory that was current, and the box names the
// target and the code.
TEST_F(UnpackTest, TargetThatCannotBeMadeCurrentUnpacksNothing) {
  test::WriteHostFile(dir_ / "C/FILE", "a file");
  const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"C:\\FILE", "Can not change to directory C:\\FILE.  RC = 3"},
      {"C:\\MISSING", "Can not change to directory C:\\MISSING.  RC = 3"},
      {"Q:\\TARGET", "Can not change to directory Q:\\TARGET.  RC = 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    shown_.clear();
    // Archives where the unpacking would otherwise look: D:\ is current.
    ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(dir_ / "D/DRIVERS.QAR");
    ArchiveBuilder().StoredMember("B.TXT", "b").WriteTo(dir_ / "C/VELONIX.QAR");
    const test::Tree before = test::RecordTree(dir_.Path());

    const Outcome<Unpacked> result = Unpack(c.target);

    ASSERT_FALSE(result.Stopped());
    EXPECT_TRUE(result->failed);
    EXPECT_EQ(shown_, std::vector<std::string>{c.message});
    EXPECT_NE(snapshots_.str().find(c.message), std::string::npos) << "shown in the error box";
    EXPECT_EQ(test::RecordTree(dir_.Path()), before);
  }
}

TEST_F(UnpackTest, TargetWithoutADriveIsTakenOnTheCurrentDrive) {
  test::MakeHostDirectory(dir_ / "D/HERE");
  ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(dir_ / "D/HERE/DRIVERS.QAR");

  ASSERT_FALSE(Unpack("\\here").Stopped());

  EXPECT_EQ(files_.CurrentDirectory(), "D:\\HERE");
  EXPECT_EQ(test::ReadHostFile(dir_ / "D/HERE/A.TXT"), "a");
}

TEST_F(UnpackTest, FatalFailureStopsAtOnceWithTheWindowOpen) {
  ArchiveBuilder().StoredMember("..\\OUT.TXT", "x").WriteTo(Target("DRIVERS.QAR"));
  ArchiveBuilder().StoredMember("B.TXT", "b").WriteTo(Target("VELONIX.QAR"));

  const Outcome<Unpacked> result = Unpack("C:\\TARGET");

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  // The box's text outlives the box, for standard error.
  EXPECT_EQ(shown_, std::vector<std::string>{"Can not create file ..\\OUT.TXT.  RC = 123"});
  EXPECT_TRUE(test::HostExists(Target("DRIVERS.QAR")));
  EXPECT_TRUE(test::HostExists(Target("VELONIX.QAR")));
  EXPECT_FALSE(test::HostExists(Target("B.TXT")));
  EXPECT_NE(console_.GetScreen().RowText(5).find("Expanding"), std::string::npos)
      << console_.GetScreen().RowText(5);
}

}  // namespace
}  // namespace qinstall
