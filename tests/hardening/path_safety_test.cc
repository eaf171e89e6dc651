// No name leads a write outside where the program may write: archive member
// names and archive names given to the real programs, paths typed into the
// installer, members whose name is an existing symbolic link. Each test
// records the whole sandbox before and after and allows changes only where
// the run was meant to write.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "files/file_system.h"
#include "installer/run_installer.h"
#include "system/info_segment.h"
#include "system/profile.h"
#include "tests/hardening/sandbox.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/system_fixture.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ChildEnd;
using test::ReadHostFile;
using test::RecordTree;
using test::Sandbox;
using test::Tree;
using test::WriteHostFile;

namespace fs = std::filesystem;

using Changes = std::vector<std::string>;

// Member names that name something other than a file in the current directory.
constexpr std::string_view kHostileNames[] = {
    "..\\X",
    "..\\..\\outside\\victim",
    "C:X",
    "C:\\X",
    "\\X",
    "/X",
    "X\\..\\..\\Y",
    "../../outside/victim",
    ".",
    "..",
    "",
    "A\x01"
    "B",
    "A\x1B"
    "B",
    "A\nB",
    "A:..\\X",
    "X\\",
};

// A sound member, the hostile one, and another sound member.
std::string ArchiveWith(std::string_view name) {
  return test::ArchiveBuilder()
      .StoredMember("FIRST.TXT", "first\r\n")
      .StoredMember(name, "hostile\r\n")
      .StoredMember("LAST.TXT", "last\r\n")
      .Bytes();
}

std::string Printable(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    shown += static_cast<unsigned char>(c) < 32 ? "^" + std::string(1, static_cast<char>(c + 64))
                                                : std::string(1, c);
  }
  return "'" + shown + "'";
}

TEST(PathSafety, HostileMemberNamesStayInTheCurrentDirectory) {
  struct Place {
    const char* name;
    const char* directory;  // where qinstall -E runs, below the sandbox
  };
  const Place places[] = {{"inside drive C", "C/WORK"}, {"outside every drive", "outside/WORK"}};
  for (const Place& place : places) {
    for (const std::string_view name : kHostileNames) {
      SCOPED_TRACE(std::string(place.name) + ", member " + Printable(name));
      Sandbox sandbox;
      test::MakeHostDirectory(sandbox.Host(place.directory));
      const std::string archive = sandbox.Host(place.directory) + "/HOSTILE.QAR";
      WriteHostFile(archive, ArchiveWith(name));
      const Tree before = RecordTree(sandbox.Host());

      const ChildEnd end = sandbox.Qinstall({"-E", "HOSTILE.QAR"}, std::string(1, test::kEsc),
                                            sandbox.Host(place.directory));

      EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {place.directory}),
                Changes{});
      // Refused as a file that cannot be created: the run ends, the archive stays.
      EXPECT_EQ(end.status, 1) << end.errors;
      EXPECT_NE(end.output.find("Can not create file"), std::string::npos) << end.output;
      EXPECT_TRUE(test::HostExists(archive));
      EXPECT_FALSE(test::HostExists(sandbox.Host(place.directory) + "/LAST.TXT"));
    }
  }
}

// The extract-only mode's archive name: a mapped drive's name, or a host
// name relative to the working directory (".." and absolute paths allowed)
// whose components are found as the file layer finds names ('\\' separates
// too; either case, when no entry has exactly the spelling given). The
// members go only into the working directory, which lies inside drive C:;
// the archive read is erased, and nothing else; a name that cannot be opened
// is said on standard error.
TEST(PathSafety, ExtractOnlyArchiveNamesAreFoundAsTheFileLayerFindsNames) {
  struct Case {
    const char* name;     // as typed; "@" stands for the sandbox's host path
    const char* archive;  // where the archive lies, below the sandbox
    int status;
    const char* reason;  // what standard error says, for status 2
  };
  const Case cases[] = {
      {"t.qar", "C/WORK/T.QAR", 0, ""},
      {"sub\\T.QAR", "C/WORK/sub/T.QAR", 0, ""},
      {"SUB\\T.QAR", "C/WORK/sub/T.QAR", 0, ""},
      {"Sub\\t.Qar", "C/WORK/sub/T.QAR", 0, ""},
      {"../T.QAR", "C/T.QAR", 0, ""},
      {"..\\..\\OUTSIDE\\pkg.qar", "outside/PKG.QAR", 0, ""},
      {"@/outside/PKG.QAR", "outside/PKG.QAR", 0, ""},
      {"@\\OUTSIDE\\PKG.QAR", "outside/PKG.QAR", 0, ""},
      {"\xC3\x84RGER.QAR", "C/WORK/\xC3\x84RGER.QAR", 0, ""},
      {"C:\\\xC3\x84RGER.QAR", "C/\xC3\x84RGER.QAR", 0, ""},
      {"C:\\pkg.qar", "C/PKG.QAR", 0, ""},
      // Drive names never leave their drive.
      {"C:..\\..\\outside\\PKG.QAR", "outside/PKG.QAR", 2, "no such directory (RC = 3)"},
      {"@/outside", "outside/PKG.QAR", 2, "not a file that may be read and erased (RC = 5)"},
      {"MISSING.QAR", "C/PKG.QAR", 2, "no such file (RC = 2)"},
      {"nowhere\\PKG.QAR", "C/WORK/PKG.QAR", 2, "no such directory (RC = 3)"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    std::string name = c.name;
    if (name.starts_with("@")) name = sandbox.Host() + name.substr(1);
    SCOPED_TRACE(name);
    test::MakeHostDirectory(sandbox.Host("C/WORK/sub"));
    const std::string archive = sandbox.Host(c.archive);
    WriteHostFile(archive, test::ArchiveBuilder().StoredMember("MEMBER.TXT", "member\r\n").Bytes());
    const Tree before = RecordTree(sandbox.Host());

    const ChildEnd end = sandbox.Qinstall({"-E", name}, "", sandbox.Host("C/WORK"));

    EXPECT_EQ(end.status, c.status) << end.errors;
    if (c.status == 0) {
      EXPECT_EQ(ReadHostFile(sandbox.Host("C/WORK/MEMBER.TXT")), "member\r\n");
      EXPECT_FALSE(test::HostExists(archive)) << "the archive read is erased";
      EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {"C/WORK", c.archive}),
                Changes{});
    } else {
      EXPECT_EQ(end.errors, "qinstall: cannot open the archive " + name + ": " + c.reason + "\n");
      EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {}), Changes{});
    }
  }
}

// A name that two entries spell, in two cases: the one spelled exactly is
// read and erased, the other kept; with neither spelled exactly, one of them.
TEST(PathSafety, ExtractOnlyTakesTheArchiveSpelledExactly) {
  auto archiveOf = [](std::string_view content) {
    return test::ArchiveBuilder().StoredMember("MEMBER.TXT", content).Bytes();
  };
  const struct {
    const char* name;
    const char* read;  // the entry read and erased
    const char* kept;
  } cases[] = {
      {"t.qar", "t.qar", "T.QAR"},
      {"T.QAR", "T.QAR", "t.qar"},
      {"sub\\t.qar", "sub/t.qar", "sub/T.QAR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string work = sandbox.Host("C/WORK");
    test::MakeHostDirectory(work + "/sub");
    WriteHostFile(work + "/" + c.read, archiveOf(c.read));
    WriteHostFile(work + "/" + c.kept, archiveOf(c.kept));

    const ChildEnd end = sandbox.Qinstall({"-E", c.name}, "", work);

    EXPECT_EQ(end.status, 0) << end.errors;
    EXPECT_EQ(ReadHostFile(work + "/MEMBER.TXT"), c.read);
    EXPECT_FALSE(test::HostExists(work + "/" + c.read));
    EXPECT_EQ(ReadHostFile(work + "/" + c.kept), archiveOf(c.kept));
  }
}

// The installer run in this process with the typed answers.
RunEnd Install(const Sandbox& sandbox, const std::string& keys) {
  test::TriggerTerminal terminal(keys, "never shown", [] {});
  Console console(terminal);
  DriveMap drives;
  drives.Map('A', sandbox.Host("A"));
  drives.Map('C', sandbox.Host("C"));
  FileSystem files(drives, sandbox.Host());
  const GlobalInfoSegment info = GlobalInfoSegment::WithBootDrive('C');
  Profile profile(files, HostName{sandbox.Profile()});
  Platform platform{console, files, info, profile};
  const RunEnd end = RunInstaller(platform, Invocation{});
  console.Finish();
  return end;
}

TEST(PathSafety, TypedTargetPathsWithDotDotStayOnTheDrive) {
  struct Case {
    const char* typed;
    const char* landing;  // where the members land, below the sandbox; null: refused
  };
  const Case cases[] = {
      {"C:\\..\\..\\outside", "C/outside"},
      {"C:\\COMM\\..\\..\\..\\outside\\NEW", "C/outside/NEW"},
      {"C:\\../..\\outside", "C/outside"},
      {"C:\\.\\..\\X\\..\\..\\Y", "C/Y"},
      // Not a full path with a drive: asked again until the answers run out.
      {"C:/../../outside", nullptr},
      {"C:..\\..\\outside", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Sandbox sandbox;
    WriteHostFile(sandbox.Host("A/VELONIX.QAR"), ArchiveWith("VELONIX.EXE"));
    const Tree before = RecordTree(sandbox.Host());

    // Source, target, create it, install Velonix, CONFIG.SYS as a copy there.
    const RunEnd end = Install(sandbox, "A:\\\r" + std::string(c.typed) + "\rY\rY\rN\r");

    if (c.landing) {
      EXPECT_EQ(end.status, ExitStatus::kOk);
      EXPECT_EQ(ReadHostFile(sandbox.Host(c.landing) + "/VELONIX.EXE"), "hostile\r\n");
      EXPECT_TRUE(test::HostExists(sandbox.Host(c.landing) + "/CONFIG.SYS"));
    } else {
      EXPECT_EQ(end.status, ExitStatus::kInputEnded);
    }
    EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {"C", "PROGRAMS.INI"}),
              Changes{});
    // The system's own CONFIG.SYS is not touched in copy mode.
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.SYS")), test::kConfigSys);
  }
}

// A member whose name is a symbolic link: what the link points to. A link to
// a file is replaced by the member; a link to anything else, or to nothing,
// is no file and is refused like a directory of that name.
struct LinkCase {
  const char* name;
  const char* linkName;  // in the directory members go to
  const char* target;    // below the sandbox
  bool replaced;
};
constexpr LinkCase kLinks[] = {
    {"to a file outside", "VELONIX.EXE", "outside/victim", true},
    {"in another letter case", "velonix.exe", "outside/victim", true},
    {"dangling, to a new file outside", "VELONIX.EXE", "outside/new", false},
    {"to a directory outside", "VELONIX.EXE", "outside", false},
};

// After the run: the link's place holds the member as a file of its own, or
// the link as it was.
void ExpectLinkReplacedOrKept(const std::string& directory, const LinkCase& c) {
  const std::string path = directory + "/" + c.linkName;
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  if (!c.replaced) {
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    return;
  }
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was not replaced";
  EXPECT_EQ(ReadHostFile(path), "hostile\r\n");
}

TEST(PathSafety, MemberNamedLikeASymbolicLinkReplacesOnlyALinkToAFile) {
  for (const LinkCase& c : kLinks) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string directory = sandbox.Host("C/COMM");
    test::MakeHostDirectory(directory);
    ASSERT_EQ(symlink(sandbox.Host(c.target).c_str(), (directory + "/" + c.linkName).c_str()), 0);
    WriteHostFile(directory + "/VELONIX.QAR", ArchiveWith("VELONIX.EXE"));
    const Tree before = RecordTree(sandbox.Host());

    const ChildEnd end =
        sandbox.Qinstall({"-E", "VELONIX.QAR"}, std::string(1, test::kEsc), directory);

    if (c.replaced) {
      EXPECT_EQ(end.status, 0) << end.output;
    } else {
      EXPECT_EQ(end.status, 1) << end.output;
      EXPECT_NE(end.output.find("Can not create file VELONIX.EXE.  RC = 5"), std::string::npos)
          << end.output;
    }
    ExpectLinkReplacedOrKept(directory, c);
    EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {"C/COMM"}), Changes{});
  }
}

// --- qar extract -C DIR -------------------------------------------------------

ChildEnd Qar(const Sandbox& sandbox, std::vector<std::string> words) {
  test::ChildRun run;
  run.arguments = {test::BuiltProgram("qar")};
  for (std::string& word : words) run.arguments.push_back(std::move(word));
  run.directory = sandbox.Host();
  return test::RunChild(run);
}

TEST(PathSafety, QarExtractWritesOnlyInsideItsDirectory) {
  for (const std::string_view name : kHostileNames) {
    SCOPED_TRACE(Printable(name));
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("C/OUT"));
    WriteHostFile(sandbox.Host("HOSTILE.QAR"), ArchiveWith(name));
    const Tree before = RecordTree(sandbox.Host());

    const ChildEnd end = Qar(sandbox, {"extract", "HOSTILE.QAR", "-C", sandbox.Host("C/OUT")});

    EXPECT_EQ(end.status, 4) << "a refused member fails the run";
    EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {"C/OUT"}), Changes{});
  }
}

TEST(PathSafety, QarExtractReplacesASymbolicLinkOnlyWhenAskedAndNeverFollowsIt) {
  for (const bool overwrite : {false, true}) {
    for (const LinkCase& c : kLinks) {
      SCOPED_TRACE(std::string(c.name) + (overwrite ? ", --overwrite" : ""));
      Sandbox sandbox;
      const std::string directory = sandbox.Host("C/OUT");
      test::MakeHostDirectory(directory);
      ASSERT_EQ(symlink(sandbox.Host(c.target).c_str(), (directory + "/" + c.linkName).c_str()), 0);
      WriteHostFile(sandbox.Host("VELONIX.QAR"), ArchiveWith("VELONIX.EXE"));
      const Tree before = RecordTree(sandbox.Host());

      std::vector<std::string> words = {"extract", "VELONIX.QAR", "-C", directory};
      if (overwrite) words.emplace_back("--overwrite");
      const ChildEnd end = Qar(sandbox, words);

      EXPECT_EQ(test::ChangesOutside(before, RecordTree(sandbox.Host()), {"C/OUT"}), Changes{});
      if (overwrite && c.replaced) {
        EXPECT_EQ(end.status, 0) << end.errors;
      } else {
        EXPECT_EQ(end.status, 4) << "an existing name is not replaced";
      }
      // Without --overwrite no existing name is replaced.
      ExpectLinkReplacedOrKept(directory,
                               overwrite ? c : LinkCase{c.name, c.linkName, c.target, false});
    }
  }
}

// Outputs named on the command line that are not files: qar's archive and
// the installer's record of its answers. Each is refused, naming what stands
// there, and stays what it was; nothing else changes either. The device node
// is made in the sandbox (root only), never taken from the system's /dev.
TEST(PathSafety, OutputsThatAreNotFilesAreRefusedAndLeftAsTheyAre) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("dev"));
  WriteHostFile(sandbox.Host("F.TXT"), "packed\r\n");
  ASSERT_EQ(mkfifo(sandbox.Host("dev/fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink("/proc/self/fd/1", sandbox.Host("dev/stdout").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", sandbox.Host("dev/dangling").c_str()), 0);
  const bool device = mknod(sandbox.Host("dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    const char* what;
  } const cases[] = {
      {"dev/null", "a character device"},
      {"dev/fifo", "a FIFO"},
      // Standard output is a pipe here.
      {"dev/stdout", "a symbolic link to a FIFO"},
      {"dev/dangling", "a symbolic link to nothing"},
  };
  // Each entry as it stands (the link to standard output leads elsewhere for
  // every process, so the whole tree is not recorded).
  const auto standing = [&sandbox] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.Host())) {
      struct stat info {};
      lstat(entry.path().c_str(), &info);
      entries.push_back(entry.path().string() + " " + std::to_string(info.st_mode) + " " +
                        std::to_string(info.st_ino) + " " + std::to_string(info.st_size));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<std::string> before = standing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "dev/null" && !device) continue;
    const ChildEnd packed = Qar(sandbox, {"pack", c.name, "F.TXT"});
    EXPECT_EQ(packed.status, 4);
    EXPECT_NE(packed.errors.find(std::string(c.name) + ": cannot write (RC = 5): it is " + c.what),
              std::string::npos)
        << packed.errors;
    const ChildEnd recorded =
        sandbox.Qinstall({"--record", c.name}, "A:\\\rC:\\COMM\rY\rY\rN\r", sandbox.Host());
    EXPECT_EQ(recorded.status, 64);
    EXPECT_NE(recorded.errors.find(std::string("--record ") + c.name + ": it is " + c.what),
              std::string::npos)
        << recorded.errors;
    EXPECT_EQ(standing(), before);
  }
  // "-" still names standard output.
  const ChildEnd piped = Qar(sandbox, {"pack", "-", "F.TXT"});
  EXPECT_EQ(piped.status, 0) << piped.errors;
  EXPECT_FALSE(piped.output.empty());
}

// A file written whole replaces the name, so that other hard links to the
// old file (trees restored from `cp -al` backups) keep their content.
TEST(PathSafety, WritingAFileWholeNeverWritesThroughItsOtherHardLinks) {
  const std::string outside = "a file outside every drive\n";
  struct Case {
    const char* name;
    const char* linked;                  // the name written, hard-linked to outside/victim first
    std::vector<std::string> arguments;  // the program first
  };
  const Case cases[] = {
      {"qinstall -E: a member", "C/WORK/MEMBER.TXT", {"qinstall", "-E", "T.QAR"}},
      {"qar extract --overwrite: a member",
       "C/WORK/MEMBER.TXT",
       {"qar", "extract", "--overwrite", "T.QAR"}},
      {"qar pack: the archive", "C/WORK/P.QAR", {"qar", "pack", "P.QAR", "T.QAR=MEMBER.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("C/WORK"));
    WriteHostFile(sandbox.Host("C/WORK/T.QAR"),
                  test::ArchiveBuilder().StoredMember("MEMBER.TXT", "new\r\n").Bytes());
    ASSERT_EQ(link(sandbox.Host("outside/victim").c_str(), sandbox.Host(c.linked).c_str()), 0);
    test::ChildRun run;
    run.arguments = c.arguments;
    run.arguments[0] = test::BuiltProgram(c.arguments[0]);
    run.directory = sandbox.Host("C/WORK");
    run.environment = sandbox.Environment();

    const ChildEnd end = test::RunChild(run);

    EXPECT_EQ(end.status, 0) << end.errors;
    EXPECT_EQ(ReadHostFile(sandbox.Host("outside/victim")), outside);
    EXPECT_NE(ReadHostFile(sandbox.Host(c.linked)), outside);
  }

  // An install whose target holds a driver hard-linked to CONFIG.SYS, a
  // profile hard-linked elsewhere, and a user's own CONFIG.$$$.
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
  WriteHostFile(sandbox.Host("A/DRIVERS.QAR"),
                test::ArchiveBuilder().StoredMember("COMDRV.SYS", "driver\r\n").Bytes());
  ASSERT_EQ(link(sandbox.Host("C/CONFIG.SYS").c_str(), sandbox.Host("C/COMM/COMDRV.SYS").c_str()),
            0);
  ASSERT_EQ(link(sandbox.Host("outside/victim").c_str(), sandbox.Profile().c_str()), 0);
  WriteHostFile(sandbox.Host("C/CONFIG.$$$"), "the user's own file\r\n");

  const ChildEnd end = sandbox.Qinstall(
      {"--source", "A:\\", "--target", "C:\\COMM", "--velonix", "yes", "--config-sys", "in-place"},
      "", sandbox.Host());

  EXPECT_EQ(end.status, 0) << end.errors;
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/COMDRV.SYS")), "driver\r\n");
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.OLD")), test::kConfigSys);
  EXPECT_NE(ReadHostFile(sandbox.Host("C/CONFIG.SYS")).find("C:\\COMM"), std::string::npos);
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.$$$")), "the user's own file\r\n");
  EXPECT_EQ(ReadHostFile(sandbox.Host("outside/victim")), outside);
  EXPECT_NE(ReadHostFile(sandbox.Profile()).find("Tavimo Remote"), std::string::npos);
}

// A copy target and CONFIG.SYS that are symbolic links are replaced by the
// new files; the files they pointed to are never written.
TEST(PathSafety, CopyTargetAndConfigSysThatAreSymbolicLinksAreReplacedNotFollowed) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
  WriteHostFile(sandbox.Host("A/DRIVERS.QAR"),
                test::ArchiveBuilder().StoredMember("COMDRV.SYS", "driver\r\n").Bytes());
  ASSERT_EQ(
      symlink(sandbox.Host("outside/victim").c_str(), sandbox.Host("C/COMM/DRIVERS.QAR").c_str()),
      0);
  WriteHostFile(sandbox.Host("outside/config"), test::kConfigSys);
  ASSERT_EQ(unlink(sandbox.Host("C/CONFIG.SYS").c_str()), 0);
  ASSERT_EQ(symlink(sandbox.Host("outside/config").c_str(), sandbox.Host("C/CONFIG.SYS").c_str()),
            0);

  const ChildEnd end = sandbox.Qinstall(
      {"--source", "A:\\", "--target", "C:\\COMM", "--velonix", "yes", "--config-sys", "in-place"},
      "", sandbox.Host());

  EXPECT_EQ(end.status, 0) << end.errors;
  EXPECT_EQ(ReadHostFile(sandbox.Host("outside/victim")), "a file outside every drive\n");
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/COMDRV.SYS")), "driver\r\n");
  EXPECT_EQ(ReadHostFile(sandbox.Host("outside/config")), test::kConfigSys);
  EXPECT_FALSE(fs::is_symlink(sandbox.Host("C/CONFIG.SYS")));
  EXPECT_NE(ReadHostFile(sandbox.Host("C/CONFIG.SYS")).find("C:\\COMM"), std::string::npos);
}

// What the program deliberately follows: a directory of a drive that is a
// symbolic link (the user's own layout, say C:\COMM kept on another disk)
// is written through like the directory it names.
TEST(PathSafety, DirectoryLinksInsideADriveAreTheUsersLayoutAndAreFollowed) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("elsewhere/comm"));
  ASSERT_EQ(symlink(sandbox.Host("elsewhere/comm").c_str(), sandbox.Host("C/COMM").c_str()), 0);
  WriteHostFile(sandbox.Host("A/DRIVERS.QAR"),
                test::ArchiveBuilder().StoredMember("COMDRV.SYS", "driver\r\n").Bytes());

  const ChildEnd end = sandbox.Qinstall(
      {"--source", "A:\\", "--target", "C:\\COMM", "--velonix", "yes", "--config-sys", "copy"}, "",
      sandbox.Host());

  EXPECT_EQ(end.status, 0) << end.errors;
  EXPECT_TRUE(fs::is_symlink(sandbox.Host("C/COMM")));
  EXPECT_EQ(ReadHostFile(sandbox.Host("elsewhere/comm/COMDRV.SYS")), "driver\r\n");
  EXPECT_FALSE(test::HostExists(sandbox.Host("elsewhere/comm/DRIVERS.QAR")));
  EXPECT_NE(ReadHostFile(sandbox.Host("elsewhere/comm/CONFIG.SYS")).find("C:\\COMM"),
            std::string::npos);
}

}  // namespace
}  // namespace qinstall
