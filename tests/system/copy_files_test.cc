/*
 * Tests the copying of distribution files from a source path to a target path, judged by the files
 * that arrive on temporary drives and by the window drawn meanwhile. Copy runs the copier and then
 * looks back through the terminal's recorded screens, because the window is closed again when the
 * call returns. CopyingWindow builds the twelve rows such a screen should show, with Progress for
 * its lines. The drives and the terminal must exist before the file system and the console made
 * from them.
 */
#include "system/copy_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/support/system_fixture.h"

namespace qinstall {
namespace {

using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::WriteHostFile;

constexpr int kTopRow = 5;     // the "Copying" window's frame
constexpr int kTextRows = 10;  // rows 6 to 15
// The title row must come to the same width: 30 bars, the 11 characters of the title piece and 30
// bars make 71.
constexpr int kTextWidth = 71;

std::string Repeat(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// The "Copying" window as the screen shows it, rows 5 to 16, holding the
// given text rows from its top.
std::vector<std::string> CopyingWindow(const std::vector<std::string>& textRows) {
  std::vector<std::string> rows;
  rows.push_back("     ╔" + Repeat("═", 30) + "╡ Copying ╞" + Repeat("═", 30) + "╗");
  for (int i = 0; i < kTextRows; ++i) {
    std::string text = i < static_cast<int>(textRows.size()) ? textRows[i] : "";
    // Pads by bytes, which equals columns only for ASCII text; a longer text would be cut at 71.
    // Rows past the given ones start empty and come out blank.
    text.resize(kTextWidth, ' ');
    rows.push_back("     ║" + text + "║");
  }
  rows.push_back("     ╚" + Repeat("═", kTextWidth) + "╝");
  return rows;
}

// The progress line of one file.
std::string Progress(std::string source, std::string_view target) {
  // A:\DRIVERS.QAR has 14 characters and gets 16 blanks, so that the arrows line up; a source of
  // 30 characters or more stays whole.
  if (source.size() < 30) source.resize(30, ' ');
  return source + " -> " + std::string(target);
}

// Names of the host files in a directory.
std::set<std::string> HostNames(const std::string& directory) {
  // A directory iterator has no fixed order; the set sorts the names, so the result compares
  // directly with an expected set.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class CopyDistributionFilesTest : public ::testing::Test {
 protected:
  CopyDistributionFilesTest() : files_(drives_.Files()), console_(terminal_) {
    MakeHostDirectory(drives_.Host('C', "COMM"));
  }

  void Source(const std::string& relative, std::string_view content = "payload") {
    const std::string path = drives_.Host('A', relative);
    // The relative path may have directories of its own, as in DISTRIBUTION/VOLUME1/DRIVERS.QAR,
    // and they must exist before the file is written.
    MakeHostDirectory(std::filesystem::path(path).parent_path());
    WriteHostFile(path, content);
  }

  // Copies and returns the window's rows as they stood before it closed.
  std::vector<std::string> Copy(std::string_view list, std::string_view sourcePath,
                                std::string_view targetPath) {
    CopyDistributionFiles(console_, files_, list, sourcePath, targetPath);
    const std::vector<std::string> screen = terminal_.LastScreenWith(kTopRow, "Copying");
    // An empty screen has no rows to slice. Otherwise twelve are taken: two of frame and ten of
    // text.
    if (screen.empty()) return {};
    return std::vector<std::string>(screen.begin() + kTopRow,
                                    screen.begin() + kTopRow + kTextRows + 2);
  }

  test::TempDrives drives_;
  FileSystem files_;
  test::RecordingTerminal terminal_;
  Console console_;
};

TEST_F(CopyDistributionFilesTest, ShowsOneLinePerFileAndCopiesThem) {
  Source("DRIVERS.QAR", "drivers");
  Source("VELONIX.QAR", "velonix");

  EXPECT_EQ(Copy(kDistributionCopyList, "A:\\", "C:\\COMM"),
            CopyingWindow({
                "A:\\DRIVERS.QAR                 -> C:\\COMM\\DRIVERS.QAR",
                "A:\\VELONIX.QAR                 -> C:\\COMM\\VELONIX.QAR",
            }));
  EXPECT_EQ(ReadHostFile(drives_.Host('C', "COMM/DRIVERS.QAR")), "drivers");
  EXPECT_EQ(ReadHostFile(drives_.Host('C', "COMM/VELONIX.QAR")), "velonix");
  // The window is closed again: what it covered is back.
  for (int row = kTopRow; row <= kTopRow + kTextRows + 1; ++row) {
    EXPECT_EQ(console_.GetScreen().RowText(row), "") << "row " << row;
  }
}

struct ListCase {
  const char* name;
  std::vector<std::pair<std::string, std::uint8_t>> sourceFiles;  // name, attributes
  std::string list;
  std::vector<std::string> lines;
  // Names expected in C:\COMM, no more and no fewer; the content of each file is its own name.
  std::set<std::string> copied;
};

TEST_F(CopyDistributionFilesTest, CopiesWhatTheListNames) {
  const ListCase cases[] = {
      {"empty list", {{"DRIVERS.QAR", 0}}, "", {}, {}},
      {"blanks only", {{"DRIVERS.QAR", 0}}, "   ", {}, {}},
      {"extra blanks",
       {{"DRIVERS.QAR", 0}, {"VELONIX.QAR", 0}, {"OTHER.QAR", 0}},
       "  DRIVERS.QAR    VELONIX.QAR  ",
       {Progress("A:\\DRIVERS.QAR", "C:\\COMM\\DRIVERS.QAR"),
        Progress("A:\\VELONIX.QAR", "C:\\COMM\\VELONIX.QAR")},
       {"DRIVERS.QAR", "VELONIX.QAR"}},
      {"wildcard",
       {{"A.QAR", 0}, {"B.QAR", 0}, {"README.TXT", 0}},
       "*.QAR",
       {Progress("A:\\A.QAR", "C:\\COMM\\A.QAR"), Progress("A:\\B.QAR", "C:\\COMM\\B.QAR")},
       {"A.QAR", "B.QAR"}},
      {"missing item skipped",
       {{"VELONIX.QAR", 0}},
       std::string(kDistributionCopyList),
       {Progress("A:\\VELONIX.QAR", "C:\\COMM\\VELONIX.QAR")},
       {"VELONIX.QAR"}},
      {"hidden and system files",
       {{"DRIVERS.QAR", attribute::kHidden},
        {"VELONIX.QAR", attribute::kSystem},
        {"READONLY.QAR", attribute::kReadOnly | attribute::kArchive}},
       "*.QAR",
       {Progress("A:\\READONLY.QAR", "C:\\COMM\\READONLY.QAR")},
       {"READONLY.QAR"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh drives and a fresh terminal for each case: files left by an earlier one would spoil
    // the comparison of names, and its recorded window could be mistaken for this one.
    test::TempDrives drives;
    FileSystem files = drives.Files();
    test::RecordingTerminal terminal;
    Console console(terminal);
    MakeHostDirectory(drives.Host('C', "COMM"));
    for (const auto& [name, attributes] : c.sourceFiles) {
      WriteHostFile(drives.Host('A', name), name);
      test::SetHostAttributes(drives.Host('A', name), attributes);
    }

    CopyDistributionFiles(console, files, c.list, "A:\\", "C:\\COMM");

    const std::vector<std::string> screen = terminal.LastScreenWith(kTopRow, "Copying");
    // The window must appear even when the list is empty or blank and no file is copied.
    ASSERT_FALSE(screen.empty()) << "the window was never shown";
    EXPECT_EQ(std::vector<std::string>(screen.begin() + kTopRow,
                                       screen.begin() + kTopRow + kTextRows + 2),
              CopyingWindow(c.lines));
    EXPECT_EQ(HostNames(drives.Host('C', "COMM")), c.copied);
    for (const std::string& name : c.copied) {
      EXPECT_EQ(ReadHostFile(drives.Host('C', "COMM/" + name)), name);
      // A copy keeps its other attributes, never read-only: it is to be
      // unpacked and erased, also from a write-protected medium.
      std::uint8_t bits = 0;
      // This has to stop the test on failure: bits would still be 0, and the check below would
      // pass without having looked.
      ASSERT_EQ(files.QueryAttribute("C:\\COMM\\" + name, bits), ResultCode::kOk);
      EXPECT_EQ(bits & attribute::kReadOnly, 0) << name;
    }
    EXPECT_EQ(console.GetScreen().RowText(kTopRow), "");
  }
}

TEST_F(CopyDistributionFilesTest, FailedCopiesKeepTheirLineAndAreReturned) {
  Source("DRIVERS.QAR");
  Source("VELONIX.QAR");

  const std::vector<std::string> failures =
      CopyDistributionFiles(console_, files_, kDistributionCopyList, "A:\\", "C:\\NOWHERE");

  // One message per file, in list order: the first failure does not stop the second copy.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "Can not copy A:\\DRIVERS.QAR to C:\\NOWHERE\\DRIVERS.QAR.  RC = 3",
                          "Can not copy A:\\VELONIX.QAR to C:\\NOWHERE\\VELONIX.QAR.  RC = 3"}));
  // Row 5 is the frame and row 6 the first file, so row 7 holds the second.
  EXPECT_TRUE(terminal_.LastScreenWith(kTopRow, "Copying")[kTopRow + 2].find("A:\\VELONIX.QAR") !=
              std::string::npos);
}

TEST_F(CopyDistributionFilesTest, MissingSourceDirectoryShowsNothing) {
  EXPECT_EQ(Copy(kDistributionCopyList, "A:\\NOWHERE\\", "C:\\COMM"), CopyingWindow({}));
  EXPECT_TRUE(HostNames(drives_.Host('C', "COMM")).empty());
}

TEST_F(CopyDistributionFilesTest, LongSourceNameIsWrittenWholeAndWraps) {
  // 35 characters of source name: no padding, " -> " straight after it; the
  // line is longer than the window and goes on in the next row.
  Source("DISTRIBUTION/VOLUME1/DRIVERS.QAR");
  MakeHostDirectory(drives_.Host('C', "COMM/PROGRAMS/TERMINAL"));
  const std::string line =
      "A:\\DISTRIBUTION\\VOLUME1\\DRIVERS.QAR -> C:\\COMM\\PROGRAMS\\TERMINAL\\DRIVERS.QAR";
  ASSERT_GT(line.size(), static_cast<std::size_t>(kTextWidth));

  // The line has 35 + 4 + 37 = 76 characters: 71 fill the first row and the last five, S.QAR,
  // begin the second.
  EXPECT_EQ(Copy("DRIVERS.QAR", "A:\\DISTRIBUTION\\VOLUME1\\", "C:\\COMM\\PROGRAMS\\TERMINAL"),
            CopyingWindow({line.substr(0, kTextWidth), line.substr(kTextWidth)}));
  EXPECT_TRUE(HostExists(drives_.Host('C', "COMM/PROGRAMS/TERMINAL/DRIVERS.QAR")));
}

TEST_F(CopyDistributionFilesTest, TargetEndingInSeparatorGetsNoSecondOne) {
  struct Case {
    const char* targetPath;
    const char* shown;
    const char* hostFile;
  };
  const Case cases[] = {
      {"C:\\COMM\\", "C:\\COMM\\DRIVERS.QAR", "COMM/DRIVERS.QAR"},
      {"C:", "C:DRIVERS.QAR", "DRIVERS.QAR"},  // the current directory of C, its root
  };
  Source("DRIVERS.QAR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetPath);
    const std::vector<std::string> window = Copy("DRIVERS.QAR", "A:\\", c.targetPath);
    EXPECT_EQ(window, CopyingWindow({Progress("A:\\DRIVERS.QAR", c.shown)}));
    EXPECT_TRUE(HostExists(drives_.Host('C', c.hostFile)));
  }
}

TEST_F(CopyDistributionFilesTest, ReplacesAnExistingTarget) {
  Source("VELONIX.QAR", "new archive");
  // The old content has 27 characters and the new one 11, so a copy that wrote over the start
  // without truncating would leave a tail.
  WriteHostFile(drives_.Host('C', "COMM/VELONIX.QAR"), "an older and longer archive");

  Copy("VELONIX.QAR", "A:\\", "C:\\COMM");

  EXPECT_EQ(ReadHostFile(drives_.Host('C', "COMM/VELONIX.QAR")), "new archive");
}

}  // namespace
}  // namespace qinstall
