// The dry run is the run's own unpacking in plan mode: where a member file
// cannot be made, or an archive is damaged, it ends with the run's status
// and says on standard error what the run says, and it changes nothing at
// all, not even the default drive C:.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::ArchiveBuilder;
using test::ChildEnd;
using test::ChildRun;
using test::HostExists;
using test::ReadHostFile;
using test::RecordTree;
using test::TempDir;
using test::WriteHostFile;

ChildEnd Qinstall(const std::string& root, std::vector<std::string> words) {
  ChildRun run;
  run.arguments = {test::BuiltProgram("qinstall")};
  run.arguments.insert(run.arguments.end(), words.begin(), words.end());
  run.directory = root;
  run.environment = {{"QINSTALL_DRIVE_A", root + "/A"},
                     {"QINSTALL_DRIVE_C", root + "/C"},
                     {"QINSTALL_PROFILE", root + "/PROGRAMS.INI"},
                     {"TZ", "UTC"}};
  return test::RunChild(run);
}

// Holds an exclusive flock on a file while it lives: the file is in use.
class InUse {
 public:
  explicit InUse(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  ~InUse() {
    if (fd_ >= 0) close(fd_);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  int fd_;
};

// VELONIX.QAR (copied to C:\COMM by the run, read from A: by the plan)
// holds a member whose file cannot be made; the plan and the run end alike.
TEST(DryRun, EndsAsTheRunDoesWhereAMemberFileCannotBeMade) {
  const struct {
    const char* name;
    std::string member;                                    // the member that fails
    std::function<void(const std::string& comm)> prepare;  // given C:\COMM's host path
    int status;
    std::string reason;
  } cases[] = {
      {"a name with a separator", "SUB\\EVIL.TXT", [](const std::string&) {}, 1,
       "qinstall: Can not create file SUB\\EVIL.TXT.  RC = 123\n"},
      {"a read-only file at its name", "VELONIX.EXE",
       [](const std::string& comm) {
         WriteHostFile(comm + "/VELONIX.EXE", "old");
         std::filesystem::permissions(comm + "/VELONIX.EXE", std::filesystem::perms::owner_read);
       },
       1, "qinstall: Can not create file VELONIX.EXE.  RC = 5\n"},
      {"a directory at its name", "VELONIX.EXE",
       [](const std::string& comm) { test::MakeHostDirectory(comm + "/VELONIX.EXE"); }, 1,
       "qinstall: Can not create file VELONIX.EXE.  RC = 5\n"},
      {"a file in use at its name", "VELONIX.EXE",
       [](const std::string& comm) { WriteHostFile(comm + "/VELONIX.EXE", "running"); }, 1,
       "qinstall: Can not create file VELONIX.EXE.  You must reboot to install!\n"},
      {"the archive's own name", "VELONIX.QAR", [](const std::string&) {}, 1,
       "qinstall: Can not create file VELONIX.QAR.  RC = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    test::MakeHostDirectory(root / "A");
    test::MakeHostDirectory(root / "C/COMM");
    WriteHostFile(root / "C/CONFIG.SYS", "SET PATH=C:\\OS2;\r\n");
    ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").WriteTo(root / "A/DRIVERS.QAR");
    ArchiveBuilder()
        .StoredMember("README.TXT", "first")
        .StoredMember(c.member, "program")
        .WriteTo(root / "A/VELONIX.QAR");
    c.prepare(root / "C/COMM");
    const std::vector<std::string> answers = {"--source=A:\\", "--target=C:\\COMM", "--velonix=yes",
                                              "--config-sys=in-place"};
    std::vector<std::string> dry = answers;
    dry.push_back("--dry-run");

    const bool inUse = std::string(c.name) == "a file in use at its name";
    const test::Tree before = RecordTree(root.Path());
    ChildEnd plan, run;
    {
      std::optional<InUse> held;
      if (inUse) held.emplace(root / "C/COMM/VELONIX.EXE");
      plan = Qinstall(root.Path(), dry);
      EXPECT_EQ(RecordTree(root.Path()), before) << "the plan changed something";
      run = Qinstall(root.Path(), answers);
    }
    EXPECT_EQ(plan.status, c.status) << plan.output << plan.errors;
    EXPECT_EQ(plan.errors, c.reason);
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(run.errors, c.reason);
    EXPECT_NE(plan.output.find("the run would end here"), std::string::npos) << plan.output;
    // The run ended there: CONFIG.SYS untouched, the archive kept.
    EXPECT_EQ(ReadHostFile(root / "C/CONFIG.SYS"), "SET PATH=C:\\OS2;\r\n");
  }
}

// The plan looks at each member's name as the run does, but makes nothing
// there: no unnamed or temporary file, and no sweep of the temporary names
// a killed run left (the run sweeps them). No directory's time changes.
TEST(DryRun, MakesNoFileAndSweepsNoTemporaryName) {
  TempDir root;
  test::MakeHostDirectory(root / "A");
  test::MakeHostDirectory(root / "C/COMM");
  WriteHostFile(root / "C/CONFIG.SYS", "SET PATH=C:\\OS2;\r\n");
  ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").WriteTo(root / "A/DRIVERS.QAR");
  // Waiting in the target, as an archive of the install set may be.
  ArchiveBuilder()
      .StoredMember("TAVIMO.EXE", "program")
      .StoredMember("README.TXT", "text")
      .WriteTo(root / "C/COMM/TAVIMO.QAR");
  WriteHostFile(root / "C/COMM/README.TXT", "an older file the run would replace");
  // A killed run's temporary name: its process is gone.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = root / ("C/COMM/.qi-" + std::to_string(gone) + "-1.tmp");
  WriteHostFile(stale, "half of a file");
  struct stat comm {};
  ASSERT_EQ(stat((root / "C/COMM").c_str(), &comm), 0);
  const test::Tree before = RecordTree(root.Path());

  const ChildEnd plan =
      Qinstall(root.Path(), {"--source=A:\\", "--target=C:\\COMM", "--velonix=no", "--dry-run"});

  EXPECT_EQ(plan.status, 0) << plan.errors;
  EXPECT_NE(plan.output.find("README.TXT"), std::string::npos) << plan.output;
  EXPECT_EQ(RecordTree(root.Path()), before);
  struct stat after {};
  ASSERT_EQ(stat((root / "C/COMM").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, comm.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, comm.st_mtim.tv_nsec) << "an entry was made and removed";
  EXPECT_TRUE(HostExists(stale));

  const ChildEnd run =
      Qinstall(root.Path(), {"--source=A:\\", "--target=C:\\COMM", "--velonix=no"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_FALSE(HostExists(stale)) << "the run sweeps it";
}

// Without drive variables a first run makes C: in the user's data
// directory; the dry run only says that it would.
TEST(DryRun, MakesNotEvenTheDefaultDriveC) {
  TempDir root;
  test::MakeHostDirectory(root / "dist");
  test::MakeHostDirectory(root / "home");
  ArchiveBuilder().StoredMember("COMDRV.SYS", "driver").WriteTo(root / "dist/DRIVERS.QAR");
  const test::Tree before = RecordTree(root.Path());
  ChildRun run;
  run.arguments = {
      test::BuiltProgram("qinstall"), "--dry-run",   "--source=A:\\", "--target=C:\\COMM",
      "--create-target=yes",          "--velonix=no"};
  run.directory = root / "dist";
  run.environment = {{"HOME", root / "home"}, {"XDG_DATA_HOME", ""}};

  const ChildEnd end = test::RunChild(run);

  EXPECT_EQ(end.status, 0) << end.errors;
  const std::string c = root / "home/.local/share/qinstall/C";
  EXPECT_NE(end.output.find("create " + c + "\n"), std::string::npos) << end.output;
  EXPECT_NE(end.output.find("create C:\\COMM\n"), std::string::npos) << end.output;
  EXPECT_EQ(RecordTree(root.Path()), before);
  EXPECT_FALSE(HostExists(root / "home/.local"));
}

}  // namespace
}  // namespace qinstall
