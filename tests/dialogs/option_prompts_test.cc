// The two yes/no questions: their windows and texts on the screen, and the
// answers they take.
#include "dialogs/option_prompts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/console_fixture.h"

namespace qinstall {
namespace {

using test::Blanks;
using test::HeadlessConsole;
using test::Repeat;
using test::Rows;

// Answers each question with scripted keys and checks the windows it opens: a one-row prompt at
// column 28 and a help window below it. The first snapshot shows both as the first key is awaited,
// and where Current is read after the answer, the screen must be blank again. HelpRow and HelpTop
// build the help frame, and a closing table puts both questions through the same keys.
std::string Line(int count) { return Repeat("═", count); }

// A row of a help window at `left` with 46 text columns.
std::string HelpRow(int left, const std::string& text) {
  // size() counts bytes, which match columns only for ASCII text, so the frame characters are
  // added outside `text`. It must not exceed 46 characters, or the count of blanks turns negative.
  return Blanks(left) + "║" + text + Blanks(46 - static_cast<int>(text.size())) + "║";
}

std::string HelpTop(int left) {
  return Blanks(left) + "╔" + Line(19) + "╡ Help ╞" + Line(19) + "╗";
}

TEST(AskInstallTerminal, ShowsItsHelpAndPromptWindows) {
  HeadlessConsole headless("y\r");
  Outcome<bool> answer = AskInstallTerminal(headless.Get());
  ASSERT_FALSE(answer.Stopped());
  EXPECT_TRUE(*answer);

  const Rows screen = headless.Snapshots().at(0);
  const Rows expected = {
      Blanks(28) + "╔╡ Install Velonix (Y/N) ╞═╗",
      Blanks(28) + "║" + Blanks(26) + "║",
      Blanks(28) + "╚" + Line(26) + "╝",
      "",
      "",
      HelpTop(15),
      HelpRow(15, "If you want to install Velonix enter Y."),
      HelpRow(15, "Velonix is an OS/2 Presentation Manager"),
      HelpRow(15, "terminal emulator, written with Pixamo in"),
      HelpRow(15, "mind.  It supports all communication"),
      HelpRow(15, "protocols supported by Pixamo."),
      HelpRow(15, ""),
      Blanks(15) + "╚" + Line(46) + "╝",
      "",
  };
  // These are rows 10 to 23: the prompt in 10 to 12, two empty rows, the help window in 15 to 22
  // and an empty row below it.
  EXPECT_EQ(Rows(screen.begin() + 10, screen.begin() + 24), expected);
  EXPECT_EQ(headless.Current(), Rows(25, "")) << "both windows are closed again";
}

// Only the second line takes the path; the others say CONFIG.SYS whichever drive is passed.
std::vector<std::string> ConfigSysHelp(const std::string& path) {
  return {"The installation program can automaticly",
          "update your " + path + " file to let the",
          "installed programs run.  If you select",
          "not to update your CONFIG.SYS file, you",
          "get a copy of how the CONFIG.SYS file",
          "would have been updated, in the target",
          "path.  If you select to update CONFIG.SYS",
          "a copy of your old file will be stored",
          "as CONFIG.OLD"};
}

// The help frame starts in row 14 and its nine lines fill rows 15 to 23, which leaves row 24, the
// last of 25, for the bottom edge.
TEST(AskUpdateConfigSys, HelpWindowIsCutByTheLastRowAndThePromptTitleToItsWidth) {
  HeadlessConsole headless("n\r");
  Outcome<bool> answer = AskUpdateConfigSys(headless.Get(), "C:\\CONFIG.SYS");
  ASSERT_FALSE(answer.Stopped());
  EXPECT_FALSE(*answer);

  const Rows screen = headless.Snapshots().at(0);
  Rows expected = {
      Blanks(28) + "╔╡ Update CONFIG.SYS (Y/N) ╗",
      Blanks(28) + "║" + Blanks(26) + "║",
      Blanks(28) + "╚" + Line(26) + "╝",
      "",
      HelpTop(16),
  };
  for (const std::string& line : ConfigSysHelp("C:\\CONFIG.SYS")) {
    expected.push_back(HelpRow(16, line));
  }
  expected.push_back(Blanks(16) + "╚" + Line(46) + "╝");
  EXPECT_EQ(Rows(screen.begin() + 10, screen.end()), expected);
  // Index 6 is screen row 16. The literal checks the line that ConfigSysHelp put together.
  EXPECT_EQ(expected[6], HelpRow(16, "update your C:\\CONFIG.SYS file to let the"));
  EXPECT_EQ(headless.Current(), Rows(25, ""));
}

// With 28 rows the window reaches row 27: twelve text rows, 15 to 26, of which the help fills
// nine.
TEST(AskUpdateConfigSys, OnATallerScreenThreeEmptyRowsFollowTheHelpText) {
  HeadlessConsole headless("y\r", 28);
  ASSERT_FALSE(AskUpdateConfigSys(headless.Get(), "D:\\CONFIG.SYS").Stopped());
  const Rows screen = headless.Snapshots().at(0);
  ASSERT_EQ(screen.size(), 28u);
  EXPECT_EQ(screen[16], HelpRow(16, "update your D:\\CONFIG.SYS file to let the"));
  EXPECT_EQ(screen[23], HelpRow(16, "as CONFIG.OLD"));
  for (int row = 24; row <= 26; ++row) EXPECT_EQ(screen[row], HelpRow(16, ""));
  EXPECT_EQ(screen[27], Blanks(16) + "╚" + Line(46) + "╝");
}

TEST(OptionPrompts, FoldYAndNAndRepeatWithBothWindowsOpen) {
  using Ask = std::function<Outcome<bool>(Console&)>;
  // Both questions get one signature, with the path bound in for the second, so that one loop can
  // run them.
  const std::vector<std::pair<std::string, Ask>> prompts = {
      {"╔╡ Install Velonix (Y/N) ╞═╗", [](Console& c) { return AskInstallTerminal(c); }},
      {"╔╡ Update CONFIG.SYS (Y/N) ╗",
       [](Console& c) { return AskUpdateConfigSys(c, "C:\\CONFIG.SYS"); }},
  };
  struct Case {
    std::string keys;
    bool answer;
    bool errorBox;
  };
  const std::vector<Case> cases = {
      {"y\r", true, false},  {"Y\r", true, false},       {"n\r", false, false},
      {"N\r", false, false}, {"x\r\x1by\r", true, true}, {"\r\x1bn\r", false, true},
  };
  for (const auto& [title, ask] : prompts) {
    for (const Case& c : cases) {
      HeadlessConsole headless(c.keys);
      Outcome<bool> answer = ask(headless.Get());
      ASSERT_FALSE(answer.Stopped()) << title << c.keys;
      EXPECT_EQ(*answer, c.answer) << title << c.keys;
      const std::vector<Rows> snapshots = headless.Snapshots();
      // A refusal adds two waits to the first, the error box and the prompt again. The ASSERT also
      // keeps snapshots[1] in range.
      ASSERT_EQ(snapshots.size(), c.errorBox ? 3u : 1u) << title << c.keys;
      if (c.errorBox) {
        // The error box lies lower down, so the prompt title in row 10 and the help text in row 16
        // must still show above it.
        const Rows& box = snapshots[1];
        EXPECT_EQ(box[21], Blanks(5) + "║You must specify Yes or No (Y/N)" + Blanks(39) + "║");
        EXPECT_EQ(box[10], Blanks(28) + title);
        EXPECT_EQ(box[16], snapshots[0][16]) << "the help window is still open";
      }
      EXPECT_EQ(headless.Current(), Rows(25, ""));
    }
  }
}

}  // namespace
}  // namespace qinstall
