// Unattended installs through the real program: named answers and answer
// files, checked before anything changes, --record and --dry-run, on a
// sandbox of real files whose every byte is compared.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "installer/answers.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;
using test::BuiltProgram;
using test::ChildEnd;
using test::ChildRun;
using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::RecordTree;
using test::RunChild;
using test::TempDir;
using test::Tree;
using test::WriteHostFile;

// Two CR LF lines, both of which an install extends. The dry-run test counts on this: its hunk
// header "-1,2 +1,6" is these two lines rewritten plus four added ones.
constexpr const char* kConfigSys = "LIBPATH=.;C:\\OS2\\DLL;\r\nSET PATH=C:\\OS2;\r\n";

// A: holds the distribution, C: a CONFIG.SYS; the profile lies on C:.
class NamedAnswers : public ::testing::Test {
 protected:
  // Runs anew for each test, so no test sees the files another one installed.
  NamedAnswers() { MakeSandbox(tmp_.Path()); }

  static void MakeSandbox(const std::string& root) {
    MakeHostDirectory(root + "/A");
    MakeHostDirectory(root + "/C");
    ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").WriteTo(root + "/A/DRIVERS.QAR");
    ArchiveBuilder()
        .Member("VELONIX.EXE", test::PackedDate(1994, 3, 15), test::PackedTime(10, 20, 30))
        .Stored("program")
        .End()
        .WriteTo(root + "/A/VELONIX.QAR");
    WriteHostFile(root + "/C/CONFIG.SYS", kConfigSys);
  }

  // `drives` maps more drives, or other roots for A: and C:.
  ChildEnd Run(const std::vector<std::string>& words, const std::string& input = "",
               const std::string& root = "",
               const std::map<std::string, std::string>& drives = {}) {
    const std::string base = root.empty() ? tmp_.Path() : root;
    ChildRun run;
    run.arguments = {BuiltProgram("qinstall")};
    run.arguments.insert(run.arguments.end(), words.begin(), words.end());
    run.directory = base;
    std::map<std::string, std::string> environment = {
        {"QINSTALL_DRIVE_A", base + "/A"}, {"QINSTALL_DRIVE_C", base + "/C"}, {"TZ", "UTC"}};
    for (const auto& [name, value] : drives) environment[name] = value;
    run.environment.assign(environment.begin(), environment.end());
    run.input = input;
    return RunChild(run);
  }

  // Runs `words` and then their dry run: both refused with `problems` (one
  // line each), status 64, before any screen and any change.
  void ExpectRefusedTwice(const std::vector<std::string>& words,
                          const std::vector<std::string>& problems,
                          const std::map<std::string, std::string>& drives = {}) {
    std::string expected;
    for (const std::string& line : problems) expected += line + "\n";
    const Tree before = RecordTree(tmp_.Path());
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(dry ? "the dry run" : "the run");
      std::vector<std::string> given = words;
      if (dry) given.push_back("--dry-run");
      const ChildEnd end = Run(given, "A:\\\rC:\\COMM\rY\rN\r", "", drives);
      EXPECT_EQ(end.status, 64);
      EXPECT_EQ(end.errors, expected);
      EXPECT_EQ(end.output, "") << "no screen before the answers are good";
      EXPECT_EQ(RecordTree(tmp_.Path()), before);
    }
  }

  std::string C(const std::string& relative) const { return tmp_ / ("C/" + relative); }

  TempDir tmp_;
};

const std::vector<std::string> kFullInstall = {"--source=A:\\", "--target=C:\\COMM",
                                               "--create-target=yes", "--velonix=yes",
                                               "--config-sys=in-place"};

TEST_F(NamedAnswers, FirstAndSecondRunWithTheSameAnswers) {
  const ChildEnd first = Run(kFullInstall);
  ASSERT_EQ(first.status, 0) << first.errors;
  EXPECT_EQ(ReadHostFile(C("COMM/VELONIX.EXE")), "program");
  // The in-place update keeps the former text as CONFIG.OLD. This is checked before the second
  // run, which starts from a CONFIG.SYS that is already updated.
  EXPECT_EQ(ReadHostFile(C("CONFIG.OLD")), kConfigSys);
  // Each question is shown with its answer typed in.
  for (const char* typed : {"║A:\\ ", "║C:\\COMM ", "║Y "}) {
    EXPECT_NE(first.output.find(typed), std::string::npos) << typed;
  }
  EXPECT_NE(first.output.find("Create directory (Y/N)"), std::string::npos);

  // The target exists now: --create-target is not needed, and not asked.
  const ChildEnd second = Run(kFullInstall);
  ASSERT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(second.output.find("Create directory (Y/N)"), std::string::npos);
  EXPECT_EQ(ReadHostFile(C("COMM/VELONIX.EXE")), "program");
}

// Keys "A:\ C:\COMM Y N" meant "no Velonix" but shift by one when C:\COMM
// exists; named answers cannot shift.
TEST_F(NamedAnswers, AnswersCannotShiftWhenAQuestionIsLeftOut) {
  MakeHostDirectory(C("COMM"));
  const ChildEnd end = Run(
      {"--source", "A:\\", "--target", "C:\\COMM", "--create-target", "yes", "--velonix", "no"});
  ASSERT_EQ(end.status, 0) << end.errors;
  EXPECT_FALSE(HostExists(C("COMM/VELONIX.EXE")));
  EXPECT_FALSE(HostExists(C("COMM/CONFIG.SYS")));
  EXPECT_EQ(ReadHostFile(C("CONFIG.SYS")), kConfigSys);
  EXPECT_EQ(end.output.find("Update CONFIG.SYS"), std::string::npos);
}

TEST_F(NamedAnswers, EveryProblemIsFoundBeforeAnythingChanges) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> problems;  // each a line of standard error, in order
  } cases[] = {
      {{"--velonix=no"},
       {"qinstall: --source is needed: the path that holds the distribution files",
        "qinstall: --target is needed: the directory to install into"}},
      {{"--source=A:\\NOWHERE", "--target=C:\\COMM", "--velonix=no"},
       {"qinstall: --source: no programs to install in A:\\NOWHERE\\ (no DRIVERS.QAR VELONIX.QAR)",
        "qinstall: --create-target is needed: C:\\COMM does not exist; yes creates it"}},
      {{"--source=B:\\", "--target=C:COMM", "--velonix=no"},
       {"qinstall: --source: drive B: is not mapped; set QINSTALL_DRIVE_B to the host directory "
        "that holds it",
        "qinstall: --target: \"C:COMM\" is not a complete drive and path name, such as "
        "C:\\TAVIMO"}},
      {{"--source=A:\\", "--target=D:\\COMM", "--velonix=yes"},
       {"qinstall: --target: drive D: is not mapped; set QINSTALL_DRIVE_D to the host directory "
        "that holds it",
        "qinstall: --config-sys is needed: in-place updates CONFIG.SYS, copy writes the updated "
        "copy into the target directory"}},
      {{"--source=A:\\", "--target=C:\\COMM", "--create-target=no", "--velonix=maybe",
        "--config-sys=yes"},
       {"qinstall: --velonix takes yes or no, not \"maybe\"",
        "qinstall: --config-sys takes in-place or copy, not \"yes\"",
        "qinstall: --target: C:\\COMM does not exist, and --create-target is no"}},
      {{"--source=A:\\", "--target=C:\\" + std::string(70, 'X'), "--velonix=no"},
       {"qinstall: --target: \"C:\\" + std::string(70, 'X') +
        "\" is longer than the 65 characters a path may have"}},
      {{"--dry-run", "--source=A:\\", "--velonix=no"},
       {"qinstall: --target is needed: the directory to install into"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    ExpectRefusedTwice(c.words, c.problems);
  }
}

// Each drive the answers use is there to be read, and where the run writes
// it can: a drive not made yet, a FIFO in its place, a target below a file.
// A drive is said once, naming its variable.
TEST_F(NamedAnswers, DrivesAreCheckedBeforeAnythingChanges) {
  ASSERT_EQ(mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  WriteHostFile(C("FILE"), "a file");
  const struct {
    const char* name;
    std::map<std::string, std::string> drives;
    std::vector<std::string> words;
    std::vector<std::string> problems;
  } cases[] = {
      {"C: not made yet",
       {{"QINSTALL_DRIVE_C", tmp_ / "os2"}},
       kFullInstall,
       {"qinstall: QINSTALL_DRIVE_C=" + (tmp_ / "os2") + ": no such directory"}},
      {"source and target on one missing drive",
       {{"QINSTALL_DRIVE_C", tmp_ / "os2"}},
       {"--source=C:\\DIST", "--target=C:\\COMM", "--create-target=yes", "--velonix=no"},
       {"qinstall: QINSTALL_DRIVE_C=" + (tmp_ / "os2") + ": no such directory"}},
      {"A: a FIFO",
       {{"QINSTALL_DRIVE_A", tmp_ / "fifo"}},
       kFullInstall,
       {"qinstall: QINSTALL_DRIVE_A=" + (tmp_ / "fifo") + ": not a directory"}},
      {"target below a file",
       {},
       {"--source=A:\\", "--target=C:\\FILE\\COMM", "--create-target=yes", "--velonix=no"},
       {"qinstall: --target: C:\\FILE\\COMM cannot be made: C:\\FILE is not a directory"}},
      {"the boot drive, where CONFIG.SYS is updated, not mapped",
       {{"QINSTALL_BOOT_DRIVE", "D"}},
       kFullInstall,
       {"qinstall: QINSTALL_BOOT_DRIVE: drive D: is not mapped; set QINSTALL_DRIVE_D to the host "
        "directory that holds it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusedTwice(c.words, c.problems, c.drives);
  }
}

// The first run's default C: is made by the run when missing (the dry run
// only says it would be): the checks take such a drive as there.
TEST_F(NamedAnswers, ADriveTheRunMakesMayBeMissing) {
  DriveMap drives;
  drives.Map('A', tmp_ / "A");
  drives.Map('C', tmp_ / "data/qinstall/C");
  FileSystem files(drives, tmp_.Path());
  qinstall::NamedAnswers answers;
  answers.source = "A:\\";
  answers.target = "C:\\COMM";
  answers.createTarget = "yes";
  answers.velonix = "no";
  EXPECT_EQ(CheckNamedAnswers(files, answers, "C").problems, std::vector<std::string>{});
  EXPECT_EQ(CheckNamedAnswers(files, answers).problems,
            std::vector<std::string>{"qinstall: QINSTALL_DRIVE_C=" + (tmp_ / "data/qinstall/C") +
                                     ": no such directory"});
}

// Where the run would write is read-only: the root of a drive, a directory
// below it, an image whose file cannot be written. (A read-only mount, as
// root ignores permission bits.)
TEST_F(NamedAnswers, ReadOnlyTargetsAreRefusedBeforeAnythingChanges) {
  const std::string place = C("RO");
  MakeHostDirectory(place);
  std::string why;
  const std::unique_ptr<test::ScopedMount> mount = test::ScopedMount::Tmpfs(place, 8 << 20, why);
  if (!mount) GTEST_SKIP() << why;
  MakeHostDirectory(place + "/drive");
  const bool images = test::HaveFatTools();
  if (images) test::MakeFatImage(place + "/disk.img", 12, 1440);
  if (!mount->MakeReadOnly()) GTEST_SKIP() << "the mount cannot be made read-only";
  const std::string reason = std::strerror(EROFS);
  const std::vector<std::string> rest = {"--create-target=yes", "--velonix=no"};
  auto words = [&rest](const std::string& target) {
    std::vector<std::string> all = {"--source=A:\\", "--target=" + target};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  ExpectRefusedTwice(words("C:\\RO\\COMM"),
                     {"qinstall: --target: C:\\RO is not writable (" + reason + ")"});
  ExpectRefusedTwice(
      words("E:\\COMM"),
      {"qinstall: QINSTALL_DRIVE_E=" + place + "/drive: not writable (" + reason + ")"},
      {{"QINSTALL_DRIVE_E", place + "/drive"}});
  if (images) {
    ExpectRefusedTwice(words("D:\\COMM"),
                       {"qinstall: QINSTALL_DRIVE_D=" + place +
                        "/disk.img: not writable (the image file is read-only)"},
                       {{"QINSTALL_DRIVE_D", place + "/disk.img"}});
  }
}

TEST_F(NamedAnswers, AnswerFilesNameTheLineOfEachProblem) {
  const struct {
    std::string text;
    std::string errors;
  } cases[] = {
      {"# an install\n\nsource = A:\\\ncolour = blue\n", "answers:4: unknown key \"colour\""},
      {"target = C:\\A\n# again:\ntarget = C:\\B\n",
       "answers:3: key \"target\" again (first on line 1)"},
      {"velonix = perhaps\r\n", "answers:1: velonix takes yes or no, not \"perhaps\""},
      {"source A:\\\n", "answers:1: not a \"key = value\" line"},
      {"velonix = yep\n", "answers:1: velonix takes yes or no, not \"yep\""},
      {"create-target = nein\n", "answers:1: create-target takes yes or no, not \"nein\""},
      {"velonix = no\nconfig-sys = inplace\n",
       "answers:2: config-sys takes in-place or copy, not \"inplace\""},
      {"config-sys = copied\n", "answers:1: config-sys takes in-place or copy, not \"copied\""},
      {"Target = C:\\A\nTARGET = C:\\B\n", "answers:2: key \"TARGET\" again (first on line 1)"},
      {"# long\nsource = " + std::string(5000, 'x') + "\n",
       "answers:2: a line longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteHostFile(tmp_ / "answers", c.text);
    const Tree written = RecordTree(tmp_.Path());
    const ChildEnd end = Run({"--answers", "answers"});
    EXPECT_EQ(end.status, 64);
    EXPECT_EQ(end.errors, "qinstall: " + c.errors + "\n");
    EXPECT_EQ(RecordTree(tmp_.Path()), written);
  }
  // Good values from a file, keys and values in any case, as response
  // files are written; the command line takes precedence.
  WriteHostFile(tmp_ / "answers",
                "Source = A:\\\nTARGET = C:\\COMM\nCreate-Target = Y\nvelonix = Yes\n"
                "Config-Sys = IN-PLACE\n");
  const ChildEnd end = Run({"--answers=answers", "--velonix=no"});
  ASSERT_EQ(end.status, 0) << end.errors;
  EXPECT_TRUE(HostExists(C("COMM")));
  EXPECT_FALSE(HostExists(C("COMM/VELONIX.EXE")));
}

// Yes and no as the dialogs' letters or as words, in-place and copy, in any
// case: each is taken for what it means.
TEST_F(NamedAnswers, AnswerFilesTakeYesNoInPlaceAndCopyInAnyCase) {
  const struct {
    std::string lines;  // after the source and the target
    bool velonix;       // VELONIX.EXE installed
    bool inPlace;       // with Velonix: CONFIG.SYS updated in place, not copied to C:\COMM
  } cases[] = {
      {"create-target = y\nvelonix = n\n", false, false},
      {"create-target = Y\nvelonix = N\n", false, false},
      {"create-target = YES\nvelonix = No\n", false, false},
      {"create-target = yes\nvelonix = y\nconfig-sys = Copy\n", true, false},
      {"create-target = yes\nvelonix = Yes\nconfig-sys = In-Place\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDir root;
    MakeSandbox(root.Path());
    WriteHostFile(root / "answers", "source = A:\\\ntarget = C:\\COMM\n" + c.lines);
    const ChildEnd end = Run({"--answers", "answers"}, "", root.Path());
    ASSERT_EQ(end.status, 0) << end.errors;
    EXPECT_TRUE(HostExists(root / "C/COMM"));
    EXPECT_EQ(HostExists(root / "C/COMM/VELONIX.EXE"), c.velonix);
    const bool updated = ReadHostFile(root / "C/CONFIG.SYS") != kConfigSys;
    EXPECT_EQ(updated, c.velonix && c.inPlace);
    EXPECT_EQ(HostExists(root / "C/CONFIG.OLD"), c.velonix && c.inPlace);
    EXPECT_EQ(HostExists(root / "C/COMM/CONFIG.SYS"), c.velonix && !c.inPlace);
  }
  // No, in any of its forms, to a target that does not exist.
  for (const char* no : {"n", "N", "No"}) {
    SCOPED_TRACE(no);
    WriteHostFile(tmp_ / "answers", std::string("source = A:\\\ntarget = C:\\COMM\n") +
                                        "create-target = " + no + "\nvelonix = no\n");
    const ChildEnd end = Run({"--answers", "answers"});
    EXPECT_EQ(end.status, 64);
    EXPECT_EQ(end.errors,
              "qinstall: --target: C:\\COMM does not exist, and --create-target is no\n");
    EXPECT_FALSE(HostExists(C("COMM")));
  }
}

// An answer file that cannot be read, or that is no answer file, is said
// with its name and why; none is read further than 1 MiB.
TEST_F(NamedAnswers, AnswerFilesAreReadAsSmallTextFiles) {
  MakeHostDirectory(tmp_ / "folder");
  std::string lines;
  while (lines.size() <= (10 << 20)) lines += "# a comment line of a large file\n";
  WriteHostFile(tmp_ / "big", lines);
  const struct {
    std::string file;
    std::string errors;
  } cases[] = {
      {"folder", "cannot read the answer file folder: " + std::string(std::strerror(EISDIR))},
      {"missing", "cannot read the answer file missing: " + std::string(std::strerror(ENOENT))},
      {"big", "the answer file big is larger than 1 MiB"},
      {"/dev/zero", "the answer file /dev/zero is larger than 1 MiB"},
  };
  const Tree before = RecordTree(tmp_.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ChildEnd end = Run({"--answers", c.file});
    EXPECT_EQ(end.status, 64);
    EXPECT_EQ(end.errors, "qinstall: " + c.errors + "\n");
    EXPECT_EQ(end.output, "");
    EXPECT_EQ(RecordTree(tmp_.Path()), before);
  }
}

TEST_F(NamedAnswers, RecordedAnswersRepeatTheInstallElsewhere) {
  // Typed keys, recorded; then the record drives a second, fresh sandbox.
  const ChildEnd typed = Run({"--record", "record.txt"}, "A:\\\rC:\\COMM\rY\rY\rN\r");
  ASSERT_EQ(typed.status, 0) << typed.errors;
  EXPECT_EQ(ReadHostFile(tmp_ / "record.txt"),
            "# qinstall answers, for qinstall --answers FILE\n"
            "source = A:\\\ntarget = C:\\COMM\ncreate-target = yes\nvelonix = yes\n"
            "config-sys = copy\n");

  TempDir second;
  MakeSandbox(second.Path());
  // The record is named by its path in the first sandbox, because this run's working directory is
  // the second one.
  const ChildEnd replayed = Run({"--answers", tmp_ / "record.txt"}, "", second.Path());
  ASSERT_EQ(replayed.status, 0) << replayed.errors;
  // The same names and the same bytes (times differ: the runs did not
  // happen at once).
  const Tree a = RecordTree(tmp_ / "C");
  const Tree b = RecordTree(second / "C");
  // Must stop the test on a difference: the loop below checks just x against its end, and y would
  // run past its own.
  ASSERT_EQ(a.size(), b.size());
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    ASSERT_EQ(x->first, y->first);
    // Directories have no bytes to compare; for them the equal names are enough.
    if (std::filesystem::is_regular_file(tmp_ / ("C/" + x->first))) {
      EXPECT_EQ(ReadHostFile(tmp_ / ("C/" + x->first)), ReadHostFile(second / ("C/" + x->first)))
          << x->first;
    }
  }
  // Equal trees could both lack the copy, so its presence is checked separately.
  EXPECT_TRUE(HostExists(second / "C/COMM/CONFIG.SYS"));

  // A run that does not reach its end records nothing.
  const ChildEnd ended = Run({"--record", "second.txt"}, "A:\\\r");
  EXPECT_EQ(ended.status, 3);
  EXPECT_FALSE(HostExists(tmp_ / "second.txt"));
}

TEST_F(NamedAnswers, DryRunPrintsThePlanAndChangesNothing) {
  MakeHostDirectory(C("COMM"));
  WriteHostFile(C("COMM/VELONIX.EXE"), "older");
  const Tree before = RecordTree(tmp_.Path());
  const ChildEnd end = Run({"--dry-run", "--source=A:\\", "--target=C:\\COMM", "--velonix=yes",
                            "--config-sys=in-place"});
  EXPECT_EQ(end.status, 0) << end.errors;
  EXPECT_EQ(
      end.output,
      "copy A:\\DRIVERS.QAR -> C:\\COMM\\DRIVERS.QAR\n"
      "copy A:\\VELONIX.QAR -> C:\\COMM\\VELONIX.QAR\n"
      "unpack C:\\COMM\\DRIVERS.QAR\n"
      "  COMDRV.SYS 6 1994-06-15 10:20:30\n"
      "unpack C:\\COMM\\VELONIX.QAR\n"
      "  VELONIX.EXE 7 1994-03-15 10:20:30 (replaces a file)\n"
      "--- C:\\CONFIG.SYS\n"
      "+++ C:\\CONFIG.SYS\n"
      "@@ -1,2 +1,6 @@\n"
      "-LIBPATH=.;C:\\OS2\\DLL;\n"
      "-SET PATH=C:\\OS2;\n"
      "+LIBPATH=.;C:\\OS2\\DLL;C:\\COMM;\n"
      "+SET PATH=C:\\OS2;C:\\COMM;\n"
      "+REM --- Pixamo begin ---\n"
      "+AUTOFAIL=YES\n"
      "+IOPL=SETBAUD\n"
      "+REM --- Pixamo end ---\n"
      "program group \"Tavimo Remote\": entry \"Velonix\" C:\\COMM\\VELONIX.EXE in C:\\COMM\n");
  EXPECT_EQ(RecordTree(tmp_.Path()), before);

  // The same install for real writes the CONFIG.SYS the plan showed.
  ASSERT_EQ(
      Run({"--source=A:\\", "--target=C:\\COMM", "--velonix=yes", "--config-sys=in-place"}).status,
      0);
  EXPECT_EQ(
      ReadHostFile(C("CONFIG.SYS")),
      "LIBPATH=.;C:\\OS2\\DLL;C:\\COMM;\r\nSET PATH=C:\\OS2;C:\\COMM;\r\n"
      "REM --- Pixamo begin ---\r\nAUTOFAIL=YES\r\nIOPL=SETBAUD\r\nREM --- Pixamo end ---\r\n");

  // Without CONFIG.SYS the plan says why the update would fail.
  std::remove(C("CONFIG.SYS").c_str());
  const ChildEnd failing = Run(
      {"--dry-run", "--source=A:\\", "--target=C:\\COMM", "--velonix=yes", "--config-sys=copy"});
  EXPECT_EQ(failing.status, 6);
  EXPECT_NE(failing.output.find("CONFIG.SYS would not be updated: C:\\CONFIG.SYS cannot be read"),
            std::string::npos)
      << failing.output;
}

// The plan's diff of a CONFIG.SYS of a million lines (31 MB) fits in an
// address space of 512 MB; a diff that kept a table over both files would
// need terabytes.
TEST_F(NamedAnswers, DryRunOfAMillionLineConfigSysStaysInFlatMemory) {
  if (test::UnderAddressSanitizer()) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address space limit";
  }
  std::string config = kConfigSys;
  for (int n = 0; n < 1000000; ++n)
    config += "REM line " + std::to_string(n) + " of a long file\r\n";
  WriteHostFile(C("CONFIG.SYS"), config);
  ChildRun run;
  run.arguments = {BuiltProgram("qinstall"), "--dry-run",           "--source=A:\\",
                   "--target=C:\\COMM",      "--create-target=yes", "--velonix=yes",
                   "--config-sys=in-place"};
  run.directory = tmp_.Path();
  run.environment = {{"QINSTALL_DRIVE_A", tmp_ / "A"}, {"QINSTALL_DRIVE_C", tmp_ / "C"}};
  run.memoryLimit = std::size_t{512} << 20;
  const ChildEnd end = RunChild(run);
  ASSERT_EQ(end.status, 0) << end.errors;
  const std::size_t diff = end.output.find("--- C:\\CONFIG.SYS\n");
  ASSERT_NE(diff, std::string::npos) << end.output;
  EXPECT_EQ(end.output.substr(diff, end.output.find("program group") - diff),
            "--- C:\\CONFIG.SYS\n"
            "+++ C:\\CONFIG.SYS\n"
            "@@ -1,5 +1,5 @@\n"
            "-LIBPATH=.;C:\\OS2\\DLL;\n"
            "-SET PATH=C:\\OS2;\n"
            "+LIBPATH=.;C:\\OS2\\DLL;C:\\COMM;\n"
            "+SET PATH=C:\\OS2;C:\\COMM;\n"
            " REM line 0 of a long file\n"
            " REM line 1 of a long file\n"
            " REM line 2 of a long file\n"
            "@@ -1000000,3 +1000000,7 @@\n"
            " REM line 999997 of a long file\n"
            " REM line 999998 of a long file\n"
            " REM line 999999 of a long file\n"
            "+REM --- Pixamo begin ---\n"
            "+AUTOFAIL=YES\n"
            "+IOPL=SETBAUD\n"
            "+REM --- Pixamo end ---\n");
  EXPECT_EQ(ReadHostFile(C("CONFIG.SYS")), config);
}

// A plan and the run agree on a step that would fail: the target a file, an
// archive in it that cannot be opened. Both end with 6; the run says why.
TEST_F(NamedAnswers, DryRunAndRunAgreeOnAFailedStep) {
  const struct {
    const char* name;
    std::function<void(const std::string& c)> prepare;  // given the host root of C:
    std::string target;
    std::string plan;    // a line of the plan
    std::string reason;  // the run's line on standard error
  } cases[] = {
      {"target a file", [](const std::string& c) { WriteHostFile(c + "/FILE", "a file"); },
       "C:\\FILE", "nothing would be unpacked: C:\\FILE cannot be made current\n",
       "qinstall: Can not change to directory C:\\FILE.  RC = 3\n"},
      {"archive there read-only",
       [](const std::string& c) {
         MakeHostDirectory(c + "/COMM");
         ArchiveBuilder().StoredMember("T.EXE", "t").WriteTo(c + "/COMM/TAVIMO.QAR");
         std::filesystem::permissions(c + "/COMM/TAVIMO.QAR", std::filesystem::perms::owner_read);
       },
       "C:\\COMM", "unpack C:\\COMM\\TAVIMO.QAR\n  (cannot be read: RC = 5)\n",
       "qinstall: Can not open archive TAVIMO.QAR.  RC = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    MakeSandbox(root.Path());
    c.prepare(root / "C");
    const std::vector<std::string> answers = {"--source=A:\\", "--target=" + c.target,
                                              "--velonix=no"};
    std::vector<std::string> dry = answers;
    dry.push_back("--dry-run");
    const ChildEnd plan = Run(dry, "", root.Path());
    EXPECT_EQ(plan.status, 6);
    EXPECT_NE(plan.output.find(c.plan), std::string::npos) << plan.output;

    const ChildEnd run = Run(answers, "", root.Path());
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.errors, c.reason);
    EXPECT_EQ(plan.errors, c.reason);
  }
}

// Answers that cannot be recorded are a failed step of a run that went well.
TEST_F(NamedAnswers, AnswersThatCannotBeRecordedGiveSix) {
  std::vector<std::string> words = kFullInstall;
  // The sandbox has no directory "missing", so the record file cannot be created there; the
  // relative name is looked up from the run's working directory.
  words.insert(words.end(), {"--record", "missing/answers.txt"});
  const ChildEnd end = Run(words);
  EXPECT_EQ(end.status, 6);
  EXPECT_EQ(end.errors, "qinstall: the answers were not recorded in missing/answers.txt: RC = 3\n");
  // The install itself is complete; the failed record changes the status, not the installed files.
  EXPECT_EQ(ReadHostFile(C("COMM/VELONIX.EXE")), "program");
}

// An error box in an unattended run is shown and acknowledged at once.
TEST_F(NamedAnswers, ErrorBoxesDoNotWait) {
  // Without CONFIG.SYS the update step fails and raises the error box this test needs.
  std::remove(C("CONFIG.SYS").c_str());
  const ChildEnd end = Run(kFullInstall, "keys that must not be read");
  // Status 3 would mean that the run waited for a key and found the input at its end. The final
  // screen text checked below shows that it went on past the box.
  EXPECT_NE(end.status, 3) << end.errors;
  EXPECT_NE(end.output.find("Can not update your CONFIG.SYS"), std::string::npos);
  EXPECT_NE(end.output.find("reboot if you want to start Tavimo/Pixamo now."), std::string::npos);
  EXPECT_EQ(ReadHostFile(C("COMM/VELONIX.EXE")), "program");
}

// COMM exists, so the keys are used up as source, target and N for Velonix. Declining it also
// drops the CONFIG.SYS question, which leaves the second N and the Y: two answers. They cause a
// warning, yet the status stays 0.
TEST_F(NamedAnswers, KeysLeftUnreadAreCounted) {
  MakeHostDirectory(C("COMM"));
  const ChildEnd end = Run({}, "A:\\\rC:\\COMM\rN\rN\rY\r");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.errors, "qinstall: warning: 2 answers on standard input were not used\n");
}

}  // namespace
}  // namespace qinstall
