// The source and target path dialogs on a real drive C: in a temporary
// directory, typed into through the headless console.
#include "dialogs/path_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/console_fixture.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::Blanks;
using test::HeadlessConsole;
using test::HostExists;
using test::MakeHostDirectory;
using test::Repeat;
using test::Rows;
using test::TempDir;
using test::WriteHostFile;

// Types scripted keys into the two path dialogs and compares their windows and the path they
// return. The source dialog hands back the text unchecked. The target dialog wants a full path
// that exists or can be created, so its fixture maps drive C: to a temporary directory with known
// entries. Ask runs that dialog once and packs the path, snapshots and final screen into a Run,
// which ShowsError and ShowsCreationPrompt then search.
std::string Line(int count) { return Repeat("═", count); }

std::string HelpRow(const std::string& text) {
  return Blanks(15) + "║" + text + Blanks(46 - static_cast<int>(text.size())) + "║";
}

// The rows 10 to 22 of an open path dialog, its input row empty.
Rows DialogRows(const std::string& inputTitle, const std::vector<std::string>& help) {
  // The 25 and 26 line characters fill 66 columns only around a title of 15, so inputTitle must
  // come decorated and at that length, as both dialogs' titles do.
  Rows rows = {
      Blanks(5) + "╔" + Line(25) + inputTitle + Line(26) + "╗",
      Blanks(5) + "║" + Blanks(66) + "║",
      Blanks(5) + "╚" + Line(66) + "╝",
      "",
      "",
      Blanks(15) + "╔" + Line(19) + "╡ Help ╞" + Line(19) + "╗",
  };
  // Six rows stand before the help text and padding stops at 12, so the five source lines get one
  // blank row and the six target lines none.
  for (const std::string& line : help) rows.push_back(HelpRow(line));
  while (rows.size() < 12) rows.push_back(HelpRow(""));
  rows.push_back(Blanks(15) + "╚" + Line(46) + "╝");
  return rows;
}

Rows RowsOf(const Rows& screen, int first, int last) {
  // `last` is included, so the end iterator lies one past it.
  return Rows(screen.begin() + first, screen.begin() + last + 1);
}

std::string ErrorRow(const std::string& message) {
  return Blanks(5) + "║" + message + Blanks(71 - static_cast<int>(message.size())) + "║";
}

const std::string kCompletePath = "You must specify the complete drive and path name!";
const std::string kInvalid = "Invalid directory specified";
const std::string kYesOrNo = "You must specify Yes or No (Y/N)";

TEST(AskSourcePath, ShowsItsWindowsAndReturnsTheTextAsTyped) {
  struct Case {
    std::string keys;
    std::string path;
  };
  // An empty line and one with ? and * come back as typed. Only the length is limited: of 70
  // characters, 65 are kept.
  const std::vector<Case> cases = {
      {"A:\\DIST\r", "A:\\DIST"},
      {"\r", ""},
      {"not a path?*\r", "not a path?*"},
      {Repeat("D", 70) + "\r", Repeat("D", 65)},
  };
  for (const Case& c : cases) {
    HeadlessConsole headless(c.keys);
    Outcome<TypedPath> path = AskSourcePath(headless.Get());
    ASSERT_FALSE(path.Stopped()) << c.keys;
    EXPECT_EQ(path->View(), c.path);
    const std::vector<Rows> snapshots = headless.Snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(RowsOf(snapshots[0], 10, 22),
              DialogRows("╡ Source path ╞", {"Specify the complete path to the drive and",
                                             "directory with the distributed program files.", "",
                                             "Example:", "  A:"}));
    EXPECT_EQ(headless.Current(), Rows(25, "")) << "both windows are closed again";
  }
}

class AskTargetPathTest : public ::testing::Test {
 protected:
  AskTargetPathTest() {
    MakeHostDirectory(c_);
    MakeHostDirectory(c_ + "/INST");
    MakeHostDirectory(c_ + "/OK");
    // Gives the cases a name that exists but is no directory, and under which no directory can be
    // created.
    WriteHostFile(c_ + "/FILE.TXT", "a file, not a directory");
    drives_.Map('C', c_);
  }

  struct Run {
    Outcome<TypedPath> path;
    std::vector<Rows> snapshots;
    Rows after;
  };

  // Console and file system are new for each run, but the mapped directory stays, so what one run
  // creates is there for the next in the same test.
  Run Ask(const std::string& keys) {
    FileSystem files(drives_, c_);
    HeadlessConsole headless(keys);
    Outcome<TypedPath> path = AskTargetPath(headless.Get(), files);
    return Run{path, headless.Snapshots(), headless.Current()};
  }

  // Whether some snapshot shows the error box with `message`.
  static bool ShowsError(const Run& run, const std::string& message) {
    for (const Rows& rows : run.snapshots) {
      if (rows[21] == ErrorRow(message)) return true;
    }
    return false;
  }

  static bool ShowsCreationPrompt(const Run& run) {
    for (const Rows& rows : run.snapshots) {
      if (rows[13] == Blanks(15) + "╔╡ Create directory (Y/N) ╞╗") return true;
    }
    return false;
  }

  TempDir tmp_;
  // Members are initialised in the order declared, so tmp_ must stand before c_.
  std::string c_ = tmp_ / "C";
  DriveMap drives_;
};

TEST_F(AskTargetPathTest, AcceptsOnlyAFullPathThatExistsOrIsCreated) {
  struct Case {
    std::string typed;
    std::string answers;  // keys typed after it
    std::string error;    // the error box shown, if any
    bool prompt;          // whether "Create directory (Y/N)" was asked
    std::string path;     // what the dialog returns
  };
  // After an error box, Esc and a path that exists end the dialog.
  const std::string retry =
      "\x1b"
      "C:\\OK\r";
  // The refused forms come first: the bare root, no backslash after the colon, two letters before
  // it, nothing at all, and a forward slash. An existing file is accepted like a directory. Below
  // FILE.TXT creation fails even after y and shows the same error as answering n.
  const std::vector<Case> cases = {
      {"C:\\", retry, kCompletePath, false, "C:\\OK"},
      {"C:INST", retry, kCompletePath, false, "C:\\OK"},
      {"CC:\\INST", retry, kCompletePath, false, "C:\\OK"},
      {"", retry, kCompletePath, false, "C:\\OK"},
      {"C:/INST", retry, kCompletePath, false, "C:\\OK"},
      {"C:\\INST\\", "", "", false, "C:\\INST"},
      {"C:\\INST", "", "", false, "C:\\INST"},
      {"c:\\inst", "", "", false, "c:\\inst"},
      {"C:\\INST\\\\", "", "", false, "C:\\INST\\"},  // only one backslash goes
      {"C:\\FILE.TXT", "", "", false, "C:\\FILE.TXT"},
      {"C:\\NEW", "y\r", "", true, "C:\\NEW"},
      {"C:\\NEW\\", "Y\r", "", true, "C:\\NEW"},
      {"C:\\NEW", "n\r" + retry, kInvalid, true, "C:\\OK"},
      {"C:\\NEW", "x\r\x1by\r", kYesOrNo, true, "C:\\NEW"},
      {"C:\\FILE.TXT\\SUB", "y\r" + retry, kInvalid, true, "C:\\OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " then " + c.answers);
    const Run run = Ask(c.typed + "\r" + c.answers);
    ASSERT_FALSE(run.path.Stopped());
    EXPECT_EQ(run.path->View(), c.path);
    // Looks for each of the three messages, so a box other than the expected one fails the case
    // too.
    for (const std::string& message : {kCompletePath, kInvalid, kYesOrNo}) {
      EXPECT_EQ(ShowsError(run, message), message == c.error) << message;
    }
    EXPECT_EQ(ShowsCreationPrompt(run), c.prompt);
    EXPECT_EQ(run.after, Rows(25, "")) << "every window is closed again";
    // NEW may exist only if it was the path returned. It is then removed, because later cases must
    // find it absent for the creation prompt to appear.
    EXPECT_EQ(HostExists(c_ + "/NEW"), c.path == "C:\\NEW");
    if (HostExists(c_ + "/NEW")) std::filesystem::remove(c_ + "/NEW");
  }
}

TEST_F(AskTargetPathTest, CreatesAMissingPathLevelByLevel) {
  // One y is enough for both levels, A and then B inside it.
  const Run run = Ask("C:\\A\\B\ry\r");
  ASSERT_FALSE(run.path.Stopped());
  EXPECT_EQ(run.path->View(), "C:\\A\\B");
  EXPECT_TRUE(HostExists(c_ + "/A/B"));

  // A doubled separator makes no empty level, and the path comes back as typed.
  const Run doubled = Ask("C:\\X\\\\Y\\\ry\r");
  ASSERT_FALSE(doubled.path.Stopped());
  EXPECT_EQ(doubled.path->View(), "C:\\X\\\\Y");
  EXPECT_TRUE(HostExists(c_ + "/X/Y"));

  // Levels that exist already fail harmlessly on the way.
  const Run under = Ask("C:\\INST\\SUB\\DEEP\ry\r");
  ASSERT_FALSE(under.path.Stopped());
  EXPECT_TRUE(HostExists(c_ + "/INST/SUB/DEEP"));
}

TEST_F(AskTargetPathTest, ShowsItsWindowsAndStartsEachAttemptOnAnEmptyRow) {
  // C is a hex digit and would join the escape before it, hence the two literals. The keys give a
  // refused C:\, Esc, then an absent path and y.
  const Run run =
      Ask("C:\\\r\x1b"
          "C:\\MISSING\ry\r");
  ASSERT_FALSE(run.path.Stopped());
  const Rows dialog = DialogRows("╡ Target path ╞", {"Specify the complete path to the drive and",
                                                     "directory there you want the programs to be",
                                                     "installed.", "", "Example:", "  C:\\TAVIMO"});
  ASSERT_EQ(run.snapshots.size(), 4u);  // path, error box, path again, creation prompt
  EXPECT_EQ(RowsOf(run.snapshots[0], 10, 22), dialog);
  // The refused text is already gone from the input row while the error box is up.
  EXPECT_EQ(run.snapshots[1][11], Blanks(5) + "║" + Blanks(66) + "║");
  EXPECT_EQ(run.snapshots[1][21], ErrorRow(kCompletePath));
  EXPECT_EQ(RowsOf(run.snapshots[2], 10, 22), dialog);

  const Rows& prompt = run.snapshots[3];
  // The prompt covers columns 15 to 42 of rows 13 to 15. In row 15 it hides the help window's left
  // corner and title, leaving 19 line characters and the right corner.
  EXPECT_EQ(RowsOf(prompt, 10, 16),
            (Rows{Blanks(5) + "╔" + Line(25) + "╡ Target path ╞" + Line(26) + "╗",
                  Blanks(5) + "║" + Blanks(66) + "║", Blanks(5) + "╚" + Line(66) + "╝",
                  Blanks(15) + "╔╡ Create directory (Y/N) ╞╗", Blanks(15) + "║" + Blanks(26) + "║",
                  Blanks(15) + "╚" + Line(26) + "╝" + Line(19) + "╗",
                  HelpRow("Specify the complete path to the drive and")}));
}

TEST_F(AskTargetPathTest, InputEndingStopsTheDialog) {
  // The keys run out at the path, in the error box, at the creation prompt, and at the path again
  // after n and Esc.
  for (const std::string keys : {"", "C:\\\r", "C:\\NEW\r", "C:\\NEW\rn\r\x1b"}) {
    const Run run = Ask(keys);
    ASSERT_TRUE(run.path.Stopped()) << keys;
    EXPECT_EQ(run.path.GetStop().status, ExitStatus::kInputEnded);
  }
}

}  // namespace
}  // namespace qinstall
