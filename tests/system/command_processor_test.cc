/*
 * Checks that RunCommand either handles ATTRIB itself or starts a host program, depending on the
 * command processor named by its last argument or by COMSPEC. Each test works on files in a
 * temporary directory mapped as drive C and judges the outcome by return value and permission
 * bits. Host programs are played by small shell scripts that record their arguments or return a
 * known status. The boot drive in the info segment is tested here too.
 */
#include "system/command_processor.h"
#include "system/info_segment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ReadHostFile;
using test::WriteHostFile;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Sets an environment variable for one test and puts it back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned. An empty
    // optional means the variable was unset, which differs from an empty value.
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(GlobalInfoSegment, HoldsTheBootDriveFromTheEnvironment) {
  {
    ScopedVariable unset("QINSTALL_BOOT_DRIVE", nullptr);
    const GlobalInfoSegment segment = GlobalInfoSegment::FromEnvironment();
    // Drives count from A = 1, so the default C is 3; below, a lower-case "e" gives 5 and reads
    // back as 'E'.
    EXPECT_EQ(segment.BootDriveNumber(), 3);
    EXPECT_EQ(segment.BootDriveLetter(), 'C');
  }
  {
    ScopedVariable set("QINSTALL_BOOT_DRIVE", "e");
    const GlobalInfoSegment segment = GlobalInfoSegment::FromEnvironment();
    EXPECT_EQ(segment.BootDriveNumber(), 5);
    EXPECT_EQ(segment.BootDriveLetter(), 'E');
  }
  EXPECT_EQ(GlobalInfoSegment::WithBootDrive('A').BootDriveNumber(), 1);
  EXPECT_EQ(GlobalInfoSegment::WithBootDrive('Z').BootDriveLetter(), 'Z');
}

class CommandProcessorTest : public ::testing::Test {
 protected:
  CommandProcessorTest() {
    test::MakeHostDirectory(temp_ / "c");
    DriveMap drives;
    drives.Map('C', temp_ / "c");
    files_ = std::make_unique<FileSystem>(drives, temp_ / "c");
  }

  // Declared before files_, so the directory outlives the file system that works in it.
  test::TempDir temp_;
  std::unique_ptr<FileSystem> files_;
};

TEST_F(CommandProcessorTest, BuiltInAttribChangesTheAttributeBits) {
  const std::string old = temp_ / "c/config.old";
  WriteHostFile(old, "old");
  chmod(old.c_str(), 0555);  // read-only, archive, system, hidden
  EXPECT_EQ(RunCommand(*files_, "ATTRIB -r -h -s C:\\CONFIG.OLD >NUL", ""), 0);
  // From 0555, -r adds owner write (0755), -h clears 0001 and -s clears 0010, leaving 0744; the
  // archive bit 0100 stays.
  EXPECT_EQ(ModeOf(old), 0744u);

  struct Case {
    const char* comspec;
    const char* line;
    mode_t mode;
  };
  // The cases build on each other, so their order matters: 0744 becomes 0545, then 0655, then
  // 0745. A processor path ending in CMD.EXE selects the built-in one, in either letter case and
  // with either kind of slash.
  const Case cases[] = {
      {"CMD.EXE", "attrib +R +h CONFIG.OLD", 0545},
      {"C:\\OS2\\cmd.exe", "Attrib -R -A +S config.old > nul", 0655},
      {"/usr/local/CMD.EXE", "ATTRIB  -s   +a  CONFIG.OLD", 0745},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(*files_, c.line, c.comspec), 0) << c.line;
    EXPECT_EQ(ModeOf(old), c.mode) << c.line;
  }
}

TEST_F(CommandProcessorTest, BuiltInProcessorFailsWhatItDoesNotKnow) {
  WriteHostFile(temp_ / "c/A.TXT", "a");
  const mode_t before = ModeOf(temp_ / "c/A.TXT");
  const char* failing[] = {
      "DEL A.TXT",           "ATTRIB",
      "ATTRIB +R",           "ATTRIB +X A.TXT",
      "ATTRIB +R A.TXT B",   "ATTRIB -R NONE.TXT",
      "ATTRIB -R Q:\\A.TXT", "",
  };
  for (const char* line : failing) EXPECT_NE(RunCommand(*files_, line, ""), 0) << line;
  // A line with one word too many must fail before it touches the file it names first.
  EXPECT_EQ(ModeOf(temp_ / "c/A.TXT"), before);
  EXPECT_TRUE(test::HostExists(temp_ / "c/A.TXT"));
}

TEST_F(CommandProcessorTest, TheEnvironmentsComspecIsUsed) {
  const std::string old = temp_ / "c/CONFIG.OLD";
  WriteHostFile(old, "old");
  chmod(old.c_str(), 0444);
  {
    ScopedVariable comspec("COMSPEC", "");
    // Without a third argument the processor comes from COMSPEC, and an empty value selects the
    // built-in one.
    EXPECT_EQ(RunCommand(*files_, "ATTRIB -R CONFIG.OLD"), 0);
  }
  EXPECT_EQ(ModeOf(old) & 0200, 0200u);
  const std::string script = temp_ / "fails.sh";
  WriteHostFile(script, "#!/bin/sh\nexit 3\n");
  chmod(script.c_str(), 0755);
  ScopedVariable comspec("COMSPEC", script.c_str());
  EXPECT_EQ(RunCommand(*files_, "ATTRIB +R CONFIG.OLD"), 3);
  // The script ignores its arguments, so the file stays writable; had the built-in ATTRIB run,
  // this bit would be gone.
  EXPECT_EQ(ModeOf(old) & 0200, 0200u);
}

TEST_F(CommandProcessorTest, AHostComspecGetsSlashCAndTheWordsWithoutAShell) {
  const std::string script = temp_ / "comspec.sh";
  const std::string out = temp_ / "arguments";
  WriteHostFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out +
                            "'\necho noise\nexit 7\n");
  chmod(script.c_str(), 0755);
  EXPECT_EQ(RunCommand(*files_, "  COPY  a;b   $HOME  >NUL ", script), 7);
  // Blanks only separate words. The semicolon, $HOME and >NUL arrive literally, which shows that
  // no shell expanded or redirected anything.
  EXPECT_EQ(ReadHostFile(out), "[/C]\n[COPY]\n[a;b]\n[$HOME]\n[>NUL]\n");
  // The line is code page 437; the host program gets its words in UTF-8.
  EXPECT_EQ(RunCommand(*files_, "ATTRIB C:\\CAF\x90\\\x9B.TXT", script), 7);
  // Byte 0x90 is É in code page 437 and becomes C3 89; 0x9B is the cent sign and becomes C2 A2.
  EXPECT_EQ(ReadHostFile(out), "[/C]\n[ATTRIB]\n[C:\\CAF\xC3\x89\\\xC2\xA2.TXT]\n");
  EXPECT_NE(RunCommand(*files_, "X", temp_ / "no-such-program"), 0);
}

}  // namespace
}  // namespace qinstall
