// The real qinstall program as a child process: what the host gives it
// (no drive variables, a reader of the snapshots that goes away) and what it
// answers on its command line.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/archive_builder.h"
#include "tests/support/child_process.h"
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
using test::RunChild;
using test::TempDir;

// A distribution folder: DRIVERS.QAR and VELONIX.QAR with one member each.
void MakeDistribution(const std::string& folder) {
  MakeHostDirectory(folder);
  ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").WriteTo(folder + "/DRIVERS.QAR");
  ArchiveBuilder().StoredMember("VELONIX.EXE", "program").WriteTo(folder + "/VELONIX.QAR");
}

// qinstall started in the distribution folder <tmp>/dist.
ChildRun InDistribution(const TempDir& tmp) {
  MakeDistribution(tmp / "dist");
  ChildRun run;
  run.arguments = {BuiltProgram("qinstall")};
  run.directory = tmp / "dist";
  return run;
}

TEST(EntryPoint, FirstRunWithoutDrivesInstallsFromTheWorkingDirectory) {
  TempDir tmp;
  ChildRun run = InDistribution(tmp);
  run.environment = {{"XDG_DATA_HOME", tmp / "data"}, {"HOME", tmp / "home"}};
  run.input = "A:\\\rC:\\COMM\rY\rN\r";  // created; Velonix declined: nothing to unpack
  const ChildEnd end = RunChild(run);

  EXPECT_EQ(end.status, 0) << end.errors;
  const std::string c = tmp / "data/qinstall/C";
  EXPECT_TRUE(HostExists(c + "/COMM"));
  EXPECT_TRUE(HostExists(c + "/OS2/PROGRAMS.INI"));  // the boot drive is C
  // Said before the screen and again after it.
  const std::string line =
      "qinstall: no QINSTALL_DRIVE_* variable is set: A: is the working "
      "directory " +
      (tmp / "dist") + ", C: is " + c + "\n";
  EXPECT_EQ(end.errors, line + line);

  // HOME decides when XDG_DATA_HOME is not set; a whole install there.
  const std::string home = tmp / "home/.local/share/qinstall/C";
  MakeHostDirectory(home);
  test::WriteHostFile(home + "/CONFIG.SYS", "LIBPATH=.;C:\\OS2\\DLL;\r\n");
  run.environment = {{"HOME", tmp / "home"}};
  run.input = "A:\\\rC:\\COMM\rY\rY\rY\r";
  const ChildEnd second = RunChild(run);
  EXPECT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(ReadHostFile(home + "/COMM/COMDRV.SYS"), "driver");
  EXPECT_EQ(ReadHostFile(home + "/COMM/VELONIX.EXE"), "program");
  EXPECT_NE(ReadHostFile(home + "/CONFIG.SYS").find("LIBPATH=.;C:\\OS2\\DLL;C:\\COMM;"),
            std::string::npos);
}

TEST(EntryPoint, AnyDriveVariableSwitchesTheDefaultsOff) {
  TempDir tmp;
  ChildRun run = InDistribution(tmp);
  run.environment = {{"XDG_DATA_HOME", tmp / "data"}, {"QINSTALL_DRIVE_D", tmp / "dist"}};
  run.input = "A:\\\r";
  const ChildEnd end = RunChild(run);
  EXPECT_EQ(end.status, 3);
  EXPECT_FALSE(HostExists(tmp / "data/qinstall"));
  EXPECT_NE(end.output.find("No programs to install in that path!"), std::string::npos);
  // The faithful error box, and at the end the variable that would map A:.
  EXPECT_NE(end.errors.find("qinstall: drive A: is not mapped; set QINSTALL_DRIVE_A"),
            std::string::npos)
      << end.errors;
}

TEST(EntryPoint, CommandLineRefusalsAndVersion) {
  const struct {
    std::vector<std::string> words;
    int status;
    std::string output;  // the start of standard output
    std::string errors;  // the start of standard error
  } cases[] = {
      {{"--bogus"}, 64, "", "qinstall: unknown option --bogus\nusage: qinstall"},
      {{"-E", "X.QAR", "-q"}, 64, "", "qinstall: unknown option -q\nusage: qinstall"},
      {{"--version"}, 0, "qinstall " QI_VERSION "\n", ""},
      {{"--help"}, 0, "usage: qinstall", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    ChildRun run;
    run.arguments = {BuiltProgram("qinstall")};
    run.arguments.insert(run.arguments.end(), c.words.begin(), c.words.end());
    run.directory = tmp.Path();
    const ChildEnd end = RunChild(run);
    EXPECT_EQ(end.status, c.status);
    EXPECT_TRUE(end.output.starts_with(c.output)) << end.output;
    EXPECT_TRUE(end.errors.starts_with(c.errors)) << end.errors;
  }
}

// The exit statuses of `qinstall --help` are the README's table and
// qinstall(1)'s EXIT STATUS, word for word: one truth, said three times.
TEST(EntryPoint, ExitStatusesAreDocumentedAlike) {
  const std::string readme = ReadHostFile(QI_SOURCE_DIR "/README.md");
  const std::string manual = ReadHostFile(QI_SOURCE_DIR "/installer/qinstall.1");
  ChildRun run;
  run.arguments = {BuiltProgram("qinstall"), "--help"};
  std::istringstream help(RunChild(run).output);
  // "  N    meaning", continued on lines indented further.
  std::vector<std::pair<std::string, std::string>> statuses;
  bool inside = false;
  for (std::string line; std::getline(help, line);) {
    if (line == "Exit status:") {
      inside = true;
    } else if (inside && line.size() > 7 && line.starts_with("  ") && std::isdigit(line[2])) {
      statuses.emplace_back(line.substr(2, line.find(' ', 2) - 2), line.substr(7));
    } else if (inside && line.starts_with("       ") && !statuses.empty()) {
      statuses.back().second += " " + line.substr(7);
    } else {
      inside = false;
    }
  }
  ASSERT_EQ(statuses.size(), 9u);
  for (const auto& [status, meaning] : statuses) {
    EXPECT_NE(readme.find("| " + status + " | " + meaning + " |"), std::string::npos)
        << status << " " << meaning;
    EXPECT_NE(manual.find(".B " + status + "\n" + meaning + "\n"), std::string::npos)
        << status << " " << meaning;
  }
}

// Standard output is a pipe whose reader is gone before the first snapshot:
// no SIGPIPE death; the run ends at its first wait, status 3, and says why.
TEST(EntryPoint, SnapshotsToAReaderThatWentAwayEndTheRunAtTheNextAnswer) {
  TempDir tmp;
  MakeDistribution(tmp / "dist");
  MakeHostDirectory(tmp / "c");
  int snapshots[2];
  ASSERT_EQ(pipe2(snapshots, O_CLOEXEC), 0);
  close(snapshots[0]);
  ChildRun run;
  run.arguments = {BuiltProgram("qinstall")};
  run.environment = {{"QINSTALL_DRIVE_A", tmp / "dist"}, {"QINSTALL_DRIVE_C", tmp / "c"}};
  run.input = "A:\\\rC:\\COMM\rY\rN\r";
  run.output = snapshots[1];
  const ChildEnd end = RunChild(run);
  close(snapshots[1]);

  EXPECT_EQ(end.status, 3) << test::Describe(end);
  EXPECT_NE(end.errors.find("snapshots could not be written"), std::string::npos) << end.errors;
  EXPECT_FALSE(HostExists(tmp / "c/COMM")) << "no answer was taken after the failed write";
}

}  // namespace
}  // namespace qinstall
