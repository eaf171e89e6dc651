// The window facility on the real headless back-end: geometry, titles,
// save-under, wrap and scroll, line and key input.
#include "console/console.h"

#include <gtest/gtest.h>

#include <sstream>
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

// A single-line frame in its own colours (yellow on blue), so that the frame
// and the text area can be told apart by attribute.
WindowDefinition Box(int left, int top, int right, int bottom, bool wrap = true) {
  // Edges are inclusive and the frame takes one cell on each side: Box(10, 2, 16, 5) is seven
  // columns by four rows, with a text area of five by two.
  WindowDefinition d;
  d.left = static_cast<std::uint16_t>(left);
  d.top = static_cast<std::uint16_t>(top);
  d.right = static_cast<std::uint16_t>(right);
  d.bottom = static_cast<std::uint16_t>(bottom);
  // An attribute is background times 16 plus text colour, so the text area shows as 0x70 and the
  // frame, 14 on 1, as 0x1E. The tests below compare against these two values.
  d.textColour = 0;
  d.backgroundColour = 7;
  d.wrap = wrap;
  d.framed = true;
  d.frame = {0xDA, 0xC4, 0xBF, 0xB3, 0xB3, 0xC0, 0xC4, 0xD9};  // ┌ ─ ┐ │ │ └ ─ ┘
  d.frameTextColour = 14;
  d.frameBackgroundColour = 1;
  return d;
}

// Only blanks at the end of a row are dropped: the character in column 5 of row 1 keeps its five
// leading blanks. The untouched third row still gives an empty line, so a snapshot has one line
// for each row before the form feed.
TEST(Screen, SnapshotIsEveryRowAsUtf8ThenAFormFeedLine) {
  Screen screen(3);
  screen.At(0, 0).character = 0xC9;  // ╔
  screen.At(0, 1).character = 0x82;  // é
  screen.At(0, 2).character = 'x';   // then blanks to the end: removed
  screen.At(1, 5).character = 0x01;  // a control byte shows its graphic form
  EXPECT_EQ(screen.RowText(0), "╔éx");
  EXPECT_EQ(screen.Snapshot(), "╔éx\n     ☺\n\n\f\n");
}

TEST(Console, BaseWindowIsTheWholeScreenWhiteOnBlack) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  const Screen& screen = headless.GetScreen();
  EXPECT_EQ(screen.At(0, 0), (Cell{' ', 0x0F}));
  EXPECT_EQ(screen.At(24, 79), (Cell{' ', 0x0F}));

  // Write leaves the cursor right after its text and never ends the line itself, hence the
  // explicit NewLine. After "second" the cursor stands at column 6.
  console.Write("first");
  console.NewLine();
  console.Write("second");
  EXPECT_EQ(headless.Current()[0], "first");
  EXPECT_EQ(headless.Current()[1], "second");
  EXPECT_EQ(screen.At(1, 0), (Cell{'s', 0x0F}));
  EXPECT_EQ(screen.cursorRow, 1);
  EXPECT_EQ(screen.cursorColumn, 6);
  EXPECT_TRUE(screen.cursorShown);
}

TEST(Console, OpenDrawsFrameAndBlankTextAreaAndPutsCursorAtItsStart) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  console.Open(Box(10, 2, 16, 5));
  const Rows rows = headless.Current();
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], Blanks(10) + "┌─────┐");
  EXPECT_EQ(rows[3], Blanks(10) + "│     │");
  EXPECT_EQ(rows[4], Blanks(10) + "│     │");
  EXPECT_EQ(rows[5], Blanks(10) + "└─────┘");
  EXPECT_EQ(rows[6], "");

  const Screen& screen = headless.GetScreen();
  EXPECT_EQ(screen.At(2, 10).attribute, 0x1E);
  EXPECT_EQ(screen.At(3, 11).attribute, 0x70);
  EXPECT_EQ(screen.At(3, 15).attribute, 0x70);
  EXPECT_EQ(screen.At(3, 16).attribute, 0x1E);
  // The cursor is given in screen coordinates, not relative to the window: row 3, column 11 is the
  // first cell inside the frame.
  EXPECT_EQ(screen.cursorRow, 3);
  EXPECT_EQ(screen.cursorColumn, 11);

  console.Write("ab");
  EXPECT_EQ(headless.Current()[3], Blanks(10) + "│ab   │");
  EXPECT_EQ(screen.cursorColumn, 13);
}

TEST(Console, TitleIsCentredOnTheTopFrameLineAndCutToTheInnerWidth) {
  struct Case {
    std::string title;
    std::string topRow;  // of a window over columns 0 to 11: 10 inner columns
  };
  const std::vector<Case> cases = {
      {"AB", "┌────AB────┐"},         {"ABC", "┌───ABC────┐"},
      {"0123456789", "┌0123456789┐"}, {"0123456789XYZ", "┌0123456789┐"},
      {"", "┌──────────┐"},
  };
  // When the free columns are odd in number, the extra one goes to the right: "ABC" leaves seven
  // of ten, three before it and four after. A title that is too long keeps its beginning.
  for (const Case& c : cases) {
    HeadlessConsole headless;
    Console& console = headless.Get();
    const WindowHandle window = console.Open(Box(0, 0, 11, 2));
    // The first title fills the whole inner width, so a second one that did not redraw the frame
    // line would leave parts of it behind.
    console.SetTitle(window, "a much longer first title");
    console.SetTitle(window, c.title);
    EXPECT_EQ(headless.Current()[0], c.topRow) << c.title;
    EXPECT_EQ(headless.GetScreen().At(0, 5).attribute, 0x1E) << "titles take the frame's colours";
  }
}

TEST(Console, CloseRestoresExactlyWhatTheWindowsCovered) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  for (int row = 0; row < 25; ++row) {
    // Each row gets its own letter, so a row restored to the wrong place shows up. The last write
    // ends in the bottom right cell without scrolling, because the wrap waits for a next
    // character; row 4 therefore still holds "e" further down.
    console.Write(Repeat(std::string(1, static_cast<char>('a' + row % 26)), 80));
  }
  const std::vector<Cell> before = Cells(headless.GetScreen());

  const WindowHandle lower = console.Open(Box(5, 3, 40, 12));
  console.Write("lower window text");
  const std::vector<Cell> withLower = Cells(headless.GetScreen());
  const WindowHandle upper = console.Open(Box(30, 8, 120, 60));  // clipped at both edges
  console.Write("upper window text");

  console.Close(upper);
  EXPECT_EQ(Cells(headless.GetScreen()), withLower);
  console.Write("!");  // the lower window is current again, its cursor where it was
  // The text area spans columns 6 to 39, 34 cells. The text with its "!" takes 18 and leaves 16
  // blanks, and 39 cells of the base window follow the frame.
  EXPECT_EQ(headless.Current()[4],
            Repeat("e", 5) + "│lower window text!" + Blanks(16) + "│" + Repeat("e", 39));
  console.Close(lower);
  EXPECT_EQ(Cells(headless.GetScreen()), before);
}

TEST(Console, ClosingAWindowBelowOthersClosesThoseFirst) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  console.Write("base");
  const std::vector<Cell> before = Cells(headless.GetScreen());
  const WindowHandle lower = console.Open(Box(0, 0, 20, 5));
  console.Open(Box(10, 2, 30, 8));
  // The upper window saved cells that belong to the lower one. Restoring it after the lower window
  // would put those cells back on the screen, so windows above must go first.
  console.Close(lower);
  EXPECT_EQ(Cells(headless.GetScreen()), before);
  console.Close(lower);  // gone already: nothing happens
  console.Close(0);      // the base window stays
  console.Write("!");
  EXPECT_EQ(headless.Current()[0], "base!");
}

TEST(Console, WindowIsClippedAtTheRightColumnAndTheLastRow) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  // The box is cut to columns 70 to 79 and rows 21 to 24, and its frame is drawn along the cut
  // edges rather than lost beyond them.
  console.Open(Box(70, 21, 90, 30));
  const Rows rows = headless.Current();
  EXPECT_EQ(rows[21], Blanks(70) + "┌────────┐");
  EXPECT_EQ(rows[22], Blanks(70) + "│        │");
  EXPECT_EQ(rows[23], Blanks(70) + "│        │");
  EXPECT_EQ(rows[24], Blanks(70) + "└────────┘");

  // Two text rows of eight columns: the third line scrolls the first away.
  for (const char* line : {"one", "two", "three"}) {
    // The new line comes before each word, so "one" lands on the second text row. "two" moves it
    // up to the first, and "three" pushes it out. The bottom frame line must not move with the
    // text.
    console.NewLine();
    console.Write(line);
  }
  EXPECT_EQ(headless.Current()[22], Blanks(70) + "│two     │");
  EXPECT_EQ(headless.Current()[23], Blanks(70) + "│three   │");
  EXPECT_EQ(headless.Current()[24], Blanks(70) + "└────────┘");
}

TEST(Console, WindowsOffTheScreenOrInsideOutTouchNothingElse) {
  // The boxes are, in order, wholly off the screen, with the bottom above the top, with the right
  // edge before the left, a single cell, and a frame with no room for text inside.
  for (const WindowDefinition& odd : {Box(200, 40, 300, 50), Box(10, 5, 20, 3), Box(30, 4, 20, 9),
                                      Box(5, 5, 5, 5), Box(5, 5, 6, 6)}) {
    // The keys include backspaces, so both echoing and taking back are tried in windows that may
    // have no cell to show them.
    HeadlessConsole headless("ty\bped\b\r");
    Console& console = headless.Get();
    console.Write("base");
    const std::vector<Cell> before = Cells(headless.GetScreen());
    const WindowHandle window = console.Open(odd);
    console.SetTitle(window, "title");
    console.Write("text");
    console.NewLine();
    console.Clear();
    ASSERT_FALSE(console.ReadLine(10).Stopped());
    console.Close(window);
    // The comparison comes after Close, which puts back what the window covered. What remains
    // different would be a cell changed outside that area.
    EXPECT_EQ(Cells(headless.GetScreen()), before) << odd.left << "," << odd.top;
  }
}

TEST(Console, WrapsAtTheRightEdgeAndScrollsBelowTheLastRow) {
  struct Case {
    std::vector<std::string> writes;  // "\n" stands for NewLine
    std::string row1, row2;           // the two text rows, five columns each
  };
  // Text that passes the last row scrolls: eleven letters need three rows of five, so "abcde"
  // leaves and "fghij" and "k" stay. New lines scroll too: after "ab" the second one pushes it
  // out, and "c" lands under an empty row.
  const std::vector<Case> cases = {
      {{"abcdefg"}, "abcde", "fg"},
      {{"abcdefghij"}, "abcde", "fghij"},
      {{"abcdefghijk"}, "fghij", "k"},
      // A line that fills the row exactly gets no empty row after it.
      {{"abcde", "\n", "x"}, "abcde", "x"},
      {{"ab", "\n", "\n", "c"}, "", "c"},
      {{"ab", "\n", "\n", "\n"}, "", ""},
  };
  for (const Case& c : cases) {
    HeadlessConsole headless;
    Console& console = headless.Get();
    console.Open(Box(0, 0, 6, 3));
    for (const std::string& write : c.writes) {
      // Write skips control characters, so a line feed passed to it would not move the cursor.
      if (write == "\n") {
        console.NewLine();
      } else {
        console.Write(write);
      }
    }
    EXPECT_EQ(headless.Current()[1],
              "│" + c.row1 + Blanks(5 - static_cast<int>(c.row1.size())) + "│")
        << c.writes[0];
    EXPECT_EQ(headless.Current()[2],
              "│" + c.row2 + Blanks(5 - static_cast<int>(c.row2.size())) + "│")
        << c.writes[0];
  }
}

TEST(Console, WithoutWrapTextIsCutAtTheRightEdge) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  console.Open(Box(0, 0, 6, 3, /*wrap=*/false));
  // The letters after "abcde" are dropped, not held for the next row; NewLine still moves down as
  // usual.
  console.Write("abcdefgh");
  console.NewLine();
  console.Write("x");
  EXPECT_EQ(headless.Current()[1], "│abcde│");
  EXPECT_EQ(headless.Current()[2], "│x    │");
}

TEST(Console, WriteShowsCharactersFrom32UpAndSkipsControlCharacters) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  // The literal is split because a hex escape takes every hex digit that follows, and "d" is one.
  // Byte 0xFF shows as a no-break space, which is not trimmed from the row's end as a plain blank
  // would be.
  console.Write(
      "a\tb\nc\x1b"
      "d\x7f\xC9\xFF");
  EXPECT_EQ(headless.Current()[0], "abcd⌂╔\u00A0");
}

TEST(Console, WritePaddedFillsToTheWidthAndWritesLongerTextWhole) {
  struct Case {
    std::string text;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"ab", "ab   |"},
      {"abcde", "abcde|"},
      {"abcdefg", "abcdefg|"},
      {"", "     |"},
  };
  for (const Case& c : cases) {
    HeadlessConsole headless;
    headless.Get().WritePadded(c.text, 5);
    // The bar marks where the cursor ended. Without it the padding would be invisible, since
    // blanks at the end of a row are dropped from its text.
    headless.Get().Write("|");
    EXPECT_EQ(headless.Current()[0], c.row) << c.text;
  }
}

TEST(Console, ClearBlanksTheTextAreaOnlyAndHomesTheCursor) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  console.Write("base stays");
  const WindowHandle window = console.Open(Box(0, 1, 6, 4));
  console.SetTitle(window, "T");
  // Eight letters fill the first text row and run into the second, so Clear has more than the
  // cursor's own row to blank.
  console.Write("abcdefgh");
  console.Clear();
  console.Write("x");
  const Rows rows = headless.Current();
  EXPECT_EQ(rows[0], "base stays");
  EXPECT_EQ(rows[1], "┌──T──┐");
  EXPECT_EQ(rows[2], "│x    │");
  EXPECT_EQ(rows[3], "│     │");
  EXPECT_EQ(headless.GetScreen().At(3, 3), (Cell{' ', 0x70}));
}

struct LineCase {
  // The keys are raw input bytes in UTF-8, while the capacity and the resulting text count code
  // page 437 bytes, so "é" is two bytes typed but one kept.
  std::string keys;
  std::size_t capacity;
  std::string text;  // code page 437
};

TEST(ConsoleReadLine, EditsWithinItsLimits) {
  // Ninety keys with room for 200 still give 80 characters, so a line has an upper limit of its
  // own whatever capacity the caller asks for.
  const std::string ninety(90, 'x');
  const std::vector<LineCase> cases = {
      {"abc\r", 65, "abc"},
      {"abc\n", 65, "abc"},
      {"abc\r\n", 65, "abc"},
      {"ab\bc\n", 65, "ac"},
      {"ab\x7f\x7f\x7f"
       "c\n",
       65, "c"},                     // Delete too, and no further than the start
      {"a\x1b\tb\x01\n", 65, "ab"},  // Esc, Tab and other control keys do nothing
      {"abcdef\n", 3, "abc"},
      {"abcd\b\b"
       "ef\n",
       3, "aef"},  // taken back, room again
      {ninety + "\n", 200, std::string(80, 'x')},
      {"\n", 65, ""},
      {"caf\xC3\xA9\n", 65, "caf\x82"},  // é is code page 437 byte 0x82
      {"a\xE2\x82\xAC"
       "b\n",
       65, "ab"},  // € has no code page 437 form
      {"a\xE2\x86\x90"
       "b\n",
       65, "ab"},  // ← is the graphic of byte 27, not Esc
      {"a\xFF"
       "b\n",
       65, "ab"},  // a byte that starts no UTF-8
  };
  // Keys beyond the capacity are ignored and do not end the line. With room for three, "abcd"
  // keeps "abc", two backspaces leave "a", and "ef" then fits to give "aef".
  for (const LineCase& c : cases) {
    HeadlessConsole headless(c.keys);
    Outcome<std::string> line = headless.Get().ReadLine(c.capacity);
    ASSERT_FALSE(line.Stopped()) << c.keys;
    EXPECT_EQ(*line, c.text) << c.keys;
  }
}

TEST(ConsoleReadLine, EchoesThenEndsWithANewLineAndSnapshotsOnceBeforeTheFirstKey) {
  // The CR LF after "cd" must count as one Enter; if the LF were a key of its own, the second line
  // would come back empty and not as "next".
  HeadlessConsole headless("ab\bcd\r\nnext\r");
  Console& console = headless.Get();
  console.Open(Box(0, 0, 11, 3));
  console.Write("> ");
  Outcome<std::string> first = console.ReadLine(65);
  ASSERT_FALSE(first.Stopped());
  EXPECT_EQ(*first, "acd");
  Outcome<std::string> second = console.ReadLine(65);
  ASSERT_FALSE(second.Stopped());
  EXPECT_EQ(*second, "next");

  const Rows rows = headless.Current();
  EXPECT_EQ(rows[1], "│next      │");  // the new line after it scrolled
  EXPECT_EQ(rows[2], "│          │");
  const std::vector<Rows> snapshots = headless.Snapshots();
  // Each ReadLine takes its snapshot before any of its keys are echoed. The first therefore shows
  // the bare prompt, and the second shows the finished first answer with an empty row below it.
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0][1], "│>         │");
  EXPECT_EQ(snapshots[0][2], "│          │");
  EXPECT_EQ(snapshots[1][1], "│> acd     │");
  EXPECT_EQ(snapshots[1][2], "│          │");
  EXPECT_EQ(headless.GetScreen().cursorRow, 2);  // scrolled: the next input row is empty
  EXPECT_EQ(headless.GetScreen().cursorColumn, 1);
}

TEST(ConsoleReadLine, BackspaceTakesBackAcrossAWrap) {
  // Five columns hold "abcde" and "fg" wraps to the next row. The three backspaces take "g", "f"
  // and then "e", so the last one must step back up to the end of the row above.
  HeadlessConsole headless("abcdefg\b\b\b\r");
  Console& console = headless.Get();
  console.Open(Box(0, 0, 6, 4));
  Outcome<std::string> line = console.ReadLine(65);
  ASSERT_FALSE(line.Stopped());
  EXPECT_EQ(*line, "abcd");
  const Rows rows = headless.Current();
  EXPECT_EQ(rows[1], "│abcd │");
  EXPECT_EQ(rows[2], "│     │");
  EXPECT_EQ(rows[3], "│     │");  // the new line after Enter
}

// Notes whether the cursor is shown whenever a key is awaited.
class CursorWatch : public HeadlessTerminal {
 public:
  using HeadlessTerminal::HeadlessTerminal;
  Outcome<std::uint8_t> ReadKey(const Screen& screen) override {
    // The flag is noted before the read, so a read that meets the end of the input is noted as
    // well.
    shown.push_back(screen.cursorShown);
    return HeadlessTerminal::ReadKey(screen);
  }
  std::vector<bool> shown;
};

TEST(ConsoleReadLine, ShowsTheCursorEvenInAWindowThatHidesIt) {
  std::istringstream keys("ab\r");
  std::ostringstream snapshots;
  CursorWatch terminal(keys, snapshots);
  Console console(terminal);
  WindowDefinition hidden = Box(0, 0, 6, 2);
  hidden.cursorShown = false;
  console.Open(hidden);
  EXPECT_FALSE(console.GetScreen().cursorShown);
  ASSERT_FALSE(console.ReadLine(5).Stopped());
  // The three entries belong to the keys "a", "b" and Enter: the cursor is shown for each wait,
  // not just the first.
  EXPECT_EQ(terminal.shown, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(console.GetScreen().cursorShown);
  // The input is used up, so this call ends by the other way out, and the hidden cursor must be
  // put back there too.
  ASSERT_TRUE(console.ReadLine(5).Stopped());
  EXPECT_FALSE(console.GetScreen().cursorShown);
}

TEST(ConsoleInput, EndOfInputWhileAnAnswerIsAwaitedStops) {
  for (const std::string keys : {"", "abc", "abc\r"}) {
    HeadlessConsole headless(keys);
    Console& console = headless.Get();
    // With "abc\r" the first line is complete and only the next read meets the end. With "abc" the
    // typed letters are not handed over as an answer, because no Enter followed them.
    if (keys == "abc\r") {
      ASSERT_FALSE(console.ReadLine(65).Stopped());
    }
    Outcome<std::string> line = console.ReadLine(65);
    ASSERT_TRUE(line.Stopped()) << keys;
    EXPECT_EQ(line.GetStop().status, ExitStatus::kInputEnded);
    EXPECT_STREQ(line.GetStop().message, "qinstall: input ended while an answer was awaited");
  }
  HeadlessConsole headless("");
  // A single key read meets the end of the input with the same status as a line read.
  Outcome<std::uint8_t> key = headless.Get().ReadKey();
  ASSERT_TRUE(key.Stopped());
  EXPECT_EQ(key.GetStop().status, ExitStatus::kInputEnded);
}

TEST(ConsoleInput, ReadKeyReturnsKeysWithoutEcho) {
  HeadlessConsole headless("x\x1b\r\n\r\r\x7f\b\xC3\xA9");
  Console& console = headless.Get();
  std::vector<int> keys;
  // The loop runs until the input ends, which shows up as a stopped outcome, so no key beyond the
  // expected list can go unnoticed.
  for (Outcome<std::uint8_t> key = console.ReadKey(); !key.Stopped(); key = console.ReadKey()) {
    keys.push_back(*key);
  }
  // CR LF gives one 13 and each lone CR another, which makes three. Delete arrives as 8 like
  // Backspace, and the two bytes of "é" arrive as the single key 0x82.
  EXPECT_EQ(keys, (std::vector<int>{'x', 27, 13, 13, 13, 8, 8, 0x82}));
  EXPECT_EQ(headless.Current()[0], "");
  EXPECT_TRUE(headless.Snapshots().empty()) << "a bare key read awaits no answer";
}

TEST(ConsoleInput, AwaitAnswerAndFinishEachWriteOneSnapshot) {
  HeadlessConsole headless;
  Console& console = headless.Get();
  console.Write("waiting");
  console.AwaitAnswer();
  console.Write(" done");
  console.Finish();
  console.Finish();  // once only
  const std::vector<Rows> snapshots = headless.Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0][0], "waiting");
  EXPECT_EQ(snapshots[1][0], "waiting done");
  // The raw output begins with row 0 and its line end, followed by the line end of the empty row
  // 1.
  EXPECT_EQ(headless.Output().substr(0, 9), "waiting\n\n");
}

}  // namespace
}  // namespace qinstall
