/*
 * Tests UpdateConfigSys, which adds a target directory to the path lines of CONFIG.SYS and ends
 * the file with a marker block. In place it rewrites the boot drive's file and keeps the old text
 * as CONFIG.OLD; in copy mode it writes the result into the target directory and leaves the
 * original alone. The fixture maps drives C and D to temporary directories, and its helpers build
 * the expected text line by line. Later tests provoke failures and compare files and directory
 * listings to show that nothing was changed or left over.
 */
#include "system/config_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/system_fixture.h"

namespace qinstall {
namespace {

using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::WriteHostFile;

// Lines as the update writes them: each ended by CR LF.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The marker block that ends every updated file.
std::vector<std::string> Block(bool autofail, bool iopl) {
  // A setting appears here only when the file had no line that already took care of it; with both
  // false the block is just its two markers.
  std::vector<std::string> lines{"REM --- Pixamo begin ---"};
  if (autofail) lines.push_back("AUTOFAIL=YES");
  if (iopl) lines.push_back("IOPL=SETBAUD");
  lines.push_back("REM --- Pixamo end ---");
  return lines;
}

// Names of the host entries in a directory.
std::set<std::string> HostNames(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Takes `a` by value, so the caller's list stays unchanged while the expected block is appended.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kExampleBefore = Crlf({
    "PROTSHELL=C:\\OS2\\PMSHELL.EXE",
    "LIBPATH=.;C:\\OS2\\DLL;C:\\",
    "SET PATH=C:\\OS2;C:\\OS2\\SYSTEM;",
    "SET DPATH=c:\\os2;d:\\comm\\term;c:\\os2\\system",
    "AutoFail=no",
    "IOPL=NO",
    "REM SET PATH=C:\\OLD",
});

// The entry is the target in upper case plus a semicolon. LIBPATH lacked a closing semicolon and
// gets one first, while SET PATH already had it. DPATH holds the entry in lower case and stays as
// it was. AutoFail is replaced where it stands, so the block omits it; IOPL=NO is kept but does
// not count, so the block adds IOPL=SETBAUD. Even the REM line is extended, since it contains "
// PATH" near its start.
const std::string kExampleAfter = Crlf({
    "PROTSHELL=C:\\OS2\\PMSHELL.EXE",
    "LIBPATH=.;C:\\OS2\\DLL;C:\\;D:\\COMM\\TERM;",
    "SET PATH=C:\\OS2;C:\\OS2\\SYSTEM;D:\\COMM\\TERM;",
    "SET DPATH=c:\\os2;d:\\comm\\term;c:\\os2\\system",
    "AUTOFAIL=YES",
    "IOPL=NO",
    "REM SET PATH=C:\\OLD;D:\\COMM\\TERM;",
    "REM --- Pixamo begin ---",
    "IOPL=SETBAUD",
    "REM --- Pixamo end ---",
});

class UpdateConfigSysTest : public ::testing::Test {
 protected:
  // Initialisation follows declaration order: files_ is built from drives_, so drives_ must stay
  // the first member.
  UpdateConfigSysTest()
      : drives_("CD"), files_(drives_.Files()), info_(GlobalInfoSegment::WithBootDrive('C')) {
    unsetenv("COMSPEC");  // the built-in command processor runs ATTRIB
    MakeHostDirectory(drives_.Host('D', "Comm/Term"));
  }

  bool Update(bool inPlace, std::string_view targetPath = "d:\\Comm\\Term") {
    // Set anew on each call, because a successful copy-mode update changes it to the name of the
    // copy.
    configSysPath_ = "C:\\CONFIG.SYS";
    return UpdateConfigSys(files_, inPlace, targetPath, configSysPath_, info_);
  }

  std::string Boot(std::string_view name) const { return drives_.Host('C', name); }
  std::string Copy() const { return drives_.Host('D', "Comm/Term/CONFIG.SYS"); }

  // The text of a one-line CONFIG.SYS after the update in copy mode.
  std::string UpdatedCopyOf(std::string_view before) {
    WriteHostFile(Boot("CONFIG.SYS"), before);
    EXPECT_TRUE(Update(false));
    return ReadHostFile(Copy());
  }

  // Nothing but these is in the boot drive's root.
  void ExpectBootRootHolds(const std::set<std::string>& names) {
    // Compares the whole listing, so a leftover temporary file fails the test just as a missing
    // file does.
    EXPECT_EQ(HostNames(drives_.Host('C')), names);
  }

  test::TempDrives drives_;
  FileSystem files_;
  GlobalInfoSegment info_;
  FileSpec configSysPath_;
};

TEST_F(UpdateConfigSysTest, WorkedExampleInPlace) {
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);

  ASSERT_TRUE(Update(true));

  EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleAfter);
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.OLD")), kExampleBefore);
  // In place the reported path stays the same; in copy mode, tested next, it names the new copy.
  EXPECT_EQ(configSysPath_, "C:\\CONFIG.SYS");
  ExpectBootRootHolds({"CONFIG.OLD", "CONFIG.SYS"});
  EXPECT_FALSE(HostExists(Copy()));
}

TEST_F(UpdateConfigSysTest, WorkedExampleInCopyMode) {
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);

  ASSERT_TRUE(Update(false));

  EXPECT_EQ(ReadHostFile(Copy()), kExampleAfter);
  EXPECT_EQ(configSysPath_, "d:\\Comm\\Term\\CONFIG.SYS");
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleBefore);
  ExpectBootRootHolds({"CONFIG.SYS"});
}

TEST_F(UpdateConfigSysTest, LinesReadAndWritten) {
  struct Case {
    std::string read;
    std::string written;
    // Whether the closing block must supply the setting; most lines leave both to it, hence the
    // defaults.
    bool autofailAdded = true;
    bool ioplAdded = true;
  };
  // LIBPATH counts only at the very start of a line, and " PATH" or " DPATH" only up to position
  // 9. An entry already present is recognised by its closing semicolon too, so a last entry
  // without one is added again. IOPL is satisfied when its value begins with YES or SETBAUD;
  // SETBAUD further along does not count.
  const Case cases[] = {
      {"libpath=x", "libpath=x;D:\\COMM\\TERM;"},
      {"  LIBPATH=x", "  LIBPATH=x"},
      {"PATH=C:\\OS2", "PATH=C:\\OS2"},
      {"SET       PATH=x", "SET       PATH=x;D:\\COMM\\TERM;"},  // " PATH" at 9
      {"SET        PATH=x", "SET        PATH=x"},                // " PATH" at 10
      {"SET PATH=C:\\OS2;D:\\COMM\\TERM", "SET PATH=C:\\OS2;D:\\COMM\\TERM;D:\\COMM\\TERM;"},
      {"SET PATH=C:\\OS2;d:\\comm\\term;", "SET PATH=C:\\OS2;d:\\comm\\term;"},
      {"SET PATH=C:\\OS2 ", "SET PATH=C:\\OS2 ;D:\\COMM\\TERM;"},
      {"set dpath=c:\\x", "set dpath=c:\\x;D:\\COMM\\TERM;"},
      {"AUTOFAIL=NO", "AUTOFAIL=YES", false},
      {"autofail", "AUTOFAIL=YES", false},
      {"IOPL=SETBAUD,OTHER", "IOPL=SETBAUD,OTHER", true, false},
      {"iopl=yes", "iopl=yes", true, false},
      {"IOPL=OTHER,SETBAUD", "IOPL=OTHER,SETBAUD"},
      {" IOPL=YES", " IOPL=YES"},
      {"IOPL=NO", "IOPL=NO"},
      // The path test comes first: these are path lines, nothing else.
      {"AUTOFAIL PATH", "AUTOFAIL PATH;D:\\COMM\\TERM;"},
      {"IOPL=YES PATH", "IOPL=YES PATH;D:\\COMM\\TERM;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line read: \"" + c.read + "\"");
    EXPECT_EQ(UpdatedCopyOf(c.read + "\r\n"),
              Crlf(Plus({c.written}, Block(c.autofailAdded, c.ioplAdded))));
  }
}

TEST_F(UpdateConfigSysTest, SeveralAutofailLinesAreEachReplaced) {
  // The original wording after AUTOFAIL is dropped each time, and the block then adds only IOPL.
  EXPECT_EQ(UpdatedCopyOf(Crlf({"AUTOFAIL=NO", "REM", "autofail=maybe"})),
            Crlf(Plus({"AUTOFAIL=YES", "REM", "AUTOFAIL=YES"}, Block(false, true))));
}

TEST_F(UpdateConfigSysTest, LineEndsOfTheInput) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> lines;
  };
  // LF and Ctrl-Z both end a line, and reading goes on after a Ctrl-Z. A CR is dropped wherever it
  // stands. A Ctrl-Z or line end after the last line does not create an extra empty one.
  const Case cases[] = {
      {"empty file", "", {}},
      {"LF only", "REM A\nREM B\n", {"REM A", "REM B"}},
      {"no end on the last line", "REM A\r\nREM B", {"REM A", "REM B"}},
      {"Ctrl-Z after the last line", "REM A\r\nREM B\r\n\x1a", {"REM A", "REM B"}},
      {"Ctrl-Z inside a line", "REM A\x1aREM B\r\n", {"REM A", "REM B"}},
      {"CR inside a line", "REM\r A\r\n", {"REM A"}},
      {"empty lines", "\r\n\n", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdatedCopyOf(c.before), Crlf(Plus(c.lines, Block(true, true))));
  }
}

TEST_F(UpdateConfigSysTest, SecondRunOnItsOwnOutputAddsOnlyAnEmptyBlock) {
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);
  ASSERT_TRUE(Update(true));
  ASSERT_TRUE(Update(true));

  // The first run left its path entries, AUTOFAIL=YES and IOPL=SETBAUD in place, so the second
  // finds nothing to add but still appends its markers.
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleAfter + Crlf(Block(false, false)));
  // The backup is one run old, so the very first original is no longer kept.
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.OLD")), kExampleAfter);
}

TEST_F(UpdateConfigSysTest, LongLinesPassWhole) {
  // With 3000 characters each, a fixed line buffer of ordinary size would cut or split these
  // lines.
  const std::string longPath = "LIBPATH=" + std::string(3000, 'X');
  const std::string longRemark = "REM " + std::string(3000, 'y');
  EXPECT_EQ(UpdatedCopyOf(Crlf({longPath, longRemark})),
            Crlf(Plus({longPath + ";D:\\COMM\\TERM;", longRemark}, Block(true, true))));
}

TEST_F(UpdateConfigSysTest, CopyGoesIntoTheTargetDirectoryHoweverItEnds) {
  struct Case {
    std::string targetPath;
    std::string configSysPath;
    std::string hostCopy;
    std::string pathEntry;
  };
  const std::string deep = "VERYLONGDIRECTORYNAME\\OF\\AN\\INSTALLATION\\TARGET\\TERM";
  // A backslash is put before CONFIG.SYS unless the target ends in one or in a colon. The path
  // entry keeps the target's own ending, so "d:\Comm\Term\" is entered as "D:\COMM\TERM\;".
  const Case cases[] = {
      {"D:\\", "D:\\CONFIG.SYS", "CONFIG.SYS", "D:\\;"},
      {"D:", "D:CONFIG.SYS", "CONFIG.SYS", "D:;"},  // the current directory of D, its root
      {"d:\\Comm\\Term\\", "d:\\Comm\\Term\\CONFIG.SYS", "Comm/Term/CONFIG.SYS",
       "D:\\COMM\\TERM\\;"},
      // An output name over 64 characters is used whole.
      {"D:\\" + deep, "D:\\" + deep + "\\CONFIG.SYS",
       "VERYLONGDIRECTORYNAME/OF/AN/INSTALLATION/TARGET/TERM/CONFIG.SYS", "D:\\" + deep + ";"},
  };
  MakeHostDirectory(drives_.Host('D', "VERYLONGDIRECTORYNAME/OF/AN/INSTALLATION/TARGET/TERM"));
  WriteHostFile(Boot("CONFIG.SYS"), "LIBPATH=C:\\OS2\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetPath);
    ASSERT_TRUE(Update(false, c.targetPath));
    EXPECT_EQ(configSysPath_, c.configSysPath);
    EXPECT_EQ(ReadHostFile(drives_.Host('D', c.hostCopy)),
              Crlf(Plus({"LIBPATH=C:\\OS2;" + c.pathEntry}, Block(true, true))));
  }
  // Guards the last case: its output name has 66 characters, and a shorter directory name would no
  // longer test the long form.
  EXPECT_GT(configSysPath_.Length(), 64u);
}

TEST_F(UpdateConfigSysTest, PathEntryOfSixtyFiveCharactersHasNoSemicolon) {
  // 3 + 62 makes 65 characters. The 55-character target in the previous test still gets its
  // closing semicolon; this one is entered without it.
  const std::string target = "D:\\" + std::string(62, 'T');
  MakeHostDirectory(drives_.Host('D', std::string(62, 'T')));
  WriteHostFile(Boot("CONFIG.SYS"), "SET PATH=C:\\OS2\r\n");
  ASSERT_TRUE(Update(false, target));
  EXPECT_EQ(ReadHostFile(drives_.Host('D', std::string(62, 'T') + "/CONFIG.SYS")),
            Crlf(Plus({"SET PATH=C:\\OS2;" + target}, Block(true, true))));
}

TEST_F(UpdateConfigSysTest, ReplacesAReadOnlyHiddenBackupOfAnEarlierRun) {
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);
  WriteHostFile(Boot("CONFIG.OLD"), "an earlier backup\r\n");
  // Read-only alone could block the replacement; hidden and system could keep the old backup from
  // being found.
  test::SetHostAttributes(Boot("CONFIG.OLD"),
                          attribute::kReadOnly | attribute::kHidden | attribute::kSystem);

  ASSERT_TRUE(Update(true));

  EXPECT_EQ(ReadHostFile(Boot("CONFIG.OLD")), kExampleBefore);
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleAfter);
}

TEST_F(UpdateConfigSysTest, FailuresInPlaceLeaveConfigSysAsItWas) {
  struct Case {
    const char* name;
    const char* directoryInTheWay;  // a directory where the update needs a file
  };
  // A directory already called CONFIG.OLD cannot be replaced by a file, so the backup step fails.
  const Case cases[] = {
      {"the backup cannot be replaced", "CONFIG.OLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh drives for each case, so the directory put in the way cannot disturb another case.
    test::TempDrives drives("CD");
    FileSystem files = drives.Files();
    WriteHostFile(drives.Host('C', "CONFIG.SYS"), kExampleBefore);
    MakeHostDirectory(drives.Host('C', c.directoryInTheWay));
    FileSpec configSysPath("C:\\CONFIG.SYS");

    EXPECT_FALSE(UpdateConfigSys(files, true, "D:\\", configSysPath, info_));

    EXPECT_EQ(ReadHostFile(drives.Host('C', "CONFIG.SYS")), kExampleBefore);
    // After a failure the caller's path must still name the original file.
    EXPECT_EQ(configSysPath, "C:\\CONFIG.SYS");
    EXPECT_EQ(HostNames(drives.Host('C')),
              (std::set<std::string>{"CONFIG.SYS", c.directoryInTheWay}));
  }
}

TEST_F(UpdateConfigSysTest, CopyModeFailsWhereTheCopyCannotBeCreatedOver) {
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);
  struct Case {
    const char* name;
    bool readOnly;
    bool locked;  // under another holder's exclusive lock
  };
  const Case cases[] = {
      {"a read-only copy of an earlier run", true, false},
      {"a copy in use", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(Copy(), "an earlier copy\r\n");
    if (c.readOnly) test::SetHostAttributes(Copy(), attribute::kReadOnly);
    // A descriptor opened for reading is enough to take an exclusive flock. The lock belongs to
    // this open file, so it also stands against another open in the same process.
    const int holder = c.locked ? open(Copy().c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.locked) {
      // LOCK_NB makes a lock that cannot be had fail the test instead of hanging it.
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }

    EXPECT_FALSE(Update(false));

    if (holder >= 0) close(holder);
    EXPECT_EQ(ReadHostFile(Copy()), "an earlier copy\r\n");
    // The copy must be alone in the directory: no temporary file may remain after the refusal.
    EXPECT_EQ(HostNames(drives_.Host('D', "Comm/Term")), std::set<std::string>{"CONFIG.SYS"});
    EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleBefore);
    // Clears read-only, so that the next case can write its own earlier copy.
    test::SetHostAttributes(Copy(), attribute::kNormal);
  }
}

TEST_F(UpdateConfigSysTest, MissingConfigSysFailsAndKeepsAnEarlierBackup) {
  // The old backup must survive, so the update may not remove it before it knows that CONFIG.SYS
  // can be read.
  WriteHostFile(Boot("CONFIG.OLD"), "an earlier backup\r\n");
  EXPECT_FALSE(Update(true));
  EXPECT_FALSE(Update(false));
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.OLD")), "an earlier backup\r\n");
  ExpectBootRootHolds({"CONFIG.OLD"});
  EXPECT_FALSE(HostExists(Copy()));
}

// The update in a child process whose files may not grow past 200 bytes, so
// that a write fails part-way; the child's exit status is the update's result.
bool UpdateWithSmallFileLimit(FileSystem& files, bool inPlace, const GlobalInfoSegment& info) {
  // The limit is set in a child because a lowered hard limit cannot normally be raised again and
  // would affect the tests that follow.
  const pid_t child = fork();
  if (child == 0) {
    // By default SIGXFSZ would kill the process; ignored, it lets the write fail with an error
    // that the update has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    FileSpec configSysPath("C:\\CONFIG.SYS");
    // Success is status 1 here, not the usual 0. _exit skips exit handlers and the flushing of
    // buffers inherited from the parent.
    _exit(UpdateConfigSys(files, inPlace, "d:\\Comm\\Term", configSysPath, info) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal must not pass for an update that merely returned false.
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 1;
}

TEST_F(UpdateConfigSysTest, WriteFailingPartWayLeavesEveryFileAsItWas) {
  // Small enough to read and to back up, too long once updated.
  std::vector<std::string> lines;
  // Each line takes 14 bytes with its CR LF, 126 in all. The path entry adds another 14 to each,
  // giving 252 before the marker block, so only the updated text breaks the 200-byte limit.
  for (int i = 0; i < 9; ++i) lines.push_back("LIBPATH=C:\\" + std::to_string(i));
  const std::string before = Crlf(lines);
  ASSERT_LT(before.size(), 200u);
  WriteHostFile(Boot("CONFIG.SYS"), before);
  WriteHostFile(Boot("CONFIG.OLD"), "an earlier backup\r\n");
  WriteHostFile(Copy(), "an earlier copy\r\n");

  EXPECT_FALSE(UpdateWithSmallFileLimit(files_, true, info_));
  EXPECT_FALSE(UpdateWithSmallFileLimit(files_, false, info_));

  EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), before);
  EXPECT_EQ(ReadHostFile(Boot("CONFIG.OLD")), "an earlier backup\r\n");
  EXPECT_EQ(ReadHostFile(Copy()), "an earlier copy\r\n");
  ExpectBootRootHolds({"CONFIG.OLD", "CONFIG.SYS"});
  // CONFIG.$$$ in the target directory would be a partly written result left behind.
  EXPECT_FALSE(HostExists(drives_.Host('D', "Comm/Term/CONFIG.$$$")));
}

TEST_F(UpdateConfigSysTest, CopyModeRefusesTheBootDrivesRoot) {
  // X has to exist for the targets that go through it and back up with "..".
  MakeHostDirectory(Boot("X"));
  ASSERT_EQ(symlink(Boot("").c_str(), drives_.Host('D', "ROOTLINK").c_str()), 0);
  WriteHostFile(Boot("CONFIG.SYS"), kExampleBefore);
  // Each of these spellings leads to the root of C, the last through a link on another drive. A
  // copy written there would replace the very CONFIG.SYS it was made from, so comparing the
  // target's text with "C:\" would not be enough.
  for (const char* target :
       {"C:\\", "C:", "c:\\.", "C:\\X\\..", "C:\\X\\..\\", "c:\\x\\..\\.", "D:\\ROOTLINK"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(Update(false, target));
    EXPECT_EQ(ReadHostFile(Boot("CONFIG.SYS")), kExampleBefore);
    EXPECT_EQ(configSysPath_, "C:\\CONFIG.SYS");
  }
  ExpectBootRootHolds({"CONFIG.SYS", "X"});
}

}  // namespace
}  // namespace qinstall
