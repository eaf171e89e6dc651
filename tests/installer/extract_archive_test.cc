/*
 * Runs ExtractArchive over archives built in memory and written to a temporary drive C:, then
 * checks what is left on disk, in the window and in the result. The fixture joins a FileSystem on
 * that drive to a headless console, whose keys come from one string stream and whose snapshots go
 * to another, so an empty snapshot stream shows that no error box came up. Three parameterized
 * suites cover unusual but sound archives, member files that cannot be created, and damaged
 * archives; single tests cover stamps, locks, failed writes and read errors. Each archive must be
 * written before the extraction starts, and a successful extraction erases it.
 */
#include "installer/extract_archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <ctime>

#include <algorithm>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/headless_terminal.h"
#include "dialogs/dialog.h"
#include "files/file_system.h"
#include "package/archive.h"
#include "tests/support/archive_builder.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;
using test::PackedDate;
using test::PackedTime;

// Turns a test vector into a string, so that it can be compared with ReadHostFile or joined to
// other text. The .out vectors hold the expected expansion of the .imp vector of the same name; a
// .imp vector is also read this way where a block is built by hand.
std::string VectorText(const std::string& name) {
  const std::vector<std::uint8_t> bytes = test::ReadVector(name);
  return std::string(bytes.begin(), bytes.end());
}

// The host file's last-write stamp as packed local date and time.
std::pair<std::uint16_t, std::uint16_t> HostStamp(const std::string& path) {
  struct stat info {};
  // A failed stat is recorded but does not end the helper: info stays zero, so the caller goes on
  // to compare the stamp of time zero and fails there as well.
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  // struct tm counts years from 1900 and months from 0, hence the two additions. Sixteen bits
  // cannot number the 86400 seconds of a day, so the packed time is coarser than the host's; the
  // tests use even seconds, such as 58 or 4, and compare packed values on both sides.
  return {PackedDate(static_cast<unsigned>(local.tm_year + 1900),
                     static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)),
          PackedTime(static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                     static_cast<unsigned>(local.tm_sec))};
}

// Creates C one level below the temporary directory. The level between leaves a place, dir_
// itself, where a member name that climbs out with .. would land and can be looked for.
std::string MakeDrive(const test::TempDir& dir) {
  test::MakeHostDirectory(dir / "C");
  return dir / "C";
}

// The root serves twice: as the host directory behind C: and as the current directory, so a bare
// name such as PACK.QAR and the extracted members resolve there.
FileSystem DriveC(const std::string& root) {
  DriveMap drives;
  drives.Map('C', root);
  return FileSystem(drives, root);
}

// Drive C: is a temporary directory and current; the console is headless,
// with an "Expanding" window open as both callers have it.
class ExtractTest : public ::testing::Test {
 protected:
  // Four Esc keys are queued, enough to dismiss the error box that a failing extraction shows and
  // waits on; unused keys do no harm. A fixture that passes an empty string makes that wait meet
  // the end of input instead.
  explicit ExtractTest(std::string keys = std::string(4, '\x1B'))
      : keys_(std::move(keys)), window_(OpenDialog(console_, "Expanding", 25, 5, 30, 10)) {}

  // Gives the host path of a file on drive C:. Extract takes names as the program sees them, with
  // drive letters and backslashes, so the two kinds of path must not be mixed.
  std::string Host(std::string_view name) const { return root_ + "/" + std::string(name); }
  Outcome<ExtractResult> Extract(std::string_view archive = "PACK.QAR") {
    return ExtractArchive(files_, console_, archive);
  }
  // The rows of the "Expanding" window's text area, trailing blanks removed.
  std::vector<std::string> WindowLines() const {
    std::vector<std::string> lines;
    // The bounds follow the window opened in the constructor at column 25, row 5, with height 10:
    // rows 6 to 15 lie inside it. Moving or resizing that window means changing these numbers too.
    for (int row = 6; row <= 15; ++row) {
      std::string text;
      for (int column = 26; column <= 56; ++column) {
        text += static_cast<char>(console_.GetScreen().At(row, column).character);
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      // Blank rows are dropped, so a comparison checks the order and text of the lines but not the
      // rows they stand on.
      if (!text.empty()) lines.push_back(text);
    }
    return lines;
  }

  // The order of these members matters, since C++ initializes them as declared, whatever the
  // constructor's list says. The directory must exist before the drive maps it, the streams before
  // the terminal that uses them, and the console before the window opens on it. Destruction runs
  // backwards: the window goes first and the temporary directory last.
  test::TempDir dir_;
  std::string root_ = MakeDrive(dir_);
  FileSystem files_ = DriveC(root_);
  std::istringstream keys_;
  std::ostringstream snapshots_;
  HeadlessTerminal terminal_{keys_, snapshots_};
  Console console_{terminal_};
  WindowHandle window_;
};

// The three members differ in how their content is made up. README.TXT joins 7, 0 and 5 bytes to
// the recorded 12, which also shows that a stored block of length zero does not end a member.
// MIXED.BIN alternates compressed and stored blocks, and its block built with 0xFE must expand
// like the one built with the default. EMPTY.DAT has no data at all and must still be created and
// stamped.
TEST_F(ExtractTest, RestoresStoredAndCompressedMembersWithTheirStamps) {
  const std::uint16_t date = PackedDate(1993, 2, 28);
  const std::uint16_t time = PackedTime(23, 59, 58);
  ArchiveBuilder()
      .Member("README.TXT", date, time, /*size=*/12)  // a recorded size agrees
      .Stored("hello, ")
      .Stored("")
      .Stored("world")
      .End(1234)  // an end block's length is ignored
      .Member("MIXED.BIN", PackedDate(2001, 12, 1), PackedTime(0, 0, 0))
      .Compressed(test::ReadVector("text-ascii-4096.imp"))
      .Stored("|")
      .Compressed(test::ReadVector("data-bin-1024.imp"), 0xFE)
      .End()
      .Member("EMPTY.DAT", PackedDate(1980, 1, 1), PackedTime(1, 2, 4))
      .End()
      .WriteTo(Host("PACK.QAR"));

  const Outcome<ExtractResult> result = Extract();

  // Fatal on purpose: the result is dereferenced next, and it holds a value only when the run was
  // not stopped.
  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  EXPECT_FALSE(test::HostExists(Host("PACK.QAR")));
  EXPECT_EQ(test::ReadHostFile(Host("README.TXT")), "hello, world");
  EXPECT_EQ(test::ReadHostFile(Host("MIXED.BIN")),
            VectorText("text-ascii-4096.out") + "|" + VectorText("data-bin-1024.out"));
  EXPECT_EQ(test::ReadHostFile(Host("EMPTY.DAT")), "");
  EXPECT_EQ(HostStamp(Host("README.TXT")), std::make_pair(date, time));
  EXPECT_EQ(HostStamp(Host("MIXED.BIN")),
            std::make_pair(PackedDate(2001, 12, 1), PackedTime(0, 0, 0)));
  EXPECT_EQ(HostStamp(Host("EMPTY.DAT")),
            std::make_pair(PackedDate(1980, 1, 1), PackedTime(1, 2, 4)));
  EXPECT_EQ(WindowLines(), (std::vector<std::string>{"Expanding README.TXT", "Expanding MIXED.BIN",
                                                     "Expanding EMPTY.DAT"}));
  EXPECT_EQ(snapshots_.str(), "") << "no error box";
}

// Archives whose shape is unusual but sound: each is read to its end and
// erased, and leaves exactly these files.
struct ShapeCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters and digits.
  const char* label;
  std::string archive;
  std::map<std::string, std::string> files;
  // The expected window text, one line for each member extracted, in archive order; a name that
  // occurs twice is listed twice.
  std::vector<std::string> lines;
};

class ArchiveShapeTest : public ExtractTest, public ::testing::WithParamInterface<ShapeCase> {};

// The archive is written as raw bytes, because several cases end in places where a well-formed
// archive would not.
TEST_P(ArchiveShapeTest, IsExtractedAndErased) {
  test::WriteHostFile(Host("PACK.QAR"), GetParam().archive);

  const Outcome<ExtractResult> result = Extract();

  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  EXPECT_FALSE(test::HostExists(Host("PACK.QAR")));
  for (const auto& [name, content] : GetParam().files) {
    ASSERT_TRUE(test::HostExists(Host(name))) << name;
    EXPECT_EQ(test::ReadHostFile(Host(name)), content) << name;
  }
  EXPECT_EQ(WindowLines(), GetParam().lines);
  EXPECT_EQ(snapshots_.str(), "") << "no error box";
}

// Padding as transfers and file systems leave it: 0x00 and 0x1A bytes.
std::string Padding(std::size_t count) {
  std::string bytes;
  // Even positions get 0x00 and odd ones 0x1A, so a count of 1 gives a lone zero byte and any
  // larger count mixes both kinds.
  for (std::size_t i = 0; i < count; ++i) bytes += i % 2 ? '\x1A' : '\0';
  return bytes;
}

std::string TrailingBytes(std::size_t count) {
  return ArchiveBuilder().StoredMember("A.TXT", "a").Raw(Padding(count)).Bytes();
}

// An empty file counts as a complete archive and is erased. Without an end block, B.TXT is
// accepted because b1 and b2 add up to the 4 bytes in its header; the DamageTest case with 11
// bytes against 100 is the opposite. Padding may also stand where the end block belongs, even for
// a member given no size. A compressed block that expands past 65001 bytes keeps its first 65001
// and is still no damage, unlike a block whose own length exceeds that limit.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ArchiveShapeTest,
    ::testing::Values(
        ShapeCase{"ZeroBytes", "", {}, {}},
        ShapeCase{"OneTrailingByte", TrailingBytes(1), {{"A.TXT", "a"}}, {"Expanding A.TXT"}},
        ShapeCase{
            "FortyTwoTrailingBytes", TrailingBytes(42), {{"A.TXT", "a"}}, {"Expanding A.TXT"}},
        // Without its end block, the last member is whole when it holds
        // what its header's size says.
        ShapeCase{"LastMemberWithoutEndBlock",
                  ArchiveBuilder()
                      .StoredMember("A.TXT", "a")
                      .Member("B.TXT", PackedDate(1994, 6, 15), PackedTime(10, 20, 30), 4)
                      .Stored("b1")
                      .Stored("b2")
                      .Bytes(),
                  {{"A.TXT", "a"}, {"B.TXT", "b1b2"}},
                  {"Expanding A.TXT", "Expanding B.TXT"}},
        ShapeCase{"PaddingWhereTheEndBlockWouldBe",
                  ArchiveBuilder().Member("A.TXT").Stored("a").Raw(Padding(2)).Bytes(),
                  {{"A.TXT", "a"}},
                  {"Expanding A.TXT"}},
        ShapeCase{"DuplicateNamesLaterWins",
                  ArchiveBuilder()
                      .StoredMember("SAME.TXT", "first")
                      .StoredMember("SAME.TXT", "second")
                      .Bytes(),
                  {{"SAME.TXT", "second"}},
                  {"Expanding SAME.TXT", "Expanding SAME.TXT"}},
        ShapeCase{"ThirteenCharacterNameWithoutNul",
                  ArchiveBuilder().StoredMember("ABCDEFGH.TXTX", "13").Bytes(),
                  {{"ABCDEFGH.TXTX", "13"}},
                  {"Expanding ABCDEFGH.TXTX"}},
        ShapeCase{"ExpansionPastTheBlockCapacityIsCut",
                  ArchiveBuilder()
                      .Member("RUN.BIN")
                      .Compressed(test::ReadVector("run70000-bin-4096.imp"))
                      .End()
                      .Bytes(),
                  {{"RUN.BIN", VectorText("run70000-bin-4096.out").substr(0, 65001)}},
                  {"Expanding RUN.BIN"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The two stamps differ in both date and time, so a file that got the second content but kept the
// first stamp is caught.
TEST_F(ExtractTest, DuplicateNamesKeepTheLaterStamp) {
  ArchiveBuilder()
      .Member("SAME.TXT", PackedDate(1990, 1, 1), PackedTime(8, 0, 0))
      .Stored("1")
      .End()
      .Member("SAME.TXT", PackedDate(1999, 9, 9), PackedTime(9, 9, 8))
      .Stored("2")
      .End()
      .WriteTo(Host("PACK.QAR"));
  ASSERT_FALSE(Extract().Stopped());
  EXPECT_EQ(HostStamp(Host("SAME.TXT")),
            std::make_pair(PackedDate(1999, 9, 9), PackedTime(9, 9, 8)));
}

// The existing file is spelled in lower case and the member in upper case: names match without
// regard to case, and the content goes into the file under its old spelling. The old content is
// longer than the new, so a file that was overwritten without being cut would show a leftover
// tail.
TEST_F(ExtractTest, ReplacesAnExistingFileOfTheMembersName) {
  test::WriteHostFile(Host("old.txt"), "a much longer old content");
  ArchiveBuilder().StoredMember("OLD.TXT", "new").WriteTo(Host("PACK.QAR"));
  ASSERT_FALSE(Extract().Stopped());
  EXPECT_EQ(test::ReadHostFile(Host("old.txt")), "new");
}

// The archive's path only says where to read and what to erase. Members go to the current
// directory, here the root of C:, even when the archive lies in SUB.
TEST_F(ExtractTest, ArchiveInAnotherDirectoryIsErasedThereWhileMembersComeHere) {
  test::MakeHostDirectory(Host("SUB"));
  ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(Host("SUB/PACK.QAR"));

  const Outcome<ExtractResult> result = Extract("C:\\SUB\\PACK.QAR");

  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kExtracted);
  EXPECT_FALSE(test::HostExists(Host("SUB/PACK.QAR")));
  EXPECT_EQ(test::ReadHostFile(Host("A.TXT")), "a");
  EXPECT_FALSE(test::HostExists(Host("SUB/A.TXT")));
}

// A read-only archive and a missing one give the same result, kNotOpened, and the caller learns of
// it from that value alone: no window line, no error box, no stop. The archive is opened for
// writing at the start, so no member is extracted from one that could not be erased afterwards.
TEST_F(ExtractTest, ArchiveThatCannotBeOpenedForWritingIsLeftAloneSilently) {
  ArchiveBuilder().StoredMember("A.TXT", "a").WriteTo(Host("PACK.QAR"));
  chmod(Host("PACK.QAR").c_str(), 0444);

  const Outcome<ExtractResult> readOnly = Extract();
  const Outcome<ExtractResult> missing = Extract("NONE.QAR");

  ASSERT_FALSE(readOnly.Stopped());
  EXPECT_EQ(*readOnly, ExtractResult::kNotOpened);
  ASSERT_FALSE(missing.Stopped());
  EXPECT_EQ(*missing, ExtractResult::kNotOpened);
  EXPECT_TRUE(test::HostExists(Host("PACK.QAR")));
  EXPECT_FALSE(test::HostExists(Host("A.TXT")));
  EXPECT_TRUE(WindowLines().empty());
  EXPECT_EQ(snapshots_.str(), "") << "no error box";
}

// A member file that cannot be made: the error box, then the run's fatal end;
// the archive stays and what came before stays written.
struct CreateFailureCase {
  const char* label;
  std::string name;
  // Text looked for anywhere in the snapshots, since the box is drawn among other screen content.
  std::string message;
};

class CreateFailureTest : public ExtractTest,
                          public ::testing::WithParamInterface<CreateFailureCase> {};

// The failing member stands between two good ones. FIRST.TXT shows that finished members are not
// rolled back, and the absence of LATER.TXT that nothing after the failure is tried. EVIL.TXT is
// looked for in dir_, the parent of drive C:, which is where ..\EVIL.TXT would end up if the name
// were followed.
TEST_P(CreateFailureTest, ShowsTheReasonAndStops) {
  ArchiveBuilder()
      .StoredMember("FIRST.TXT", "kept")
      .Member(GetParam().name)
      .Stored("never")
      .Stored("written")
      .End()
      .StoredMember("LATER.TXT", "not reached")
      .WriteTo(Host("PACK.QAR"));

  const Outcome<ExtractResult> result = Extract();

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  EXPECT_TRUE(test::HostExists(Host("PACK.QAR")));
  EXPECT_EQ(test::ReadHostFile(Host("FIRST.TXT")), "kept");
  EXPECT_FALSE(test::HostExists(Host("LATER.TXT")));
  EXPECT_FALSE(test::HostExists(dir_ / "EVIL.TXT"));
  EXPECT_NE(snapshots_.str().find(GetParam().message), std::string::npos) << snapshots_.str();
  EXPECT_NE(snapshots_.str().find("Press Esc to return."), std::string::npos);
}

// Names with a drive, either kind of slash, or nothing but dots, and the empty name, are refused
// with code 123 before a file is made. The message puts a full stop right after the name, so the
// name . reads as two dots and .. as three. The last case is spelled pack.qar while the file is
// PACK.QAR: the archive must be recognized without regard to case, and it gives code 5.
INSTANTIATE_TEST_SUITE_P(
    UnsafeNames, CreateFailureTest,
    ::testing::Values(
        CreateFailureCase{"Drive", "C:EVIL.TXT", "Can not create file C:EVIL.TXT.  RC = 123"},
        CreateFailureCase{"Backslash", "..\\EVIL.TXT",
                          "Can not create file ..\\EVIL.TXT.  RC = 123"},
        CreateFailureCase{"Slash", "../EVIL.TXT", "Can not create file ../EVIL.TXT.  RC = 123"},
        CreateFailureCase{"Dot", ".", "Can not create file ..  RC = 123"},
        CreateFailureCase{"DotDot", "..", "Can not create file ...  RC = 123"},
        CreateFailureCase{"Empty", "", "Can not create file .  RC = 123"},
        // Replacing the archive being read would lose the rest of it.
        CreateFailureCase{"TheArchiveItself", "pack.qar", "Can not create file pack.qar.  RC = 5"}),
    [](const auto& info) { return std::string(info.param.label); });

// Compares the archive byte for byte, because a check that it exists would also pass if it had
// been emptied when opened as the member's file.
TEST_F(ExtractTest, MemberNamedLikeItsArchiveLeavesTheArchiveWhole) {
  ArchiveBuilder()
      .StoredMember("PACK.QAR", "would empty the archive")
      .StoredMember("LATER.TXT", "still in the archive")
      .WriteTo(Host("PACK.QAR"));
  const std::string before = test::ReadHostFile(Host("PACK.QAR"));

  ASSERT_TRUE(Extract().Stopped());
  EXPECT_EQ(test::ReadHostFile(Host("PACK.QAR")), before);
}

// Unlike a damaged member, a target that may not be written ends the run: the file keeps its
// content, the archive stays, and the box reports code 5.
TEST_F(ExtractTest, ReadOnlyMemberFileGivesAccessDenied) {
  test::WriteHostFile(Host("LOCKED.TXT"), "old");
  chmod(Host("LOCKED.TXT").c_str(), 0444);
  ArchiveBuilder().StoredMember("LOCKED.TXT", "new").WriteTo(Host("PACK.QAR"));

  const Outcome<ExtractResult> result = Extract();

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  EXPECT_EQ(test::ReadHostFile(Host("LOCKED.TXT")), "old");
  EXPECT_TRUE(test::HostExists(Host("PACK.QAR")));
  EXPECT_NE(snapshots_.str().find("Can not create file LOCKED.TXT.  RC = 5"), std::string::npos)
      << snapshots_.str();
}

TEST_F(ExtractTest, MemberFileInUseAsksForAReboot) {
  test::WriteHostFile(Host("INUSE.DLL"), "running");
  ArchiveBuilder().StoredMember("INUSE.DLL", "new").WriteTo(Host("PACK.QAR"));
  // Another process holds the file: the lock sits on a description of its own.
  const int holder = open(Host("INUSE.DLL").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // The child inherits the descriptor, and with it the same open file description. A flock lock
  // belongs to that description, so it conflicts with the one the extraction opens for itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits if a probe of the parent holds its shared lock at that moment, so a probe can delay
    // this lock but not make it fail.
    flock(holder, LOCK_EX);
    pause();
    // Reached only if a signal with a handler ends the pause. _exit skips destructors and exit
    // handlers, so the child cannot remove the temporary directory the parent is still using.
    _exit(0);
  }
  // From here the child has the only descriptor for this description, so the lock ends when the
  // child does.
  close(holder);
  // Wait until the child holds the lock.
  for (int tries = 0; tries < 1000; ++tries) {
    const int probe = open(Host("INUSE.DLL").c_str(), O_RDONLY);
    // A shared request that must not wait fails while the child has its exclusive lock. If it
    // succeeds instead, closing the probe gives the lock back before the next try. A thousand
    // tries with a pause of 1 ms each bound the wait.
    const bool locked = flock(probe, LOCK_SH | LOCK_NB) != 0;
    close(probe);
    if (locked) break;
    usleep(1000);
  }

  const Outcome<ExtractResult> result = Extract();
  // The child is ended and reaped before the assertions, because a failing ASSERT returns from the
  // test and would leave it paused forever.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  EXPECT_EQ(test::ReadHostFile(Host("INUSE.DLL")), "running");
  EXPECT_NE(snapshots_.str().find("Can not create file INUSE.DLL.  You must reboot to install!"),
            std::string::npos)
      << snapshots_.str();
}

// The limit of 100000 bytes falls inside the 200000 bytes of BIG.DAT, so the file is created and
// some blocks fit before a write fails. That separates this path from the creation failures: the
// box says write instead of create, while the stop is fatal in the same way.
TEST_F(ExtractTest, FailedWriteStopsWithItsCodeAndKeepsTheArchive) {
  const std::string big(200000, 'b');
  ArchiveBuilder builder;
  // Four blocks of 50000 bytes keep each one under the block limit of 65001. The archive is larger
  // than the file size limit set below, so it has to be written first.
  builder.Member("BIG.DAT").StoredBlocks(big, 50000).End().WriteTo(Host("PACK.QAR"));

  // A file size limit makes the write fail the way a full disk does.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limited = saved;
  limited.rlim_cur = 100000;
  // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets the write return
  // an error that the extraction can report.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);
  const Outcome<ExtractResult> result = Extract();
  // The limit and the signal apply to the whole process, so both are put back before any assertion
  // can leave the test; otherwise later tests would inherit them.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kFatal);
  EXPECT_TRUE(test::HostExists(Host("PACK.QAR")));
  EXPECT_NE(snapshots_.str().find("Can not write file BIG.DAT.  RC = "), std::string::npos)
      << snapshots_.str();
}

// Damage: a damaged member takes no name (what stood there stays), every
// sound one is extracted, then the box names the archive, which is kept,
// and the reason names the member, the offset and what was found.
struct DamageCase {
  const char* label;
  std::string archive;
  // When A.TXT is missing here, the test expects the file that stood under that name before to be
  // untouched.
  std::map<std::string, std::string> files;  // sound members
  // A damaged member gets no line, so only the sound members appear.
  std::vector<std::string> lines;
  std::string verdict;  // the reason after "Archive PACK.QAR is damaged: "
};

class DamageTest : public ExtractTest, public ::testing::WithParamInterface<DamageCase> {};

// Damage is not a stop: the call returns kDamaged, and the caller decides what follows. The
// archive is compared byte for byte to show that it was neither erased nor changed.
TEST_P(DamageTest, ExtractsTheSoundMembersReportsAndKeepsTheArchive) {
  test::WriteHostFile(Host("PACK.QAR"), GetParam().archive);
  // A good file at the damaged member's name keeps its content.
  test::WriteHostFile(Host("A.TXT"), "good");

  ExtractReport report;
  const Outcome<ExtractResult> result = ExtractArchive(files_, console_, "PACK.QAR", &report);

  ASSERT_FALSE(result.Stopped());
  EXPECT_EQ(*result, ExtractResult::kDamaged);
  EXPECT_EQ(test::ReadHostFile(Host("PACK.QAR")), GetParam().archive);
  for (const auto& [name, content] : GetParam().files) {
    ASSERT_TRUE(test::HostExists(Host(name))) << name;
    EXPECT_EQ(test::ReadHostFile(Host(name)), content) << name;
  }
  // In some cases A.TXT is itself sound and only what follows it is damaged; then the loop above
  // has already checked that it was replaced.
  if (!GetParam().files.contains("A.TXT")) {
    EXPECT_EQ(test::ReadHostFile(Host("A.TXT")), "good");
  }
  EXPECT_EQ(WindowLines(), GetParam().lines);
  EXPECT_NE(snapshots_.str().find("Archive PACK.QAR is damaged"), std::string::npos)
      << snapshots_.str();
  // The report is compared whole, while the screen is searched only for the opening words.
  EXPECT_EQ(report.shown, "Archive PACK.QAR is damaged: " + GetParam().verdict);
}

// The offsets follow from the layout: a member header takes 43 bytes, a block header 3 and an end
// block 3. A.TXT with one stored byte is thus 43 + 3 + 1 + 3 = 50 bytes, where the next header
// would start, and 600 bytes of padding move the fault to 650. Without the end block the next
// block starts at 47, and after ten stored bytes at 56. A block fault names the start of that
// block, a wrong size the start of the member. A bad compressed block or size lets reading go on.
INSTANTIATE_TEST_SUITE_P(
    Damaged, DamageTest,
    ::testing::Values(
        DamageCase{"BadCompressedBlock",
                   ArchiveBuilder()
                       .Member("A.TXT")
                       .Compressed(test::ReadVector("cut-half.imp"))
                       .End()
                       .StoredMember("NEXT.TXT", "next")
                       .Bytes(),
                   {{"NEXT.TXT", "next"}},
                   {"Expanding NEXT.TXT"},
                   "A.TXT: damaged at offset 43: a compressed block does not decode"},
        DamageCase{
            "EndsInsideStoredData",
            ArchiveBuilder().Member("A.TXT").Stored("abcdefghij").Block(10, 0, "xyz").Bytes(),
            {},
            {},
            "A.TXT: damaged at offset 56: the archive ends inside a block"},
        DamageCase{"EndsInsideCompressedData",
                   ArchiveBuilder()
                       .Member("A.TXT")
                       .Stored("a")
                       .Block(10000, 1, VectorText("cut-half.imp"))
                       .Bytes(),
                   {},
                   {},
                   "A.TXT: damaged at offset 47: the archive ends inside a block"},
        // Bytes after the last member that are not padding are the start
        // of a member header; those where a block header belongs, a block's.
        DamageCase{"EndsInsideAMemberHeader",
                   ArchiveBuilder()
                       .StoredMember("A.TXT", "a")
                       .Raw(ArchiveBuilder().Member("B.TXT").Bytes().substr(0, 42))
                       .Bytes(),
                   {{"A.TXT", "a"}},
                   {"Expanding A.TXT"},
                   "damaged at offset 50: the archive ends inside a member header"},
        DamageCase{"OneByteThatIsNoPadding",
                   ArchiveBuilder().StoredMember("A.TXT", "a").Raw("x").Bytes(),
                   {{"A.TXT", "a"}},
                   {"Expanding A.TXT"},
                   "damaged at offset 50: the archive ends inside a member header"},
        DamageCase{"PaddingThenOtherBytes",
                   ArchiveBuilder()
                       .StoredMember("A.TXT", "a")
                       .Raw(std::string(600, '\x1A') + "text")
                       .Bytes(),
                   {{"A.TXT", "a"}},
                   {"Expanding A.TXT"},
                   "damaged at offset 650: bytes after the last member that are not padding"},
        DamageCase{"EndsInsideABlockHeader",
                   ArchiveBuilder().Member("A.TXT").Stored("a").Raw("\x01").Bytes(),
                   {},
                   {},
                   "A.TXT: damaged at offset 47: the archive ends inside a block"},
        // Cut exactly at a block's end: the end block is missing and the
        // member holds less than its header's size.
        DamageCase{"EndsAtABlockBoundaryShortOfTheSize",
                   ArchiveBuilder()
                       .Member("A.TXT", PackedDate(1994, 6, 15), PackedTime(10, 20, 30), 100)
                       .Stored("first block")
                       .Bytes(),
                   {},
                   {},
                   "A.TXT: damaged at offset 57: the last member lacks its end block and falls "
                   "short of its size"},
        DamageCase{"SizeFieldDiffers",
                   ArchiveBuilder()
                       .Member("A.TXT", PackedDate(1994, 6, 15), PackedTime(10, 20, 30), 5)
                       .Stored("four")
                       .End()
                       .StoredMember("B.TXT", "b")
                       .Bytes(),
                   {{"B.TXT", "b"}},
                   {"Expanding B.TXT"},
                   "A.TXT: damaged at offset 0: expands to 4 bytes, the header says 5"},
        // Reading stops at the over-long block: later members are not
        // guessed at.
        DamageCase{"OverlongBlock",
                   ArchiveBuilder()
                       .Member("A.TXT")
                       .Stored("a")
                       .Block(65002, 0, std::string(65002, 'o'))
                       .End()
                       .StoredMember("B.TXT", "b")
                       .Bytes(),
                   {},
                   {},
                   "A.TXT: damaged at offset 47: a block is longer than 65001 bytes; reading "
                   "stopped there"}),
    [](const auto& info) { return std::string(info.param.label); });

// The header claims 65535 bytes, the most a 16-bit length can hold, but only 100 follow before the
// end block and B.TXT. Reading on by that length would skip past B.TXT, and searching for it would
// be guesswork, so neither file may appear.
TEST_F(ExtractTest, OverlongBlockStopsBeforeLaterMembers) {
  ArchiveBuilder()
      .Member("A.TXT")
      .Block(65535, 0, std::string(100, 'o'))
      .End()
      .StoredMember("B.TXT", "b")
      .WriteTo(Host("PACK.QAR"));
  ASSERT_FALSE(Extract().Stopped());
  EXPECT_FALSE(test::HostExists(Host("A.TXT")));
  EXPECT_FALSE(test::HostExists(Host("B.TXT")));
}

// A read that fails is no end of the archive: the members behind it were
// never seen, so the archive must be kept, not erased as if complete.
// /proc/self/mem is a regular file whose first bytes cannot be read (address
// 0 is never mapped): a real read error.
TEST_F(ExtractTest, ReadErrorCountsAsDamageNotAsTheEnd) {
  // A second drive is needed to reach the file under /proc, so this test builds its own
  // FileSystem; C: stays current. P:\MEM finds the host's mem because names match without regard
  // to case.
  DriveMap drives;
  drives.Map('C', root_);
  drives.Map('P', "/proc/self");
  FileSystem files(drives, root_);

  const Outcome<ExtractResult> result = ExtractArchive(files, console_, "P:\\MEM");

  ASSERT_FALSE(result.Stopped());
  // The same result as for a damaged archive. Taking the failed read for an empty file would give
  // kExtracted, as the ZeroBytes case does.
  EXPECT_EQ(*result, ExtractResult::kDamaged);
  EXPECT_NE(snapshots_.str().find("Archive P:\\MEM is damaged"), std::string::npos)
      << snapshots_.str();
}

class ExtractWithoutKeysTest : public ExtractTest {
 protected:
  // With no keys at all, the first wait for a key finds the input at its end.
  ExtractWithoutKeysTest() : ExtractTest("") {}
};

// The name C:X is refused and brings up the error box. The box cannot be answered, so the stop
// carries kInputEnded from the wait and not the kFatal that would follow a dismissed box; callers
// can then tell the two apart.
TEST_F(ExtractWithoutKeysTest, InputEndingAtTheErrorBoxPassesItsStopUp) {
  ArchiveBuilder().Member("C:X").End().WriteTo(Host("PACK.QAR"));
  const Outcome<ExtractResult> result = Extract();
  ASSERT_TRUE(result.Stopped());
  EXPECT_EQ(result.GetStop().status, ExitStatus::kInputEnded);
}

}  // namespace
}  // namespace qinstall
