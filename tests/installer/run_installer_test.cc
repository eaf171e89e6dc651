// The driver end to end in-process: real temporary drives, the headless
// console fed with the keys a person would type.
#include "installer/run_installer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_fixture.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::Repeat;
using test::Shows;
using test::TempDir;
using test::WriteHostFile;

// Drives A: (the distribution) and C: (the system) in one temporary directory.
class Driver : public ::testing::Test {
 protected:
  Driver() { UseFreshDrives(0); }

  // New, empty directories for A: and C:.
  void UseFreshDrives(int n) {
    aRoot_ = tmp_ / ("A" + std::to_string(n));
    cRoot_ = tmp_ / ("C" + std::to_string(n));
    MakeHostDirectory(aRoot_);
    MakeHostDirectory(cRoot_);
  }

  // Runs the installer with `parameters`, typing `keys`; keeps the snapshots.
  RunEnd Run(const std::vector<std::string>& parameters, const std::string& keys) {
    DriveMap drives;
    drives.Map('A', aRoot_);
    drives.Map('C', cRoot_);
    FileSystem files(drives, cRoot_);
    test::HeadlessConsole headless(keys);
    const GlobalInfoSegment info = GlobalInfoSegment::WithBootDrive('C');
    Profile profile(files, HostName{tmp_ / "profile.ini"});
    Platform platform{headless.Get(), files, info, profile};
    const RunEnd end = RunInstaller(platform, parameters);
    headless.Get().Finish();
    snapshots_ = headless.Snapshots();
    cursorRow_ = headless.GetScreen().cursorRow;
    return end;
  }

  const std::vector<std::string>& LastScreen() const { return snapshots_.back(); }

  TempDir tmp_;
  std::string aRoot_, cRoot_;
  std::vector<test::Rows> snapshots_;
  int cursorRow_ = 0;
};

TEST_F(Driver, ModeIsChosenByExactlyTwoParametersTheFirstBeingMinusE) {
  const struct {
    std::vector<std::string> parameters;
    bool extractOnly;
  } cases[] = {
      {{"-e", "MISSING.QAR"}, true},
      {{"-E", "MISSING.QAR"}, true},
      {{}, false},
      {{"-E"}, false},
      {{"-E", "A.QAR", "B.QAR"}, false},
      {{"/E", "MISSING.QAR"}, false},
      {{"-EX", "MISSING.QAR"}, false},
  };
  for (const auto& c : cases) {
    const RunEnd end = Run(c.parameters, "");
    SCOPED_TRACE(c.parameters.empty() ? "(none)" : c.parameters[0]);
    if (c.extractOnly) {
      // An archive that cannot be opened: the empty window, nothing else.
      EXPECT_EQ(end.status, ExitStatus::kNoArchive);
      ASSERT_EQ(snapshots_.size(), 1u);
      EXPECT_EQ(LastScreen()[5], std::string(25, ' ') + "╔═════════╡ Expanding ╞═════════╗");
      EXPECT_EQ(LastScreen()[1], "");
    } else {
      // The installer run: the banner is up when the first answer is awaited.
      EXPECT_EQ(end.status, ExitStatus::kInputEnded);
      EXPECT_NE(LastScreen()[2].find("Kalmeno"), std::string::npos);
    }
  }
}

TEST_F(Driver, BannerShowsTheMakerLinesUntilTheFirstSourcePathIsEntered) {
  Run({}, "");
  const std::vector<std::string>& screen = snapshots_.front();
  EXPECT_EQ(screen[1],
            std::string(12, ' ') + "╔" + Repeat("═", 22) + "╡ Install ╞" + Repeat("═", 23) + "╗");
  EXPECT_EQ(screen[2], std::string(12, ' ') + "║Kalmeno" + std::string(49, ' ') + "║");
  EXPECT_EQ(screen[3], std::string(12, ' ') + "║" + std::string(56, ' ') + "║");
  EXPECT_TRUE(screen[4].starts_with(std::string(12, ' ') + "║Fax/BBS:  +1 555 0142 ")) << screen[4];
  EXPECT_TRUE(screen[5].starts_with(std::string(12, ' ') + "║Internet: support@kalmeno.example "))
      << screen[5];
}

// The source path as typed, and whether the copy list's files are found in it
// after the one separator is appended.
TEST_F(Driver, SourcePathIsNormalisedBeforeTheRecognitionTest) {
  const std::string longName(62, 'D');  // "A:\" + 62 characters = 65: no room for '\'
  const struct {
    std::string directory;  // host directory below A:, "" for its root
    std::string fileName;   // in that directory
    std::string typed;
    bool accepted;
  } cases[] = {
      {"", "velonix.qar", "A:", true},
      {"", "velonix.qar", "A:\\", true},
      {"DIST", "DRIVERS.QAR", "A:\\DIST", true},
      {"DIST", "DRIVERS.QAR", "a:\\dist\\", true},
      {"DIST", "README.TXT", "A:\\DIST", false},
      {"", "VELONIX.QAR", "A:\\NOWHERE", false},
      // 65 characters: the separator does not fit, so the copy list's names
      // are glued onto the last component and nothing is found.
      {longName, "VELONIX.QAR", "A:\\" + longName, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    UseFreshDrives(n++);
    MakeHostDirectory(aRoot_ + "/" + c.directory);
    WriteHostFile(aRoot_ + "/" + c.directory + "/" + c.fileName, "archive");
    EXPECT_EQ(Run({}, c.typed + "\r").status, ExitStatus::kInputEnded);
    // The next answer awaited: the target path, or Esc for the error box.
    const std::vector<std::string>& next = LastScreen();
    EXPECT_EQ(Shows(next, "Target path"), c.accepted);
    EXPECT_EQ(Shows(next, "No programs to install in that path!"), !c.accepted);
    // The banner was cleared after the entry, whatever its outcome.
    EXPECT_FALSE(Shows(next, "Kalmeno"));
  }
}

TEST_F(Driver, EmptySourcePathLooksInTheCurrentDirectory) {
  WriteHostFile(cRoot_ + "/DRIVERS.QAR", "archive");  // C:\ is current
  EXPECT_EQ(Run({}, "\r").status, ExitStatus::kInputEnded);
  EXPECT_TRUE(Shows(LastScreen(), "Target path"));
}

TEST_F(Driver, RefusedSourcePathAsksAgainUntilOneIsAccepted) {
  WriteHostFile(aRoot_ + "/DRIVERS.QAR", "archive");
  EXPECT_EQ(Run({},
                "B:\\\r\x1b"
                "A:\r")
                .status,
            ExitStatus::kInputEnded);
  ASSERT_EQ(snapshots_.size(), 5u);  // source, error, source, target, end
  EXPECT_TRUE(Shows(snapshots_[1], "No programs to install in that path!"));
  EXPECT_TRUE(Shows(snapshots_[2], "Source path"));
  EXPECT_TRUE(Shows(snapshots_[3], "Target path"));
}

TEST_F(Driver, DecliningTheTerminalStillUnpacksRegistersAndEndsWithTheFinalLines) {
  WriteHostFile(aRoot_ + "/VELONIX.QAR", "archive");
  MakeHostDirectory(cRoot_ + "/INST");
  WriteHostFile(cRoot_ + "/CONFIG.SYS", "LIBPATH=.\r\n");
  EXPECT_EQ(Run({}, "A:\rC:\\INST\rN\r").status, ExitStatus::kOk);

  const std::vector<std::string> expected = {
      "",
      "",
      "If you updated your CONFIG.SYS file, changes will take",
      "effect when you boot next time.  You will have to",
      "reboot if you want to start Tavimo/Pixamo now.",
  };
  const std::vector<std::string>& screen = LastScreen();
  ASSERT_EQ(screen.size(), 25u);
  for (std::size_t row = 0; row < screen.size(); ++row) {
    EXPECT_EQ(screen[row], row < expected.size() ? expected[row] : "") << "row " << row;
  }
  EXPECT_EQ(cursorRow_, 6);  // the seventh row, below an empty one
  // Nothing copied, CONFIG.SYS untouched, the group registered all the same.
  EXPECT_FALSE(HostExists(cRoot_ + "/INST/VELONIX.QAR"));
  EXPECT_EQ(ReadHostFile(cRoot_ + "/CONFIG.SYS"), "LIBPATH=.\r\n");
  EXPECT_NE(ReadHostFile(tmp_ / "profile.ini").find("Tavimo Remote"), std::string::npos);
}

}  // namespace
}  // namespace qinstall
