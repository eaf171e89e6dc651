// The dialog window, the error box and the yes/no prompt, met through the
// headless console as a person meets them.
#include "dialogs/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_fixture.h"

namespace qinstall {
namespace {

using test::Blanks;
using test::Cells;
using test::HeadlessConsole;
using test::Repeat;
using test::Rows;
using test::Shows;

// Scripts the keys up front, runs a dialog call on a headless console, then compares whole screen
// rows with frames assembled from Line, Blanks and Repeat. Snapshots show the screen as a key was
// awaited, Current the screen as it stands now. Rows and columns count from 0, and a window has
// one text column more than the width passed: 55 gives 56. When the scripted keys run out too
// early, the call comes back Stopped.
std::string Line(int count) { return Repeat("═", count); }

// Left 12, top 1, width 55 and height 6 put the corners at columns 12 and 69, rows 1 and 8. The
// decorated title takes 11 of the 56 columns; of the remaining 45, 22 go left and 23 right.
TEST(OpenDialog, DrawsAFramedBlackOnGreyWindowWithItsDecoratedTitle) {
  HeadlessConsole headless;
  OpenDialog(headless.Get(), "Install", 12, 1, 55, 6);
  const Rows rows = headless.Current();
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(rows[1], Blanks(12) + "╔" + Line(22) + "╡ Install ╞" + Line(23) + "╗");
  for (int row = 2; row <= 7; ++row) EXPECT_EQ(rows[row], Blanks(12) + "║" + Blanks(56) + "║");
  EXPECT_EQ(rows[8], Blanks(12) + "╚" + Line(56) + "╝");
  EXPECT_EQ(rows[9], "");

  const Screen& screen = headless.GetScreen();
  // Frame, title and text cells, out to the far corner at 8,69, share one attribute, while column
  // 70, just past the frame, keeps another.
  const std::pair<int, int> cells[] = {{1, 12}, {1, 40}, {4, 12}, {4, 13}, {7, 68}, {8, 69}};
  for (const auto& [row, column] : cells) {
    EXPECT_EQ(screen.At(row, column).attribute, 0x70) << row << "," << column;
  }
  EXPECT_EQ(screen.At(4, 70).attribute, 0x0F);
  EXPECT_EQ(screen.cursorRow, 2);
  EXPECT_EQ(screen.cursorColumn, 13);
  EXPECT_TRUE(screen.cursorShown);

  headless.Get().Write(Repeat("x", 58));  // 56 columns, then on at the start of the next row
  EXPECT_EQ(headless.Current()[2], Blanks(12) + "║" + Repeat("x", 56) + "║");
  EXPECT_EQ(headless.Current()[3], Blanks(12) + "║xx" + Blanks(54) + "║");
}

// "Install Velonix (Y/N)" takes 25 columns with its decoration, which leaves one line character,
// on the right. "Update CONFIG.SYS (Y/N)" would take 27, so its closing ╞ is cut to fit 26. An
// empty title keeps its brackets and two blanks.
TEST(OpenDialog, CentresTheTitleAndCutsItToTheTextWidth) {
  struct Case {
    std::string title;
    std::string topRow;  // of a window at left 28, width 25: 26 text columns
  };
  const std::vector<Case> cases = {
      {"Help", Blanks(28) + "╔" + Line(9) + "╡ Help ╞" + Line(9) + "╗"},
      {"Install Velonix (Y/N)", Blanks(28) + "╔╡ Install Velonix (Y/N) ╞═╗"},
      {"Update CONFIG.SYS (Y/N)", Blanks(28) + "╔╡ Update CONFIG.SYS (Y/N) ╗"},
      {"", Blanks(28) + "╔" + Line(11) + "╡  ╞" + Line(11) + "╗"},
  };
  for (const Case& c : cases) {
    HeadlessConsole headless;
    OpenDialog(headless.Get(), c.title, 28, 10, 25, 1);
    EXPECT_EQ(headless.Current()[10], c.topRow) << c.title;
  }
}

TEST(ShowError, CoversRows20To24AndWaitsForEscOnly) {
  HeadlessConsole headless("x\r\n \x7f\b\tq\x1bz");
  Console& console = headless.Get();
  // The o's make a misplaced edge visible. The dialog opened next spans rows 15 to 22, so the
  // error box overlaps its lower part.
  for (int row = 0; row < 25; ++row) console.Write(Repeat("o", 80));
  OpenDialog(console, "Help", 15, 15, 45, 6);  // under the box, as in the path dialogs
  const std::vector<Cell> before = Cells(headless.GetScreen());

  ASSERT_FALSE(ShowError(console, "Invalid directory specified").Stopped());

  const std::vector<Rows> snapshots = headless.Snapshots();
  ASSERT_EQ(snapshots.size(), 1u) << "one snapshot, when the first key is awaited";
  const Rows& box = snapshots[0];
  EXPECT_EQ(box[19], Repeat("o", 15) + "║" + Blanks(46) + "║" + Repeat("o", 17));
  EXPECT_EQ(box[20], Repeat("o", 5) + "╔" + Line(31) + "╡ Error ╞" + Line(31) + "╗" + "oo");
  EXPECT_EQ(box[21], Repeat("o", 5) + "║Invalid directory specified" + Blanks(44) + "║" + "oo");
  EXPECT_EQ(box[22], Repeat("o", 5) + "║" + Blanks(71) + "║" + "oo");
  EXPECT_EQ(box[23], Repeat("o", 5) + "║Press Esc to return." + Blanks(51) + "║" + "oo");
  EXPECT_EQ(box[24], Repeat("o", 5) + "╚" + Line(71) + "╝" + "oo");

  EXPECT_EQ(Cells(headless.GetScreen()), before) << "what the box covered comes back";
  Outcome<std::uint8_t> next = console.ReadKey();
  ASSERT_FALSE(next.Stopped());
  EXPECT_EQ(*next, 'z') << "the box reads no key after Esc";
}

// The row holds 71 characters. A longer message keeps 34 from each end around three dots, so in
// the archive case the start is "Archive C:\" (11) and 23 of the D's.
TEST(ShowError, LongMessagesKeepTheirStartAndEndInOneRow) {
  const std::string name = "C:\\" + Repeat("D", 40) + "\\" + Repeat("E", 30) + "\\VERYLONGNAME.QAR";
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {Repeat("m", 71), Repeat("m", 71)},  // fills the row: whole
      {Repeat("a", 36) + Repeat("b", 36), Repeat("a", 34) + "..." + Repeat("b", 34)},
      {"Archive " + name + " is damaged",
       "Archive C:\\" + Repeat("D", 23) + "..." + Repeat("E", 6) + "\\VERYLONGNAME.QAR is damaged"},
  };
  for (const auto& c : cases) {
    HeadlessConsole headless("\x1b");
    ASSERT_FALSE(ShowError(headless.Get(), c.message).Stopped());
    const Rows box = headless.Snapshots().at(0);
    // Checks the table itself, so that a miscounted expectation fails here and not as a frame
    // mismatch.
    ASSERT_EQ(c.shown.size(), std::min<std::size_t>(c.message.size(), 71u));
    EXPECT_EQ(box[21], Blanks(5) + "║" + c.shown + "║") << c.message;
    EXPECT_EQ(box[22], Blanks(5) + "║" + Blanks(71) + "║");
    EXPECT_EQ(box[23], Blanks(5) + "║Press Esc to return." + Blanks(51) + "║");
  }
}

TEST(ShowError, InputEndingBeforeEscStops) {
  HeadlessConsole headless("abc\r");
  Outcome<void> shown = ShowError(headless.Get(), "Can not update your CONFIG.SYS");
  ASSERT_TRUE(shown.Stopped());
  EXPECT_EQ(shown.GetStop().status, ExitStatus::kInputEnded);
}

TEST(AskYesNo, TakesYOrNFoldedAndInsistsOnEverythingElse) {
  struct Case {
    std::string keys;
    bool answer;
    int errorBoxes;
  };
  // A hex escape takes in every hex digit after it, so Esc followed by b has to be split into two
  // literals.
  const std::vector<Case> cases = {
      {"y\r", true, 0},
      {"Y\r", true, 0},
      {"n\n", false, 0},
      {"N\r\n", false, 0},
      {"Yes\r", true, 0},  // the line takes one character only
      {"no\r", false, 0},
      {"\x1bn\r", false, 0},        // Esc does not cancel; it is not even an answer
      {"\r\x1by\r", true, 1},       // Enter alone
      {" \r\x1bn\r", false, 1},     // a blank
      {"7\r\x1bY\r", true, 1},      // a digit
      {"x\rq\r\x1bn\r", false, 1},  // the error box ignores all but Esc
      {"a\r\x1b"
       "b\r\x1by\r",
       true, 2},
  };
  for (const Case& c : cases) {
    HeadlessConsole headless(c.keys);
    Console& console = headless.Get();
    OpenDialog(console, "Install Velonix (Y/N)", 28, 10, 25, 1);
    Outcome<bool> answer = AskYesNo(console);
    ASSERT_FALSE(answer.Stopped()) << c.keys;
    EXPECT_EQ(*answer, c.answer) << c.keys;

    int errorBoxes = 0;
    // Row 21 carries the message while the error box is up. In the other snapshots the prompt row
    // must be empty, which shows that a refused character is wiped before the next try.
    for (const Rows& snapshot : headless.Snapshots()) {
      if (snapshot[21] == Blanks(5) + "║You must specify Yes or No (Y/N)" + Blanks(39) + "║") {
        ++errorBoxes;
        EXPECT_EQ(snapshot[10], Blanks(28) + "╔╡ Install Velonix (Y/N) ╞═╗");
      } else {
        EXPECT_EQ(snapshot[11], Blanks(28) + "║" + Blanks(26) + "║") << "an empty prompt row";
      }
    }
    EXPECT_EQ(errorBoxes, c.errorBoxes) << c.keys;
    // One snapshot for the first wait, then two for each refusal: the error box and the prompt
    // again. Two refusals give 5.
    EXPECT_EQ(static_cast<int>(headless.Snapshots().size()), 2 * c.errorBoxes + 1) << c.keys;
  }
}

TEST(AskYesNo, InputEndingStopsTheQuestion) {
  // The keys run out at the first prompt, inside the error box, and at the prompt that follows
  // Esc.
  for (const std::string keys : {"", "x\r", "x\r\x1b"}) {
    HeadlessConsole headless(keys);
    Outcome<bool> answer = AskYesNo(headless.Get());
    ASSERT_TRUE(answer.Stopped()) << keys;
    EXPECT_EQ(answer.GetStop().status, ExitStatus::kInputEnded);
  }
}

}  // namespace
}  // namespace qinstall
