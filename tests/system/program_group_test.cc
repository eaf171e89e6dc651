/*
 * Checks what creating the program group writes into a profile, a text file of [Group n] and
 * [Program n] sections, and what it leaves alone. The fixture's tests run CreateProgramGroup and
 * compare the whole file, so a stray byte or a moved line fails them. Groups and programs share
 * one series of handles: in an empty profile the group becomes 1 and its entry 2. The last two
 * tests call the profile directly for its handles, its text conversion and its refusals.
 */
#include "system/program_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "system/profile.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::WriteHostFile;

const std::string kGroup =
    "[Group 1]\n"
    "Title=Tavimo Remote\n"
    "Visibility=0\n";

// The Velonix entry of the group with handle `group`, under handle `handle`.
std::string VelonixEntry(std::string_view executable, std::string_view directory, int handle = 2,
                         int group = 1) {
  // The keys stand in the order in which the profile writes them. Whole texts are compared, so a
  // new key or another order there must be matched here.
  return "[Program " + std::to_string(handle) + "]\n" + "Group=" + std::to_string(group) + "\n" +
         "Title=Velonix\n"
         "Length=64\n"
         "Category=3\n"
         "Visibility=0\n"
         "Executable=" +
         std::string(executable) + "\n" +
         "Parameters=\n"
         "StartupDirectory=" +
         std::string(directory) + "\n" +
         "Icon=\n"
         "Environment=\n"
         "WindowFlags=0x0808\n"
         "WindowCy=0\n"
         "WindowCx=0\n"
         "WindowY=0\n"
         "WindowX=0\n"
         "WindowBehind=0\n"
         "Window=1\n";
}

class ProgramGroupTest : public ::testing::Test {
 protected:
  // The profile's directory does not exist yet: the profile makes it.
  ProgramGroupTest() : path_(dir_ / "OS2/PROGRAMS.INI"), profile_(files_, HostName{path_}) {}

  std::string Text() const { return ReadHostFile(path_); }

  test::TempDir dir_;
  std::string path_;
  FileSystem files_{DriveMap(), dir_.Path()};
  Profile profile_;
};

TEST_F(ProgramGroupTest, DeclinedTerminalGivesAnEmptyGroup) {
  CreateProgramGroup(profile_, "C:\\COMM", false);
  EXPECT_EQ(Text(), kGroup);
}

TEST_F(ProgramGroupTest, ChosenTerminalGivesTheVelonixEntry) {
  struct Case {
    const char* targetPath;
    const char* executable;
  };
  const Case cases[] = {
      {"C:\\COMM", "C:\\COMM\\VELONIX.EXE"},
      {"C:\\COMM\\", "C:\\COMM\\VELONIX.EXE"},
      {"C:\\", "C:\\VELONIX.EXE"},
      {"C:", "C:VELONIX.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetPath);
    // Without the removal, the entry of the round before would be updated; this way each round
    // starts over with handles 1 and 2.
    std::filesystem::remove(path_);
    CreateProgramGroup(profile_, c.targetPath, true);
    // StartupDirectory repeats the target path as given, a trailing separator included, while the
    // executable's path gets no second one.
    EXPECT_EQ(Text(), kGroup + "\n" + VelonixEntry(c.executable, c.targetPath));
  }
}

TEST_F(ProgramGroupTest, SecondRunLeavesOneGroupAndOneEntry) {
  CreateProgramGroup(profile_, "C:\\COMM", true);
  CreateProgramGroup(profile_, "D:\\TERM", true);
  EXPECT_EQ(Text(), kGroup + "\n" + VelonixEntry("D:\\TERM\\VELONIX.EXE", "D:\\TERM"));
  // Declining the terminal on a later run does not take the existing entry away.
  CreateProgramGroup(profile_, "D:\\TERM", false);
  EXPECT_EQ(Text(), kGroup + "\n" + VelonixEntry("D:\\TERM\\VELONIX.EXE", "D:\\TERM"));
}

TEST_F(ProgramGroupTest, KeepsEverythingElseInTheProfile) {
  // Comments, other sections and groups, CR LF lines, a last line without
  // its end, and lines that mean nothing to the profile.
  const std::string others =
      "; the user's own notes\r\n"
      "[Settings]\r\n"
      "Title=Tavimo Remote\r\n"
      "\r\n"
      "[Group 4]\n"
      "Title=Games\n"
      "Visibility=1\n"
      "[Program 9]\n"
      "Group=4\n"
      "Title=Velonix\n"
      "Executable=C:\\GAMES\\VELONIX.EXE\n"
      "garbage \x01\xff without an equals sign\n"
      "[Group x]\n"
      "[Program 012]\n"
      "Group=1";
  MakeHostDirectory(dir_ / "OS2");
  WriteHostFile(path_, others);

  // [Group x] and [Program 012] do not count as handles: the highest in use is 9, so the group
  // gets 10 and its entry 11. The Title line under [Settings] does not make that section a group.
  // Of the two line ends written after the old text, one closes its unfinished last line and the
  // other leaves a blank line.
  CreateProgramGroup(profile_, "C:\\COMM", true);

  // A new group after the highest handle in use; the other group's entry of
  // the same title is not touched.
  EXPECT_EQ(Text(), others + "\n\n[Group 10]\nTitle=Tavimo Remote\nVisibility=0\n\n" +
                        VelonixEntry("C:\\COMM\\VELONIX.EXE", "C:\\COMM", 11, 10));
}

TEST_F(ProgramGroupTest, KeepsAnyBytesItDoesNotUnderstand) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // A header broken by a line end is no header, so handle 1 is still free for the new group.
  const std::string others = bytes + "\n[Group 1\n]Title=Tavimo Remote\n[\r\n" + bytes + "=\r";
  MakeHostDirectory(dir_ / "OS2");
  WriteHostFile(path_, others);

  CreateProgramGroup(profile_, "C:\\COMM", true);

  EXPECT_EQ(Text(),
            others + "\n\n" + kGroup + "\n" + VelonixEntry("C:\\COMM\\VELONIX.EXE", "C:\\COMM"));
}

TEST_F(ProgramGroupTest, ReplacesOnlyTheFieldsOfAnExistingEntry) {
  const std::string before =
      "[Group 7]\n"
      "Title=Tavimo Remote\n"
      "Visibility=0\n"
      "; installed by hand\n"
      "[Program 3]\n"
      "Group=7\n"
      "Title=Velonix\n"
      "Executable=A:\\OLD.EXE\n"
      "Hotkey=F12\n"
      "; keep this note\n"
      "\n"
      "[Other]\n"
      "x=1\n";
  MakeHostDirectory(dir_ / "OS2");
  WriteHostFile(path_, before);
  chmod(path_.c_str(), 0640);

  // The entry keeps handle 3 and group 7. The fields it sets are rewritten or added ahead of
  // Hotkey, which it does not set and which stays along with the notes.
  CreateProgramGroup(profile_, "C:\\COMM", true);

  EXPECT_EQ(Text(),
            "[Group 7]\n"
            "Title=Tavimo Remote\n"
            "Visibility=0\n"
            "; installed by hand\n" +
                VelonixEntry("C:\\COMM\\VELONIX.EXE", "C:\\COMM", 3, 7) +
                "Hotkey=F12\n"
                "; keep this note\n"
                "\n"
                "[Other]\n"
                "x=1\n");
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ProgramGroupTest, ProfileThroughASymbolicLinkStaysALink) {
  MakeHostDirectory(dir_ / "OS2");
  WriteHostFile(dir_ / "real.ini", "; mine\n");
  ASSERT_EQ(symlink((dir_ / "real.ini").c_str(), path_.c_str()), 0);

  // Renaming a new file over path_ would put a plain file where the link was; the text must reach
  // real.ini instead.
  CreateProgramGroup(profile_, "C:\\COMM", false);

  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(ReadHostFile(dir_ / "real.ini"), "; mine\n\n" + kGroup);
}

TEST(Profile, HandlesAreStableAndTextsRoundTrip) {
  test::TempDir dir;
  FileSystem files(DriveMap(), dir.Path());
  Profile profile(files, HostName{dir / "PROGRAMS.INI"});
  // Code page 437 text with a control character: one line in the file, and
  // found again by its title.
  const std::string title =
      "\x8e"
      "rger\nGruppe";
  // Byte 0x8E is Ä in code page 437 and goes to the file as UTF-8, C3 84. The line feed becomes
  // the visible sign for 0x0A, E2 97 99, since a raw one would split the Title line.
  const ProgramHandle group = profile.PrfCreateGroup(kUserProfile, title, 0);
  ASSERT_NE(group, kNoProgramHandle);
  EXPECT_EQ(profile.PrfCreateGroup(kUserProfile, title, 0), group);
  EXPECT_EQ(ReadHostFile(dir / "PROGRAMS.INI"),
            "[Group 1]\nTitle=\xc3\x84rger\xe2\x97\x99Gruppe\nVisibility=0\n");

  ProgramDetails details;
  details.title = "Term";
  const ProgramHandle entry = profile.PrfAddProgram(kUserProfile, details, group);
  EXPECT_NE(entry, kNoProgramHandle);
  EXPECT_NE(entry, group);
  EXPECT_EQ(profile.PrfAddProgram(kUserProfile, details, group), entry);
  EXPECT_NE(profile.PrfCreateGroup(kUserProfile, "Other", 0), group);
}

TEST(Profile, RefusesWhatItCannotKeep) {
  test::TempDir dir;
  FileSystem files(DriveMap(), dir.Path());
  WriteHostFile(dir / "file", "x");
  MakeHostDirectory(dir / "directory.ini");
  ProgramDetails details;
  details.title = "Velonix";
  // No path, a directory in the file's place, a plain file in the directory's place, and two
  // missing levels. One missing level would be made, as the fixture's OS2 is.
  for (const std::string& path : {std::string(), dir / "directory.ini", dir / "file/PROGRAMS.INI",
                                  dir / "no/such/PROGRAMS.INI"}) {
    SCOPED_TRACE(path);
    Profile profile(files, HostName{path});
    EXPECT_EQ(profile.PrfCreateGroup(kUserProfile, "Tavimo Remote", 0), kNoProgramHandle);
    EXPECT_EQ(profile.PrfAddProgram(kUserProfile, details, 1), kNoProgramHandle);
    CreateProgramGroup(profile, "C:\\COMM", true);  // nothing to notice, no crash
  }
  EXPECT_FALSE(HostExists(dir / "no"));

  // An entry needs an existing group; nothing is written without one.
  Profile profile(files, HostName{dir / "PROGRAMS.INI"});
  // The profile object exists before this file does, so it has to read the file at the call, not
  // when constructed.
  WriteHostFile(dir / "PROGRAMS.INI", "[Group 1]\nTitle=A\n");
  EXPECT_EQ(profile.PrfAddProgram(kUserProfile, details, kNoProgramHandle), kNoProgramHandle);
  EXPECT_EQ(profile.PrfAddProgram(kUserProfile, details, 2), kNoProgramHandle);
  EXPECT_EQ(ReadHostFile(dir / "PROGRAMS.INI"), "[Group 1]\nTitle=A\n");
  // No scratch file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // The plain file, directory.ini and PROGRAMS.INI.
  EXPECT_EQ(entries, 3);
}

}  // namespace
}  // namespace qinstall
