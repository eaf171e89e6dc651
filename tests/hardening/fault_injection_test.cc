// Faults of the file system met by the real programs: a disk that fills up,
// files that vanish or turn read-only between the steps that use them, a
// target the program may not write, a member file in use. Each test checks
// what the person sees, how the run ends, and that no original file was lost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "files/file_system.h"
#include "files/host_compat.h"
#include "installer/run_installer.h"
#include "system/info_segment.h"
#include "system/profile.h"
#include "tests/hardening/sandbox.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ChildEnd;
using test::HostExists;
using test::ReadHostFile;
using test::Sandbox;
using test::WriteHostFile;

namespace fs = std::filesystem;

// Bytes that no coder shrinks, so that a member takes its full size on disk.
std::string Noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// SMALL.TXT, then BIG.DAT of `bigSize` bytes in stored blocks, then LATER.TXT.
std::string ArchiveWithBigMember(std::size_t bigSize) {
  test::ArchiveBuilder archive;
  archive.StoredMember("SMALL.TXT", "small member\r\n");
  archive.Member("BIG.DAT").StoredBlocks(Noise(bigSize, 7), 60000);
  archive.End().StoredMember("LATER.TXT", "never reached\r\n");
  return archive.Bytes();
}

std::string OneMemberArchive(std::string_view name, std::string_view content) {
  return test::ArchiveBuilder().StoredMember(name, content).Bytes();
}

bool Shows(const std::string& snapshots, std::string_view text) {
  return snapshots.find(text) != std::string::npos;
}

std::string Mounted(const std::string& path, std::size_t bytes,
                    std::unique_ptr<test::ScopedMount>& mount) {
  std::string why;
  mount = test::ScopedMount::Tmpfs(path, bytes, why);
  return why;
}

// Writes `path` until its file system is full.
void FillUp(const std::string& path) {
  FILE* filler = std::fopen(path.c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  std::fclose(filler);
}

// --- A disk that fills up ----------------------------------------------------

TEST(DiskFull, ExtractionStopsAtTheFullDiskAndKeepsTheArchive) {
  struct Case {
    const char* name;
    bool smallFileSystem;  // otherwise a file size limit
  };
  for (const Case& c : {Case{"file size limit", false}, Case{"small tmpfs", true}}) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("C/WORK"));
    std::unique_ptr<test::ScopedMount> mount;
    if (c.smallFileSystem) {
      const std::string why = Mounted(sandbox.Host("C/WORK"), 128 * 1024, mount);
      if (!mount) GTEST_SKIP() << why;
    }
    // The archive lies on another directory, so that only the members fill the disk.
    const std::string archive = ArchiveWithBigMember(300000);
    WriteHostFile(sandbox.Host("C/PACKAGE.QAR"), archive);

    const ChildEnd end = sandbox.Qinstall(
        {"-E", "C:\\PACKAGE.QAR"}, std::string(1, test::kEsc), sandbox.Host("C/WORK"),
        c.smallFileSystem ? std::nullopt : std::optional<std::size_t>(100000));

    EXPECT_EQ(end.status, 1) << end.errors;
    EXPECT_TRUE(Shows(end.output, "Can not write file BIG.DAT.  RC = 112")) << end.output;
    EXPECT_EQ(end.errors, "qinstall: Can not write file BIG.DAT.  RC = 112\n");
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/PACKAGE.QAR")), archive);
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/WORK/SMALL.TXT")), "small member\r\n");
    EXPECT_FALSE(HostExists(sandbox.Host("C/WORK/LATER.TXT")));
  }
}

// qar under a file size limit fails the write with RC = 112 instead of dying
// by SIGXFSZ: no partial member, no temporary file, the old archive kept.
TEST(DiskFull, QarUnderAFileSizeLimitSaysRC112AndLeavesNoPartFile) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("out"));
  WriteHostFile(sandbox.Host("BIG.DAT"), Noise(300000, 3));
  WriteHostFile(sandbox.Host("BIG.QAR"), ArchiveWithBigMember(300000));
  const std::string old = OneMemberArchive("OLD.TXT", "the old archive\r\n");
  WriteHostFile(sandbox.Host("NEW.QAR"), old);
  struct Case {
    std::vector<std::string> words;
    std::string said;
  } const cases[] = {
      {{"pack", "NEW.QAR", "BIG.DAT"}, "qar: NEW.QAR: cannot write (RC = 112)"},
      {{"extract", "BIG.QAR", "-C", "out"}, "RC = 112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qar")};
    run.arguments.insert(run.arguments.end(), c.words.begin(), c.words.end());
    run.directory = sandbox.Host();
    run.fileSizeLimit = 100000;
    const ChildEnd end = test::RunChild(run);
    EXPECT_EQ(end.status, 4) << end.errors;  // a file could not be written
    EXPECT_NE(end.errors.find(c.said), std::string::npos) << end.errors;
  }
  EXPECT_EQ(ReadHostFile(sandbox.Host("NEW.QAR")), old);
  EXPECT_EQ(ReadHostFile(sandbox.Host("out/SMALL.TXT")), "small member\r\n");
  EXPECT_FALSE(HostExists(sandbox.Host("out/BIG.DAT")));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.Host())) {
    if (entry.path().filename().string().starts_with(".qi-")) left.push_back(entry.path());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// Small members' files are made ahead on another core; a disk that fills up
// meanwhile stops the run at the same member, with the same files left whole,
// as on one core.
TEST(DiskFull, SmallMembersMadeAheadStopAtTheSameMemberAsOnOneCore) {
  test::ArchiveBuilder builder;
  std::vector<std::string> contents;
  for (int n = 0; n < 40; ++n) {
    contents.push_back(Noise(6000 + 97 * n, n));
    builder.StoredMember("M" + std::to_string(10 + n) + ".DAT", contents.back());
  }
  const std::string archive = builder.Bytes();
  struct Run {
    int status;
    std::string errors;
    std::vector<std::string> left;  // files left in the directory, each whole
  };
  const auto run = [&](const std::string& program, unsigned cores) -> Run {
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("C/WORK"));
    std::unique_ptr<test::ScopedMount> mount;
    if (const std::string why = Mounted(sandbox.Host("C/WORK"), 96 * 1024, mount); !mount) {
      return {-1, why, {}};
    }
    WriteHostFile(sandbox.Host("C/PACKAGE.QAR"), archive);
    ChildEnd end;
    if (program == "qinstall") {
      end = sandbox.Qinstall({"-E", "C:\\PACKAGE.QAR"}, std::string(1, test::kEsc),
                             sandbox.Host("C/WORK"), std::nullopt, std::nullopt, {}, cores);
    } else {
      test::ChildRun child;
      child.arguments = {test::BuiltProgram("qar"), "extract", "-q", sandbox.Host("C/PACKAGE.QAR")};
      child.directory = sandbox.Host("C/WORK");
      child.cores = cores;
      end = test::RunChild(child);
    }
    Run result{end.status, end.errors, {}};
    for (const auto& entry : fs::directory_iterator(sandbox.Host("C/WORK"))) {
      const std::string name = entry.path().filename();
      const int n = std::stoi(name.substr(1)) - 10;
      result.left.push_back(name +
                            (ReadHostFile(entry.path()) == contents[n] ? "" : " (not whole)"));
    }
    std::sort(result.left.begin(), result.left.end());
    return result;
  };
  for (const std::string program : {"qinstall", "qar"}) {
    SCOPED_TRACE(program);
    const Run alone = run(program, 1);
    if (alone.status == -1) GTEST_SKIP() << alone.errors;
    const Run ahead = run(program, 2);
    // qinstall ends on a fatal error; for qar a file could not be written.
    EXPECT_EQ(alone.status, program == "qar" ? 4 : 1) << alone.errors;
    EXPECT_NE(alone.errors.find("112"), std::string::npos) << alone.errors;
    EXPECT_GT(alone.left.size(), 3u);
    EXPECT_LT(alone.left.size(), 40u);
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.errors, alone.errors);
    EXPECT_EQ(ahead.left, alone.left);
  }
}

TEST(DiskFull, CopyIntoAFullTargetLeavesNoPartFileAndTheRunGoesOn) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
  std::unique_ptr<test::ScopedMount> mount;
  const std::string why = Mounted(sandbox.Host("C/COMM"), 64 * 1024, mount);
  if (!mount) GTEST_SKIP() << why;
  WriteHostFile(sandbox.Host("A/VELONIX.QAR"), OneMemberArchive("VELONIX.EXE", Noise(10000, 3)));
  const std::string distribution = ReadHostFile(sandbox.Host("A/VELONIX.QAR"));
  FillUp(sandbox.Host("C/COMM/FILLER"));
  const test::Tree target = test::RecordTree(sandbox.Host("C/COMM"));

  // Source, target, install Velonix, CONFIG.SYS as a copy in the target.
  const ChildEnd end = sandbox.Qinstall({}, "A:\\\rC:\\COMM\rY\rN\r\x1B", sandbox.Host());

  EXPECT_EQ(end.status, 6) << end.errors;
  EXPECT_EQ(end.errors,
            "qinstall: Can not copy A:\\VELONIX.QAR to C:\\COMM\\VELONIX.QAR.  RC = 112\n"
            "qinstall: Can not update your CONFIG.SYS: C:\\COMM\\CONFIG.SYS cannot be written "
            "(RC = 112)\n");
  EXPECT_TRUE(Shows(end.output, "Can not update your CONFIG.SYS")) << end.output;
  EXPECT_TRUE(Shows(end.output, "reboot if you want to start Tavimo/Pixamo now."));
  EXPECT_EQ(test::RecordTree(sandbox.Host("C/COMM")), target) << "no part of a copy is left";
  EXPECT_EQ(ReadHostFile(sandbox.Host("A/VELONIX.QAR")), distribution);
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.SYS")), test::kConfigSys);
}

TEST(DiskFull, ConfigSysRewriteOnAFullBootDriveKeepsBothFiles) {
  struct Case {
    const char* name;
    bool smallFileSystem;  // otherwise a file size limit: the old text fits, the new does not
  };
  for (const Case& c : {Case{"file size limit", false}, Case{"full tmpfs", true}}) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("D"));
    std::unique_ptr<test::ScopedMount> mount;
    if (c.smallFileSystem) {
      const std::string why = Mounted(sandbox.Host("C"), 64 * 1024, mount);
      if (!mount) GTEST_SKIP() << why;
    }
    WriteHostFile(sandbox.Host("C/CONFIG.SYS"), test::kConfigSys);
    WriteHostFile(sandbox.Host("C/CONFIG.OLD"), "an earlier backup\r\n");
    if (c.smallFileSystem) FillUp(sandbox.Host("C/FILLER"));
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));

    // Source, target on D (created), install Velonix, CONFIG.SYS in place.
    const ChildEnd end =
        sandbox.Qinstall({}, "A:\\\rD:\\COMM\rY\rY\rY\r\x1B", sandbox.Host(),
                         c.smallFileSystem ? std::nullopt : std::optional<std::size_t>(150), {},
                         {{"QINSTALL_DRIVE_D", sandbox.Host("D")}});

    EXPECT_EQ(end.status, 6) << end.errors;
    EXPECT_TRUE(
        end.errors.starts_with("qinstall: Can not update your CONFIG.SYS: C:\\CONFIG.SYS "
                               "cannot be written (RC = 112)\n"))
        << end.errors;
    EXPECT_TRUE(Shows(end.output, "Can not update your CONFIG.SYS")) << end.output;
    EXPECT_EQ(ReadHostFile(sandbox.Host("D/COMM/COMDRV.SYS")), "driver\r\n");
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.SYS")), test::kConfigSys);
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.OLD")), "an earlier backup\r\n");
    EXPECT_FALSE(HostExists(sandbox.Host("C/CONFIG.$$$")));
  }
}

// DosCopy in a child process whose files may not grow past `limit` bytes;
// the child's exit status is the result code.
ResultCode CopyWithFileSizeLimit(FileSystem& files, std::size_t limit) {
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit bound{limit, limit};
    setrlimit(RLIMIT_FSIZE, &bound);
    _exit(static_cast<int>(Number(files.Copy("C:\\BIG.QAR", "C:\\COMM\\BIG.QAR"))));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<ResultCode>(WEXITSTATUS(status))
                           : ResultCode::kGeneralFailure;
}

TEST(DiskFull, FailedCopyKeepsTheFileItWouldReplace) {
  struct Case {
    const char* name;
    bool smallFileSystem;  // otherwise a file size limit
  };
  for (const Case& c : {Case{"file size limit", false}, Case{"small tmpfs", true}}) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    test::MakeHostDirectory(sandbox.Host("C/COMM"));
    std::unique_ptr<test::ScopedMount> mount;
    if (c.smallFileSystem) {
      const std::string why = Mounted(sandbox.Host("C/COMM"), 64 * 1024, mount);
      if (!mount) GTEST_SKIP() << why;
    }
    const std::string big = Noise(200000, 5);
    WriteHostFile(sandbox.Host("C/BIG.QAR"), big);
    WriteHostFile(sandbox.Host("C/COMM/BIG.QAR"), "the copy of an earlier run");
    DriveMap drives;
    drives.Map('C', sandbox.Host("C"));
    FileSystem files(drives, sandbox.Host());

    const ResultCode code = c.smallFileSystem ? files.Copy("C:\\BIG.QAR", "C:\\COMM\\BIG.QAR")
                                              : CopyWithFileSizeLimit(files, 100000);

    EXPECT_EQ(code, ResultCode::kDiskFull);
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/BIG.QAR")), "the copy of an earlier run");
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/BIG.QAR")), big);
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.Host("C/COMM")), {}), 1)
        << "no temporary file is left";
  }
}

// --- Files that vanish or change between the steps that use them ----------

// The installer in this process, on the sandbox's drives, with a terminal
// that runs `action` when `trigger` shows.
struct InProcessRun {
  RunEnd end;
  std::string snapshots;
  bool fired;
};

InProcessRun RunWithTrigger(const Sandbox& sandbox, std::vector<std::string> parameters,
                            std::string keys, std::string trigger, std::function<void()> action,
                            const std::string& directory, const std::string& profilePath = "") {
  test::TriggerTerminal terminal(std::move(keys), std::move(trigger), std::move(action));
  Console console(terminal);
  DriveMap drives;
  drives.Map('A', sandbox.Host("A"));
  drives.Map('C', sandbox.Host("C"));
  FileSystem files(drives, directory);
  const GlobalInfoSegment info = GlobalInfoSegment::WithBootDrive('C');
  Profile profile(files, HostName{profilePath.empty() ? sandbox.Profile() : profilePath});
  Platform platform{console, files, info, profile};
  const RunEnd end = RunInstaller(platform, parameters);
  console.Finish();
  return {end, terminal.Snapshots(), terminal.Fired()};
}

TEST(VanishingFiles, ArchiveChangedWhileItIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // given the archive's host path
    ExitStatus status;
    bool later;  // LATER.TXT extracted
    bool kept;   // the archive is still there
  };
  const Case cases[] = {
      // The open descriptor still reads every byte; the erase finds nothing.
      {"removed", [](const std::string& path) { unlink(path.c_str()); }, ExitStatus::kOk, true,
       false},
      // Another file moved over the name is not the one read: it stays.
      {"another file moved over its name",
       [](const std::string& path) {
         WriteHostFile(path + ".new", "another file");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       ExitStatus::kOk, true, true},
      // The reader meets the cut: damage, the archive kept for another try.
      // (The member is larger than the megabyte or so read ahead of the
      // files being written: bytes already read are what the file held.)
      {"cut short",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 43 + 3 + 100), 0); },
       ExitStatus::kDamaged, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string archive = sandbox.Host("C/PACKAGE.QAR");
    WriteHostFile(archive, ArchiveWithBigMember(4'000'000));
    const InProcessRun run = RunWithTrigger(
        sandbox, {"-E", "PACKAGE.QAR"}, std::string(1, test::kEsc), "Expanding SMALL.TXT",
        [&] { c.change(archive); }, sandbox.Host("C"));
    ASSERT_TRUE(run.fired);
    EXPECT_EQ(run.end.status, c.status);
    EXPECT_EQ(HostExists(sandbox.Host("C/LATER.TXT")), c.later);
    EXPECT_EQ(HostExists(archive), c.kept);
    if (c.kept && c.status == ExitStatus::kOk) {
      EXPECT_EQ(ReadHostFile(archive), "another file");
    }
    if (c.status == ExitStatus::kDamaged) {
      EXPECT_TRUE(Shows(run.snapshots, "Archive PACKAGE.QAR is damaged")) << run.snapshots;
    }
  }
}

TEST(VanishingFiles, ConfigFilesChangedAtTheUpdateQuestion) {
  struct Case {
    const char* name;
    const char* comspec;  // empty: the built-in command processor
    std::function<void(const Sandbox&)> change;
    bool updated;
  };
  auto readOnlyBackup = [](const Sandbox& sandbox) {
    chmod(sandbox.Host("C/CONFIG.OLD").c_str(), 0444 | S_IXOTH);  // read-only, hidden
  };
  const Case cases[] = {
      // The backup is renamed over, which its attributes do not prevent.
      {"backup made read-only", "", readOnlyBackup, true},
      {"backup read-only, command processor fails", "/bin/false", readOnlyBackup, true},
      {"CONFIG.SYS removed", "",
       [](const Sandbox& sandbox) { unlink(sandbox.Host("C/CONFIG.SYS").c_str()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));
    WriteHostFile(sandbox.Host("C/CONFIG.OLD"), "an earlier backup\r\n");
    std::string configBefore;
    if (*c.comspec) {
      setenv("COMSPEC", c.comspec, 1);
    } else {
      unsetenv("COMSPEC");
    }
    const InProcessRun run = RunWithTrigger(
        sandbox, {}, "A:\\\rC:\\COMM\rY\rY\rY\r\x1B", "Update CONFIG.SYS (Y/N)",
        [&] {
          c.change(sandbox);
          configBefore = HostExists(sandbox.Host("C/CONFIG.SYS"))
                             ? ReadHostFile(sandbox.Host("C/CONFIG.SYS"))
                             : "";
        },
        sandbox.Host());
    unsetenv("COMSPEC");

    ASSERT_TRUE(run.fired);
    EXPECT_EQ(run.end.status, c.updated ? ExitStatus::kOk : ExitStatus::kStepFailed);
    EXPECT_EQ(run.end.reasons,
              c.updated ? std::vector<std::string>{}
                        : std::vector<std::string>{"qinstall: Can not update your CONFIG.SYS: "
                                                   "C:\\CONFIG.SYS cannot be read (RC = 2)"});
    EXPECT_EQ(Shows(run.snapshots, "Can not update your CONFIG.SYS"), !c.updated);
    EXPECT_FALSE(HostExists(sandbox.Host("C/CONFIG.$$$")));
    if (c.updated) {
      EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.OLD")), test::kConfigSys);
      EXPECT_NE(ReadHostFile(sandbox.Host("C/CONFIG.SYS")).find("C:\\COMM;"), std::string::npos);
    } else {
      EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.OLD")), "an earlier backup\r\n");
      const std::string config = sandbox.Host("C/CONFIG.SYS");
      EXPECT_EQ(HostExists(config) ? ReadHostFile(config) : "", configBefore);
    }
  }
}

// --- Steps that fail: the run goes on to its end, status 6 -------------------

// Each case installs Velonix from A:\ (DRIVERS.QAR, VELONIX.QAR) with
// CONFIG.SYS in place, started in the distribution folder, so that
// unpacking anywhere but the target would unpack and erase the distribution.
struct StepCase {
  const char* name;
  std::function<void(const Sandbox&)> prepare;
  std::string target;   // typed; a missing one is created
  const char* trigger;  // the screen text at which `change` runs
  std::function<void(const Sandbox&)> change;
  std::string profile;  // below the sandbox; "" for the usual one
  ExitStatus status;
  std::vector<std::string> boxes;    // error boxes, in order
  std::vector<std::string> reasons;  // for standard error ("{}" is the sandbox)
  bool installed;                    // VELONIX.EXE unpacked in C:\COMM
};

std::string WithSandbox(std::string text, const Sandbox& sandbox) {
  if (const std::size_t at = text.find("{}"); at != std::string::npos) {
    text.replace(at, 2, sandbox.Host());
  }
  return text;
}

TEST(FailedSteps, RunGoesOnToItsEndSaysWhyAndUnpacksNowhereElse) {
  auto removeTarget = [](const Sandbox& sandbox) { fs::remove_all(sandbox.Host("C/COMM")); };
  auto none = [](const Sandbox&) {};
  const std::string notUpdated = "qinstall: Can not update your CONFIG.SYS: ";
  const std::string notRegistered =
      "qinstall: Can not register the program group \"Tavimo Remote\": the profile ";
  const StepCase cases[] = {
      {"target is a file of the distribution",
       none,
       "A:\\VELONIX.QAR",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Can not change to directory A:\\VELONIX.QAR.  RC = 3"},
       {"qinstall: Can not copy A:\\DRIVERS.QAR to A:\\VELONIX.QAR\\DRIVERS.QAR.  RC = 3",
        "qinstall: Can not copy A:\\VELONIX.QAR to A:\\VELONIX.QAR\\VELONIX.QAR.  RC = 3",
        "qinstall: Can not change to directory A:\\VELONIX.QAR.  RC = 3"},
       false},
      {"target removed while a question waits",
       none,
       "C:\\COMM",
       "Install Velonix (Y/N)",
       removeTarget,
       "",
       ExitStatus::kStepFailed,
       {"Can not change to directory C:\\COMM.  RC = 3"},
       {"qinstall: Can not copy A:\\DRIVERS.QAR to C:\\COMM\\DRIVERS.QAR.  RC = 3",
        "qinstall: Can not copy A:\\VELONIX.QAR to C:\\COMM\\VELONIX.QAR.  RC = 3",
        "qinstall: Can not change to directory C:\\COMM.  RC = 3"},
       false},
      {"target removed with the copies",
       none,
       "C:\\COMM",
       "Expanding",
       removeTarget,
       "",
       ExitStatus::kStepFailed,
       {"Can not change to directory C:\\COMM.  RC = 3"},
       {"qinstall: Can not change to directory C:\\COMM.  RC = 3"},
       false},
      {"read-only distribution",
       [](const Sandbox& sandbox) {
         for (const char* name : {"A/DRIVERS.QAR", "A/VELONIX.QAR"}) {
           chmod(sandbox.Host(name).c_str(), 0444);
         }
       },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kOk,
       {},
       {},
       true},
      {"an archive of the set read-only in the target",
       [](const Sandbox& sandbox) {
         test::MakeHostDirectory(sandbox.Host("C/COMM"));
         WriteHostFile(sandbox.Host("C/COMM/TAVIMO.QAR"), OneMemberArchive("TAVIMO.EXE", "t"));
         chmod(sandbox.Host("C/COMM/TAVIMO.QAR").c_str(), 0444);
       },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Can not open archive TAVIMO.QAR.  RC = 5"},
       {"qinstall: Can not open archive TAVIMO.QAR.  RC = 5"},
       true},
      {"a directory named like an archive",
       [](const Sandbox& sandbox) { test::MakeHostDirectory(sandbox.Host("C/COMM/DRIVERS.QAR")); },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Can not open archive DRIVERS.QAR.  RC = 5"},
       {"qinstall: Can not copy A:\\DRIVERS.QAR to C:\\COMM\\DRIVERS.QAR.  RC = 5",
        "qinstall: Can not open archive DRIVERS.QAR.  RC = 5"},
       true},
      {"CONFIG.SYS missing",
       [](const Sandbox& sandbox) { std::remove(sandbox.Host("C/CONFIG.SYS").c_str()); },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Can not update your CONFIG.SYS"},
       {notUpdated + "C:\\CONFIG.SYS cannot be read (RC = 2)"},
       true},
      {"CONFIG.SYS a directory",
       [](const Sandbox& sandbox) {
         std::remove(sandbox.Host("C/CONFIG.SYS").c_str());
         test::MakeHostDirectory(sandbox.Host("C/CONFIG.SYS"));
       },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Can not update your CONFIG.SYS"},
       {notUpdated + "C:\\CONFIG.SYS cannot be read (RC = 5)"},
       true},
      {"damaged archive and CONFIG.SYS missing: 6 over 5",
       [](const Sandbox& sandbox) {
         WriteHostFile(sandbox.Host("A/VELONIX.QAR"),
                       test::ArchiveBuilder().Member("BROKEN.DAT").Block(100, 0, "cut").Bytes());
         std::remove(sandbox.Host("C/CONFIG.SYS").c_str());
       },
       "C:\\COMM",
       nullptr,
       none,
       "",
       ExitStatus::kStepFailed,
       {"Archive VELONIX.QAR is damaged", "Can not update your CONFIG.SYS"},
       {"qinstall: Archive VELONIX.QAR is damaged: BROKEN.DAT: damaged at offset 43: the archive "
        "ends inside a block",
        notUpdated + "C:\\CONFIG.SYS cannot be read (RC = 2)"},
       false},
      {"profile directory OS2 is a file",
       [](const Sandbox& sandbox) { WriteHostFile(sandbox.Host("C/OS2"), "a file"); },
       "C:\\COMM",
       nullptr,
       none,
       "C/OS2/PROGRAMS.INI",
       ExitStatus::kStepFailed,
       {},
       {notRegistered + "{}/C/OS2/PROGRAMS.INI could not be read or written"},
       true},
      {"profile PROGRAMS.INI is a directory",
       [](const Sandbox& sandbox) { test::MakeHostDirectory(sandbox.Host("C/OS2/PROGRAMS.INI")); },
       "C:\\COMM",
       nullptr,
       none,
       "C/OS2/PROGRAMS.INI",
       ExitStatus::kStepFailed,
       {},
       {notRegistered + "{}/C/OS2/PROGRAMS.INI could not be read or written"},
       true},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));
    WriteHostFile(sandbox.Host("A/VELONIX.QAR"), OneMemberArchive("VELONIX.EXE", "program"));
    c.prepare(sandbox);
    const test::Tree before = test::RecordTree(sandbox.Host());
    const bool create = !HostExists(sandbox.Host("C/COMM")) && c.target == "C:\\COMM";
    // Esc for each box: those of the unpacking come before the CONFIG.SYS question.
    std::string keys = "A:\\\r" + c.target + "\r" + (create ? "Y\r" : "") + "Y\r";
    for (const std::string& box : c.boxes) {
      if (box != "Can not update your CONFIG.SYS") keys += test::kEsc;
    }
    keys += "Y\r";
    for (const std::string& box : c.boxes) {
      if (box == "Can not update your CONFIG.SYS") keys += test::kEsc;
    }

    const InProcessRun run = RunWithTrigger(
        sandbox, {}, keys, c.trigger ? c.trigger : "never shown", [&] { c.change(sandbox); },
        sandbox.Host("A"), c.profile.empty() ? "" : sandbox.Host(c.profile));

    EXPECT_EQ(run.fired, c.trigger != nullptr);
    EXPECT_EQ(run.end.status, c.status);
    std::vector<std::string> reasons;
    for (const std::string& reason : c.reasons) reasons.push_back(WithSandbox(reason, sandbox));
    EXPECT_EQ(run.end.reasons, reasons);
    // Each box shown (and waited for), the end reached all the same.
    std::size_t at = 0;
    for (const std::string& box : c.boxes) {
      at = run.snapshots.find(box + " ", at);
      EXPECT_NE(at, std::string::npos) << box << "\n" << run.snapshots;
    }
    EXPECT_EQ(Shows(run.snapshots, "Press Esc to return."), !c.boxes.empty());
    EXPECT_TRUE(Shows(run.snapshots, "reboot if you want to start Tavimo/Pixamo now."));
    // The distribution is untouched; members land in the target or nowhere.
    EXPECT_EQ(test::ChangesOutside(before, test::RecordTree(sandbox.Host()),
                                   {"C/COMM", "C/CONFIG.SYS", "C/CONFIG.OLD", "PROGRAMS.INI"}),
              std::vector<std::string>{});
    EXPECT_EQ(HostExists(sandbox.Host("C/COMM/VELONIX.EXE")), c.installed);
  }
}

// The real program: the reasons on standard error, one line each, and the
// status 6.
TEST(FailedSteps, ReasonsGoToStandardErrorAfterTheScreen) {
  Sandbox sandbox;
  WriteHostFile(sandbox.Host("A/VELONIX.QAR"), OneMemberArchive("VELONIX.EXE", "program"));
  std::remove(sandbox.Host("C/CONFIG.SYS").c_str());
  test::MakeHostDirectory(sandbox.Profile());

  const ChildEnd end = sandbox.Qinstall({}, "A:\\\rC:\\COMM\rY\rY\rY\r\x1B", sandbox.Host("A"));

  EXPECT_EQ(end.status, 6);
  EXPECT_EQ(end.errors,
            "qinstall: Can not update your CONFIG.SYS: C:\\CONFIG.SYS cannot be read (RC = 2)\n"
            "qinstall: Can not register the program group \"Tavimo Remote\": the profile " +
                sandbox.Profile() + " could not be read or written\n");
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/VELONIX.EXE")), "program");
}

TEST(VanishingFiles, MemberThatIsTheArchiveItselfIsRefused) {
  struct Case {
    const char* name;
    const char* member;
    std::function<void(const std::string& archive, const std::string& other)> link;
  };
  const Case cases[] = {
      {"same name, other case", "package.qar", [](const std::string&, const std::string&) {}},
      {"hard link", "OTHER.QAR",
       [](const std::string& archive, const std::string& other) {
         ASSERT_EQ(link(archive.c_str(), other.c_str()), 0);
       }},
      {"symbolic link", "OTHER.QAR",
       [](const std::string& archive, const std::string& other) {
         ASSERT_EQ(symlink(archive.c_str(), other.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string archive = sandbox.Host("C/PACKAGE.QAR");
    const std::string bytes = test::ArchiveBuilder()
                                  .StoredMember("FIRST.TXT", "first\r\n")
                                  .StoredMember(c.member, "would empty the archive")
                                  .StoredMember("LAST.TXT", "last\r\n")
                                  .Bytes();
    WriteHostFile(archive, bytes);
    c.link(archive, sandbox.Host("C/OTHER.QAR"));

    const ChildEnd end =
        sandbox.Qinstall({"-E", "PACKAGE.QAR"}, std::string(1, test::kEsc), sandbox.Host("C"));

    EXPECT_EQ(end.status, 1) << end.errors;
    EXPECT_TRUE(Shows(end.output, "Can not create file " + std::string(c.member) + ".  RC = 5"))
        << end.output;
    EXPECT_EQ(ReadHostFile(archive), bytes);
  }
}

// --- A target that may not be written ----------------------------------------

TEST(ReadOnlyTarget, ArchivesOnAReadOnlyMountAreLeftAlone) {
  Sandbox sandbox;
  test::MakeHostDirectory(sandbox.Host("C/COMM"));
  std::unique_ptr<test::ScopedMount> mount;
  const std::string why = Mounted(sandbox.Host("C/COMM"), 256 * 1024, mount);
  if (!mount) GTEST_SKIP() << why;
  const std::string archive = OneMemberArchive("COMDRV.SYS", "driver\r\n");
  WriteHostFile(sandbox.Host("C/COMM/DRIVERS.QAR"), archive);
  if (!mount->MakeReadOnly()) GTEST_SKIP() << "cannot remount read-only here";

  const ChildEnd extractOnly = sandbox.Qinstall({"-E", "DRIVERS.QAR"}, "", sandbox.Host("C/COMM"));
  EXPECT_EQ(extractOnly.status, 2) << "no archive that could be opened";

  // The installer run: the copy fails, the archive there cannot be opened;
  // both are said, and the run goes on to its end.
  WriteHostFile(sandbox.Host("A/VELONIX.QAR"), OneMemberArchive("VELONIX.EXE", "program"));
  const ChildEnd install = sandbox.Qinstall({}, "A:\\\rC:\\COMM\rY\r\x1BY\r", sandbox.Host());
  EXPECT_EQ(install.status, 6) << install.errors;
  EXPECT_EQ(install.errors,
            "qinstall: Can not copy A:\\VELONIX.QAR to C:\\COMM\\VELONIX.QAR.  RC = 5\n"
            "qinstall: Can not open archive DRIVERS.QAR.  RC = 5\n");
  EXPECT_TRUE(Shows(install.output, "Can not open archive DRIVERS.QAR.  RC = 5"));
  EXPECT_TRUE(Shows(install.output, "reboot if you want to start Tavimo/Pixamo now."));
  EXPECT_EQ(ReadHostFile(sandbox.Host("C/COMM/DRIVERS.QAR")), archive);
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.Host("C/COMM")), {}), 1);
}

TEST(ReadOnlyTarget, DirectoryWithoutWritePermission) {
  struct Case {
    const char* name;
    bool unprivileged;
    int status;
    const char* message;
  };
  const Case cases[] = {
      // Root writes whatever the permission bits say; the file layer leaves
      // directory permissions to the host.
      {"root", false, 0, "Expanding COMDRV.SYS"},
      // Last, since it may skip the rest of the test.
      {"another user meets the permission bits", true, 1,
       "Can not create file COMDRV.SYS.  RC = 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<uid_t> user = test::UnprivilegedUser();
    if (c.unprivileged && !user) GTEST_SKIP() << "no unprivileged user to run as";
    if (!c.unprivileged && geteuid() != 0) continue;  // the tests run as that user already
    Sandbox sandbox;
    std::string why;
    if (c.unprivileged && !sandbox.ShareWith(*user, why)) GTEST_SKIP() << why;
    const std::string directory = sandbox.Host("C/COMM");
    test::MakeHostDirectory(directory);
    const std::string archive = OneMemberArchive("COMDRV.SYS", "driver\r\n");
    WriteHostFile(directory + "/DRIVERS.QAR", archive);
    chmod((directory + "/DRIVERS.QAR").c_str(), 0666);
    chmod(directory.c_str(), 0555);

    const ChildEnd end =
        sandbox.Qinstall({"-E", "DRIVERS.QAR"}, std::string(1, test::kEsc), directory, {},
                         c.unprivileged ? user : std::optional<uid_t>());
    EXPECT_EQ(end.status, c.status) << end.errors;
    EXPECT_TRUE(Shows(end.output, c.message)) << end.output;
    if (c.status != 0) {
      EXPECT_EQ(ReadHostFile(directory + "/DRIVERS.QAR"), archive);
    }
  }
}

// --- A member file in use ---------------------------------------------------

TEST(FileInUse, MemberHeldByAnotherProcessAsksForAReboot) {
  Sandbox sandbox;
  const std::string directory = sandbox.Host("C/COMM");
  test::MakeHostDirectory(directory);
  const std::string archive = test::ArchiveBuilder()
                                  .StoredMember("README.TXT", "read me\r\n")
                                  .StoredMember("VELONIX.EXE", "new program")
                                  .Bytes();
  WriteHostFile(directory + "/VELONIX.QAR", archive);
  WriteHostFile(directory + "/VELONIX.EXE", "the running program");
  const int held = open((directory + "/VELONIX.EXE").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  const ChildEnd end =
      sandbox.Qinstall({"-E", "VELONIX.QAR"}, std::string(1, test::kEsc), directory);
  close(held);

  EXPECT_EQ(end.status, 1) << end.errors;
  EXPECT_TRUE(Shows(end.output, "Can not create file VELONIX.EXE.  You must reboot to install!"))
      << end.output;
  // The box is gone once Esc closed it; its text stays on standard error.
  EXPECT_EQ(end.errors,
            "qinstall: Can not create file VELONIX.EXE.  You must reboot to install!\n");
  EXPECT_EQ(ReadHostFile(directory + "/VELONIX.EXE"), "the running program");
  EXPECT_EQ(ReadHostFile(directory + "/VELONIX.QAR"), archive);
  EXPECT_EQ(ReadHostFile(directory + "/README.TXT"), "read me\r\n");
}

// --- Closed standard descriptors --------------------------------------------

// A program started with standard descriptors closed must not let the first
// file it opens take one of them: its screen or messages would go into it.
TEST(ClosedDescriptors, NothingIsWrittenIntoTheArchiveOrTheMembers) {
  const std::string member = "member bytes\r\n";
  const std::string archive = OneMemberArchive("MEMBER.TXT", member);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // the program first
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"qinstall -E T.QAR >&-", {"qinstall", "-E", "T.QAR"}, {1}},
      {"qinstall -E T.QAR <&- >&- 2>&-", {"qinstall", "-E", "T.QAR"}, {0, 1, 2}},
      {"qar extract T.QAR <&- >&-", {"qar", "extract", "T.QAR"}, {0, 1}},
      {"qar pack P.QAR SOURCE.TXT=MEMBER.TXT >&-",
       {"qar", "pack", "P.QAR", "SOURCE.TXT=MEMBER.TXT"},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string directory = sandbox.Host("C/WORK");
    test::MakeHostDirectory(directory);
    WriteHostFile(directory + "/T.QAR", archive);
    WriteHostFile(directory + "/SOURCE.TXT", member);
    test::ChildRun run;
    run.arguments = c.arguments;
    run.arguments[0] = test::BuiltProgram(c.arguments[0]);
    run.directory = directory;
    run.environment = sandbox.Environment();
    run.closed = c.closed;

    const ChildEnd end = test::RunChild(run);

    EXPECT_EQ(end.status, 0) << end.errors;
    if (c.arguments[1] == "pack") {
      // The archive as qar packs it with every descriptor open.
      test::ChildRun again = run;
      again.arguments[2] = "OPEN.QAR";
      again.closed.clear();
      ASSERT_EQ(test::RunChild(again).status, 0);
      EXPECT_EQ(ReadHostFile(directory + "/P.QAR"), ReadHostFile(directory + "/OPEN.QAR"));
    } else {
      EXPECT_EQ(ReadHostFile(directory + "/MEMBER.TXT"), member);
    }
  }
}

// --- Few descriptors -----------------------------------------------------------

// Under a low limit of open files the files made ahead run out of
// descriptors: the making stops, and every member is still unpacked, the
// program making the rest itself with the descriptors the files named before
// held. A large member in the middle is written as it is read, after the
// files before it took their names. Members whose names are taken in
// another case replace those files, as with descriptors to spare.
TEST(FewDescriptors, EveryMemberIsUnpackedUnderALowLimitOfOpenFiles) {
  if (test::UnderAddressSanitizer()) {
    // UndefinedBehaviorSanitizer probes memory through a pipe before it
    // reads a type: without a descriptor for it, every object looks broken.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  test::ArchiveBuilder builder;
  std::vector<std::pair<std::string, std::string>> members;
  for (int n = 0; n < 120; ++n) {
    const std::string bytes = Noise(n == 60 ? 100000 : 200 + 37 * n, n);
    members.emplace_back("M" + std::to_string(100 + n) + ".DAT", bytes);
    builder.Member(members.back().first).StoredBlocks(bytes, 50000).End();
  }
  const std::string archive = builder.Bytes();
  for (const std::string program : {"qinstall", "qar"}) {
    // Where the making runs out depends on how far ahead it got: a range.
    for (std::size_t limit = 10; limit <= 40; limit += 3) {
      SCOPED_TRACE(program + " with " + std::to_string(limit) + " descriptors");
      Sandbox sandbox;
      const std::string directory = sandbox.Host("C/WORK");
      test::MakeHostDirectory(directory);
      // Members whose files are there already, named in another case.
      const std::map<std::string, std::string> inAnotherCase = {{"M101.DAT", "m101.dat"},
                                                                {"M150.DAT", "m150.dat"}};
      for (const auto& [member, file] : inAnotherCase) {
        WriteHostFile(directory + "/" + file, "old");
      }
      test::ChildRun run;
      if (program == "qinstall") {
        WriteHostFile(directory + "/T.QAR", archive);
        run.arguments = {test::BuiltProgram("qinstall"), "-E", "T.QAR"};
      } else {
        WriteHostFile(sandbox.Host("C/T.QAR"), archive);
        run.arguments = {test::BuiltProgram("qar"), "extract", "-q", "--overwrite",
                         sandbox.Host("C/T.QAR")};
      }
      run.directory = directory;
      run.environment = sandbox.Environment();
      run.openFilesLimit = limit;

      const ChildEnd end = test::RunChild(run);

      EXPECT_EQ(end.status, 0) << end.errors;
      std::vector<std::string> wrong;
      for (const auto& [name, bytes] : members) {
        const auto taken = inAnotherCase.find(name);
        const bool twin = taken != inAnotherCase.end();
        const std::string path = directory + "/" + (twin ? taken->second : name);
        if (!HostExists(path) || ReadHostFile(path) != bytes ||
            (twin && HostExists(directory + "/" + name))) {
          wrong.push_back(name);
        }
      }
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " missing or wrong, the first "
                                 << (wrong.empty() ? "" : wrong.front());
    }
  }
}

// --- Signals in the middle of a large write -----------------------------------

// Whether `pid` holds a file open in `directory` that has no name there yet
// (an unnamed new file, or one under a temporary name).
bool WritesANewFileIn(pid_t pid, const std::string& directory) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error) continue;
    if (target.starts_with(directory + "/#") || target.starts_with(directory + "/.qi-"))
      return true;
  }
  return false;
}

// Waits, within a generous bound, until `ready` holds; false if the child
// ended or the bound passed first.
bool WaitUntil(pid_t pid, const std::function<bool()>& ready) {
  for (int tries = 0; tries < 200000; ++tries) {
    if (ready()) return true;
    if (kill(pid, 0) != 0) return false;
    usleep(100);
  }
  return false;
}

std::vector<std::string> Listing(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The same after `killed` ended by `signalNumber`. Without unnamed files a
// new file has its temporary name from the start, and only SIGKILL (which no
// handler catches) leaves it behind, as docs/platforms.md says: left out here.
std::vector<std::string> ListingAfter(const std::string& directory, int signalNumber,
                                      pid_t killed) {
  std::vector<std::string> names = Listing(directory);
  if (!host::kLinuxCalls && signalNumber == SIGKILL) {
    const std::string prefix = ".qi-" + std::to_string(killed) + "-";
    std::erase_if(names, [&](const std::string& name) { return name.starts_with(prefix); });
  }
  return names;
}

TEST(Signals, KilledInTheMiddleOfALargeMemberLeavesTheOldFileAndNoTemporary) {
  const std::string archive = ArchiveWithBigMember(32 << 20);
  for (const int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGKILL");
    Sandbox sandbox;
    const std::string directory = sandbox.Host("C/WORK");
    test::MakeHostDirectory(directory);
    WriteHostFile(directory + "/PACKAGE.QAR", archive);
    WriteHostFile(directory + "/BIG.DAT", "the old content");
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qinstall"), "-E", "PACKAGE.QAR"};
    run.directory = directory;
    run.environment = sandbox.Environment();
    test::StartedChild child(run);
    const pid_t pid = child.Pid();

    // SMALL.TXT is in place and BIG.DAT's new file is being written.
    const bool midway = WaitUntil(child.Pid(), [&] {
      return HostExists(directory + "/SMALL.TXT") && WritesANewFileIn(child.Pid(), directory);
    });
    kill(child.Pid(), signalNumber);
    const ChildEnd end = child.Finish();

    ASSERT_TRUE(midway) << "the run ended before BIG.DAT was written: " << end.errors;
    EXPECT_EQ(end.status, 128 + signalNumber) << end.errors;
    EXPECT_EQ(ReadHostFile(directory + "/BIG.DAT"), "the old content");
    EXPECT_EQ(ReadHostFile(directory + "/PACKAGE.QAR"), archive);
    EXPECT_EQ(ListingAfter(directory, signalNumber, pid),
              (std::vector<std::string>{"BIG.DAT", "PACKAGE.QAR", "SMALL.TXT"}));
  }
}

// A signal in the middle of `qar add`, while the new archive is written: the
// old archive stays whole under its name, and nothing else is left.
TEST(Signals, KilledInTheMiddleOfAnArchiveEditLeavesTheOldArchive) {
  const std::string old = OneMemberArchive("OLD.TXT", "the old archive\r\n");
  for (const int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGKILL");
    Sandbox sandbox;
    const std::string directory = sandbox.Host("C/WORK");
    test::MakeHostDirectory(directory);
    WriteHostFile(directory + "/PACKAGE.QAR", old);
    WriteHostFile(directory + "/BIG.DAT", Noise(16 << 20, 5));
    test::ChildRun run;
    run.arguments = {
        test::BuiltProgram("qar"), "add", "-q", "--best", "-j", "1", "PACKAGE.QAR", "BIG.DAT"};
    run.directory = directory;
    test::StartedChild child(run);
    const pid_t pid = child.Pid();
    const bool midway = WaitUntil(pid, [&] { return WritesANewFileIn(pid, directory); });
    kill(pid, signalNumber);
    const ChildEnd end = child.Finish();

    ASSERT_TRUE(midway) << "the add ended before its archive was begun: " << end.errors;
    EXPECT_EQ(end.status, 128 + signalNumber) << end.errors;
    EXPECT_EQ(ReadHostFile(directory + "/PACKAGE.QAR"), old);
    EXPECT_EQ(ListingAfter(directory, signalNumber, pid),
              (std::vector<std::string>{"BIG.DAT", "PACKAGE.QAR"}));
  }
}

// Killed between the two steps that name a file over an existing one (the
// temporary name, then the rename; strace kills the program as it enters
// the rename): the old file stays, the whole new file is left under its
// temporary name, and the next replace in that directory removes it.
TEST(Signals, KilledBetweenTheTwoNamingStepsLeavesATemporaryThatTheNextRunRemoves) {
  test::ChildRun probe;
  probe.arguments = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "/bin/true"};
  if (test::RunChild(probe).status != 0) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // run in C/WORK
    const char* file;                    // replaced there
  } const cases[] = {
      {"qar pack", {test::BuiltProgram("qar"), "pack", "-q", "OUT.QAR", "NEW.TXT"}, "OUT.QAR"},
      {"qinstall -E", {test::BuiltProgram("qinstall"), "-E", "PACKAGE.QAR"}, "SMALL.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const std::string directory = sandbox.Host("C/WORK");
    test::MakeHostDirectory(directory);
    WriteHostFile(directory + "/NEW.TXT", "packed\r\n");
    WriteHostFile(directory + "/OUT.QAR", "the old archive");
    WriteHostFile(directory + "/SMALL.TXT", "the old file");
    WriteHostFile(directory + "/PACKAGE.QAR", OneMemberArchive("SMALL.TXT", "small member\r\n"));
    const std::vector<std::string> before = Listing(directory);
    test::ChildRun run;
    run.arguments = {"/usr/bin/strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "inject=rename,renameat,renameat2:signal=KILL"};
    run.arguments.insert(run.arguments.end(), c.arguments.begin(), c.arguments.end());
    run.directory = directory;
    run.environment = sandbox.Environment();
    const ChildEnd killed = test::RunChild(run);

    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.errors;
    EXPECT_EQ(ReadHostFile(directory + "/" + c.file),
              std::string(c.file) == "OUT.QAR" ? "the old archive" : "the old file");
    std::vector<std::string> left = Listing(directory);
    ASSERT_EQ(left.size(), before.size() + 1) << "no temporary name was left";
    EXPECT_TRUE(left.front().starts_with(".qi-")) << left.front();
    const std::string whole = ReadHostFile(directory + "/" + left.front());

    run.arguments = c.arguments;
    const ChildEnd next = test::RunChild(run);
    EXPECT_EQ(next.status, 0) << next.errors;
    left = Listing(directory);
    EXPECT_FALSE(left.front().starts_with(".qi-")) << left.front();
    EXPECT_EQ(ReadHostFile(directory + "/" + c.file), whole) << "the temporary was not whole";
  }
}

// The named answers of an install that updates CONFIG.SYS in place.
std::vector<std::string> InstallInPlace(const std::string& target) {
  return {"--source", "A:\\",      "--target", target,         "--create-target",
          "yes",      "--velonix", "yes",      "--config-sys", "in-place"};
}

// CONFIG.SYS as it was, with `lines` more lines of remarks.
std::string LargeConfigSys(std::size_t lines) {
  std::string text(test::kConfigSys);
  for (std::size_t n = 0; n < lines; ++n) {
    text += "REM line " + std::to_string(n) + " of a long CONFIG.SYS\r\n";
  }
  return text;
}

TEST(Signals, KilledInTheMiddleOfALargeConfigSysUpdateLeavesOneWholeFile) {
  const std::string old = LargeConfigSys(1000000);
  for (const int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGKILL");
    Sandbox sandbox;
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));
    WriteHostFile(sandbox.Host("C/CONFIG.SYS"), old);
    WriteHostFile(sandbox.Host("C/CONFIG.OLD"), "an earlier backup\r\n");
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qinstall")};
    for (const std::string& word : InstallInPlace("C:\\COMM")) run.arguments.push_back(word);
    run.directory = sandbox.Host();
    run.environment = sandbox.Environment();
    test::StartedChild child(run);
    const pid_t pid = child.Pid();

    const bool midway =
        WaitUntil(child.Pid(), [&] { return WritesANewFileIn(child.Pid(), sandbox.Host("C")); });
    kill(child.Pid(), signalNumber);
    const ChildEnd end = child.Finish();

    ASSERT_TRUE(midway) << "the run ended before CONFIG.SYS was written: " << end.errors;
    EXPECT_EQ(end.status, 128 + signalNumber) << end.errors;
    const std::string now = ReadHostFile(sandbox.Host("C/CONFIG.SYS"));
    const std::string backup = ReadHostFile(sandbox.Host("C/CONFIG.OLD"));
    if (now == old) {
      EXPECT_EQ(backup, "an earlier backup\r\n");
    } else {
      // The whole new text: the old one and its backup in place.
      EXPECT_EQ(backup, old);
      EXPECT_NE(now.find("C:\\COMM"), std::string::npos);
      EXPECT_TRUE(now.ends_with("of a long CONFIG.SYS\r\n"));
    }
    EXPECT_EQ(ListingAfter(sandbox.Host("C"), signalNumber, pid),
              (std::vector<std::string>{"COMM", "CONFIG.OLD", "CONFIG.SYS"}));
  }
}

// --- Two installers at once --------------------------------------------------

// Two installs started together on one CONFIG.SYS end with one run's update
// applied to the other's, never with a mixture or a lost update.
TEST(TwoInstallers, OneConfigSysUpdateIsAppliedToTheOther) {
  const std::string config = LargeConfigSys(200000);
  const auto prepare = [&](Sandbox& sandbox) {
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));
    WriteHostFile(sandbox.Host("C/CONFIG.SYS"), config);
  };
  const auto install = [](const Sandbox& sandbox, const char* target) {
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qinstall")};
    for (const std::string& word : InstallInPlace(target)) run.arguments.push_back(word);
    run.directory = sandbox.Host();
    run.environment = sandbox.Environment();
    return run;
  };
  // Each order, one run after the other.
  std::vector<std::string> outcomes;
  std::vector<std::string> profiles;
  for (const auto& order : {std::pair("C:\\ONE", "C:\\TWO"), std::pair("C:\\TWO", "C:\\ONE")}) {
    Sandbox sandbox;
    prepare(sandbox);
    ASSERT_EQ(test::RunChild(install(sandbox, order.first)).status, 0);
    ASSERT_EQ(test::RunChild(install(sandbox, order.second)).status, 0);
    outcomes.push_back(ReadHostFile(sandbox.Host("C/CONFIG.SYS")));
    profiles.push_back(ReadHostFile(sandbox.Profile()));
  }
  ASSERT_NE(outcomes[0], config);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Sandbox sandbox;
    prepare(sandbox);
    test::StartedChild one(install(sandbox, "C:\\ONE"));
    test::StartedChild two(install(sandbox, "C:\\TWO"));
    const ChildEnd endOne = one.Finish();
    const ChildEnd endTwo = two.Finish();

    EXPECT_EQ(endOne.status, 0) << endOne.errors;
    EXPECT_EQ(endTwo.status, 0) << endTwo.errors;
    const std::string now = ReadHostFile(sandbox.Host("C/CONFIG.SYS"));
    EXPECT_TRUE(now == outcomes[0] || now == outcomes[1]) << "a mixture of the two runs";
    // The profile too, under a lock of its own (so in either order).
    const std::string profile = ReadHostFile(sandbox.Profile());
    EXPECT_TRUE(profile == profiles[0] || profile == profiles[1]) << profile;
    EXPECT_EQ(Listing(sandbox.Host("C")),
              (std::vector<std::string>{"CONFIG.OLD", "CONFIG.SYS", "ONE", "TWO"}));
  }
}

// --- Memory refused -----------------------------------------------------------

// Memory refused anywhere ends the program with the system's message on
// standard error (and on the screen, where one is up), status 1, and no file
// half written or left behind; never an abort.
TEST(MemoryRefused, EndsWithTheMessageAndLeavesNoFileBehind) {
  if (test::UnderAddressSanitizer()) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address space limit";
  }
  {
    SCOPED_TRACE("qinstall: a CONFIG.SYS line of 64 MiB");
    Sandbox sandbox;
    WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), OneMemberArchive("COMDRV.SYS", "driver\r\n"));
    const std::string config =
        std::string(test::kConfigSys) + "REM " + std::string(64 << 20, 'x') + "\r\n";
    WriteHostFile(sandbox.Host("C/CONFIG.SYS"), config);
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qinstall")};
    for (const std::string& word : InstallInPlace("C:\\COMM")) run.arguments.push_back(word);
    run.directory = sandbox.Host();
    run.environment = sandbox.Environment();
    run.memoryLimit = std::size_t{128} << 20;

    const ChildEnd end = test::RunChild(run);

    EXPECT_EQ(end.status, 1) << end.errors;
    EXPECT_EQ(end.errors, "FarAllocate: Out Of Memory\n");
    EXPECT_TRUE(Shows(end.output, "FarAllocate: Out Of Memory"));
    EXPECT_EQ(ReadHostFile(sandbox.Host("C/CONFIG.SYS")), config);
    EXPECT_EQ(Listing(sandbox.Host("C")), (std::vector<std::string>{"COMM", "CONFIG.SYS"}));
  }
  {
    SCOPED_TRACE("qar list: a million members");
    Sandbox sandbox;
    const std::string one = OneMemberArchive("E.TXT", "");
    std::string many;
    many.reserve(one.size() * 1000000);
    for (int n = 0; n < 1000000; ++n) many += one;
    WriteHostFile(sandbox.Host("MANY.QAR"), many);
    test::ChildRun run;
    run.arguments = {test::BuiltProgram("qar"), "list", "MANY.QAR"};
    run.directory = sandbox.Host();
    run.memoryLimit = std::size_t{128} << 20;

    const ChildEnd end = test::RunChild(run);

    EXPECT_EQ(end.status, 1) << end.errors;
    EXPECT_EQ(end.errors, "qar: FarAllocate: Out Of Memory\n");
  }
}

}  // namespace
}  // namespace qinstall
