#include "files/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "files/host_compat.h"
#include "files/temporary_files.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace qinstall {
namespace {

using test::HostExists;
using test::MakeHostDirectory;
using test::ReadHostFile;
using test::WriteHostFile;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names in a host directory, sorted.
std::vector<std::string> HostListing(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (!stream) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// The names in a host directory after a run killed by SIGKILL. Without
// unnamed files a new file has its temporary name from the start, and only
// that uncatchable signal (or a power cut) leaves one behind: left out here,
// as docs/platforms.md says.
std::vector<std::string> HostListingAfterKill(const std::string& directory, pid_t killed) {
  std::vector<std::string> names = HostListing(directory);
  if (!host::kLinuxCalls) {
    const std::string prefix = ".qi-" + std::to_string(killed) + "-";
    std::erase_if(names, [&](const std::string& name) { return name.starts_with(prefix); });
  }
  return names;
}

// Another process's change shows in the directory's stamp; moving its time
// on makes that certain even on hosts whose clock ticks coarsely.
void MarkChangedBehindOurBack(const std::string& directory) {
  struct stat info;
  ASSERT_EQ(stat(directory.c_str(), &info), 0);
  timespec times[2] = {host::AccessedTime(info), host::ModifiedTime(info)};
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

std::string ReadAll(File& file) {
  std::string text;
  std::uint8_t buffer[7];
  std::size_t count = 0;
  while (file.Read(buffer, count) == ResultCode::kOk && count > 0) {
    text.append(reinterpret_cast<const char*>(buffer), count);
  }
  return text;
}

std::vector<std::string> Names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name.String());
  return names;
}

class FileSystemTest : public ::testing::Test {
 protected:
  FileSystemTest() {
    MakeHostDirectory(C());
    MakeHostDirectory(D());
    drives_.Map('C', C());
    drives_.Map('d', D());
    previousUmask_ = umask(022);
  }
  ~FileSystemTest() override { umask(previousUmask_); }

  std::string C(const std::string& below = "") const { return Below("c", below); }
  std::string D(const std::string& below = "") const { return Below("d", below); }
  std::string Below(const std::string& drive, const std::string& below) const {
    return below.empty() ? temp_ / drive : temp_ / (drive + "/" + below);
  }

  FileSystem StartedIn(const std::string& hostDirectory) const {
    return FileSystem(drives_, hostDirectory);
  }

  // Creates a file through the layer with `text` in it.
  static void Put(FileSystem& files, std::string_view name, std::string_view text) {
    FileReplacement file;
    ASSERT_EQ(files.Replace(name, file), ResultCode::kOk) << name;
    ASSERT_EQ(file.Write(text), ResultCode::kOk);
    ASSERT_EQ(file.Commit(), ResultCode::kOk);
  }

  test::TempDir temp_;
  DriveMap drives_;
  mode_t previousUmask_;
};

// --- Drives and current directories ------------------------------------------

TEST_F(FileSystemTest, StartsInsideAMappedDriveWithTheDirectoryBelowItsRoot) {
  MakeHostDirectory(C("Comm/Term"));
  FileSystem files = StartedIn(C("Comm/Term"));
  EXPECT_EQ(files.CurrentDrive(), 3u);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\Comm\\Term");

  Put(files, "HERE.TXT", "x");
  EXPECT_TRUE(HostExists(C("Comm/Term/HERE.TXT")));
  EXPECT_EQ(files.ChangeDirectory(".."), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\Comm");
  EXPECT_EQ(files.ChangeDirectory("..\\..\\..\\.."), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\");
}

TEST_F(FileSystemTest, OutsideEveryDriveTheWorkingDirectoryIsAnUnnamedRoot) {
  const std::string work = temp_ / "work";
  MakeHostDirectory(work + "/sub");
  WriteHostFile(work + "/a.txt", "a");
  FileSystem files = StartedIn(work);
  EXPECT_EQ(files.CurrentDrive(), 0u);

  std::string host;
  EXPECT_EQ(files.HostPath("A.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, work + "/a.txt");
  EXPECT_EQ(files.HostPath("..\\..\\A.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, work + "/a.txt");
  EXPECT_EQ(files.ChangeDirectory("SUB"), ResultCode::kOk);
  EXPECT_EQ(files.HostPath("\\A.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, work + "/a.txt");
  EXPECT_EQ(files.HostPath("B.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, work + "/sub/B.TXT");

  // Drive names still reach the mapped drives.
  Put(files, "C:\\ON_C.TXT", "c");
  EXPECT_TRUE(HostExists(C("ON_C.TXT")));
  EXPECT_EQ(files.SelectDisk(26), ResultCode::kInvalidDrive);
  EXPECT_EQ(files.CurrentDrive(), 0u);
  EXPECT_EQ(files.SelectDisk(3), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDrive(), 3u);
}

TEST_F(FileSystemTest, EachDriveKeepsItsOwnCurrentDirectory) {
  MakeHostDirectory(C("Comm"));
  MakeHostDirectory(D("Data"));
  FileSystem files = StartedIn(C());
  EXPECT_EQ(files.CurrentDirectory(), "C:\\");

  // Changing D's directory leaves the current drive where it was.
  EXPECT_EQ(files.ChangeDirectory("D:\\DATA"), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\");
  Put(files, "D:NOTE.TXT", "n");
  EXPECT_TRUE(HostExists(D("Data/NOTE.TXT")));

  EXPECT_EQ(files.SelectDisk(4), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "D:\\Data");
  EXPECT_EQ(files.ChangeDirectory("C:COMM"), ResultCode::kOk);
  Put(files, "C:Y.TXT", "y");
  Put(files, "\\Z.TXT", "z");
  Put(files, "W.TXT", "w");
  EXPECT_TRUE(HostExists(C("Comm/Y.TXT")));
  EXPECT_TRUE(HostExists(D("Z.TXT")));
  EXPECT_TRUE(HostExists(D("Data/W.TXT")));

  WriteHostFile(C("FILE.TXT"), "f");
  EXPECT_EQ(files.ChangeDirectory("C:\\MISSING"), ResultCode::kPathNotFound);
  EXPECT_EQ(files.ChangeDirectory("C:\\FILE.TXT"), ResultCode::kPathNotFound);
  EXPECT_EQ(files.ChangeDirectory("E:\\"), ResultCode::kInvalidDrive);
  EXPECT_EQ(files.CurrentDirectory(), "D:\\Data");
}

TEST_F(FileSystemTest, DotAndDotDotNeverLeadAboveADrivesRoot) {
  MakeHostDirectory(C("x"));
  FileSystem files = StartedIn(C());
  std::string host;
  EXPECT_EQ(files.HostPath("C:\\..\\..\\A.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, C("A.TXT"));
  EXPECT_EQ(files.HostPath("C:\\X\\.\\..\\..\\B.TXT", host), ResultCode::kOk);
  EXPECT_EQ(host, C("B.TXT"));
  EXPECT_EQ(files.HostPath("C:..", host), ResultCode::kOk);
  EXPECT_EQ(host, C());
}

TEST_F(FileSystemTest, DrivesComeFromTheEnvironment) {
  setenv("QINSTALL_DRIVE_Q", (temp_.Path() + "/q/").c_str(), 1);
  setenv("QINSTALL_DRIVE_R", "", 1);
  const DriveMap fromEnvironment = DriveMap::FromEnvironment();
  unsetenv("QINSTALL_DRIVE_Q");
  unsetenv("QINSTALL_DRIVE_R");
  ASSERT_NE(fromEnvironment.Root(17), nullptr);
  EXPECT_EQ(*fromEnvironment.Root(17), temp_ / "q");
  EXPECT_EQ(fromEnvironment.Root(18), nullptr);
  EXPECT_EQ(fromEnvironment.Root(0), nullptr);
  EXPECT_EQ(fromEnvironment.Root(27), nullptr);
}

TEST_F(FileSystemTest, TheDeepestOfNestedDrivesHoldsTheWorkingDirectory) {
  MakeHostDirectory(C("inner/deeper"));
  drives_.Map('E', C("inner"));
  FileSystem files = StartedIn(C("inner/deeper"));
  EXPECT_EQ(files.CurrentDrive(), 5u);
  EXPECT_EQ(files.CurrentDirectory(), "E:\\deeper");
}

// --- Names ---------------------------------------------------------------------

TEST_F(FileSystemTest, LookupIgnoresCaseAndCreatesNamesAsGiven) {
  WriteHostFile(C("velonix.qar"), "archive");
  MakeHostDirectory(C("Comm/Term"));
  FileSystem files = StartedIn(C());

  File file;
  ASSERT_EQ(files.Open("VELONIX.QAR", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "archive");

  Put(files, "NEW.TXT", "first");
  Put(files, "new.txt", "second");  // the same file, not a second one
  Put(files, "c:\\comm\\TERM\\Inner.Dat", "inner");
  EXPECT_EQ(HostListing(C()), (std::vector<std::string>{"Comm", "NEW.TXT", "velonix.qar"}));
  EXPECT_EQ(ReadHostFile(C("NEW.TXT")), "second");
  EXPECT_EQ(HostListing(C("Comm/Term")), std::vector<std::string>{"Inner.Dat"});
}

TEST_F(FileSystemTest, TheExactNameWinsOverOtherSpellings) {
  WriteHostFile(C("mix.txt"), "lower");
  WriteHostFile(C("MIX.TXT"), "upper");
  FileSystem files = StartedIn(C());
  File file;
  ASSERT_EQ(files.Open("mix.txt", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "lower");
  // No exact match: the smallest spelling in byte order, every time.
  ASSERT_EQ(files.Open("Mix.Txt", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "upper");
}

// A name given from outside (a command line, the environment) is the
// host's as spelled, relative to the working directory given at start: no
// other case is taken for it, ".." is the host's, and its bytes need no code
// page 437 form. Only -E's archive is found in another case (FindHostName).
TEST_F(FileSystemTest, NamesFromOutsideAreTheHostsAsSpelled) {
  MakeHostDirectory(C("Sub"));
  WriteHostFile(C("ANSWERS.TXT"), "theirs");
  WriteHostFile(C("Sub/X.TXT"), "archive");
  FileSystem files = StartedIn(C());
  const auto put = [&](const std::string& name) {
    FileReplacement file;
    const ResultCode code = files.Replace(HostName{name}, file);
    if (code != ResultCode::kOk) return code;
    EXPECT_EQ(file.Write(name), ResultCode::kOk);
    return file.Commit();
  };
  EXPECT_EQ(put("answers.txt"), ResultCode::kOk);
  EXPECT_EQ(ReadHostFile(C("ANSWERS.TXT")), "theirs");
  EXPECT_EQ(ReadHostFile(C("answers.txt")), "answers.txt");
  EXPECT_EQ(put("sub/y"), ResultCode::kPathNotFound);
  EXPECT_EQ(put("Sub/../y"), ResultCode::kOk);
  EXPECT_EQ(ReadHostFile(C("y")), "Sub/../y");
  EXPECT_EQ(put("\xE6\x97\xA5.txt"), ResultCode::kOk);  // no code page 437 form
  EXPECT_EQ(put(C("z")), ResultCode::kOk);              // absolute
  EXPECT_EQ(HostListing(C()), (std::vector<std::string>{"ANSWERS.TXT", "Sub", "answers.txt", "y",
                                                        "z", "\xE6\x97\xA5.txt"}));

  HostName found;
  ASSERT_EQ(files.FindHostName("sub\\x.txt", found), ResultCode::kOk);
  EXPECT_EQ(found.path, C("Sub/X.TXT"));
  File archive;
  ASSERT_EQ(files.Open(found, Access::kReadWrite, archive), ResultCode::kOk);
  EXPECT_EQ(ReadAll(archive), "archive");
  EXPECT_EQ(files.DeleteIfStill(found, archive), ResultCode::kOk);
  EXPECT_FALSE(HostExists(C("Sub/X.TXT")));
  EXPECT_EQ(files.FindHostName("none/x.txt", found), ResultCode::kPathNotFound);
}

TEST_F(FileSystemTest, LookupSeesChangesMadeBehindItsBack) {
  FileSystem files = StartedIn(C());
  File file;
  EXPECT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kFileNotFound);
  Put(files, "OURS.TXT", "ours");

  WriteHostFile(C("late.txt"), "late");
  MarkChangedBehindOurBack(C());
  EXPECT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kOk);

  ASSERT_EQ(rename(C("late.txt").c_str(), C("Late.Txt").c_str()), 0);
  MarkChangedBehindOurBack(C());
  ASSERT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "late");

  ASSERT_EQ(unlink(C("Late.Txt").c_str()), 0);
  MarkChangedBehindOurBack(C());
  EXPECT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kFileNotFound);
  EXPECT_EQ(files.Open("ours.txt", Access::kRead, file), ResultCode::kOk);
}

// New files, one after another, in a directory below the root: it is not
// walked to for each, yet a directory renamed or replaced meanwhile is found
// again, never written through its old path.
TEST_F(FileSystemTest, ADirectoryRenamedOrReplacedBetweenNewFilesIsFoundAgain) {
  MakeHostDirectory(C("Comm"));
  FileSystem files = StartedIn(C());
  Put(files, "COMM\\A.TXT", "a");
  ASSERT_EQ(rename(C("Comm").c_str(), C("comm").c_str()), 0);
  Put(files, "COMM\\B.TXT", "b");
  EXPECT_EQ(HostListing(C("comm")), (std::vector<std::string>{"A.TXT", "B.TXT"}));

  ASSERT_EQ(rename(C("comm").c_str(), C("old").c_str()), 0);
  MakeHostDirectory(C("COMM"));
  Put(files, "COMM\\C.TXT", "c");
  EXPECT_EQ(HostListing(C("COMM")), std::vector<std::string>{"C.TXT"});
  EXPECT_EQ(HostListing(C("old")), (std::vector<std::string>{"A.TXT", "B.TXT"}));
}

// Our own change is not followed by a look at the directory; the next look
// takes the new times as ours only when they are no later than our change.
TEST_F(FileSystemTest, AChangeSoonAfterOurOwnIsStillSeen) {
  FileSystem files = StartedIn(C());
  Put(files, "OURS.TXT", "ours");
  // Past the clock tick of our change, nothing else.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteHostFile(C("late.txt"), "late");
  File file;
  ASSERT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "late");
}

// Spends every descriptor the process may open, under a lowered limit, for
// the life of the object.
class DescriptorsSpent {
 public:
  DescriptorsSpent() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spent_.push_back(fd);
  }
  ~DescriptorsSpent() {
    for (const int fd : spent_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsSpent(const DescriptorsSpent&) = delete;
  DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> spent_;
};

// Files made ahead are made in the directory held open when the making
// began, and named from it only while its path still leads there: a
// directory moved away and replaced meanwhile keeps none of them.
TEST_F(FileSystemTest, FilesMadeAheadTakeTheirNamesWhereThePathLeads) {
  MakeHostDirectory(C("work"));
  FileSystem files = StartedIn(C("work"));
  std::unique_ptr<FileMaker> maker = files.Maker(".");
  if (!maker) GTEST_SKIP() << "no files made ahead on this host";
  ASSERT_EQ(rename(C("work").c_str(), C("moved").c_str()), 0);
  MakeHostDirectory(C("work"));
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<MadeFile> made;
    const std::string_view text = name;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ASSERT_EQ(maker->Make(bytes, 0x21, 0, made), ResultCode::kOk);
    FileReplacement file;
    ASSERT_EQ(files.Replace(name, file, {.made = std::move(made)}), ResultCode::kOk);
    ASSERT_EQ(file.Commit(), ResultCode::kOk);
    EXPECT_EQ(ReadHostFile(C("work/") + name), name);
  }
  EXPECT_EQ(HostListing(C("moved")), std::vector<std::string>{});
}

// A directory that cannot be listed, for want of a descriptor, fails the
// look for another spelling rather than answer that there is none: a file
// made ahead would otherwise take its name beside the entry it should
// replace.
TEST_F(FileSystemTest, ADirectoryThatCannotBeListedFailsTheLookup) {
  if (test::UnderAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  WriteHostFile(C("late.txt"), "old");
  FileSystem files = StartedIn(C());
  std::unique_ptr<FileMaker> maker = files.Maker(".");
  if (!maker) GTEST_SKIP() << "no files made ahead on this host";
  std::unique_ptr<MadeFile> made;
  const std::string_view text = "new";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_EQ(maker->Make(bytes, 0x21, 0, made), ResultCode::kOk);
  {
    const DescriptorsSpent spent;
    File file;
    EXPECT_EQ(files.Open("LATE.TXT", Access::kRead, file), ResultCode::kGeneralFailure);
    FileReplacement replacement;
    EXPECT_EQ(files.Replace("LATE.TXT", replacement, {.made = std::move(made)}),
              ResultCode::kGeneralFailure);
  }
  EXPECT_EQ(HostListing(C()), std::vector<std::string>{"late.txt"});
  Put(files, "LATE.TXT", "new");
  EXPECT_EQ(HostListing(C()), std::vector<std::string>{"late.txt"});
  EXPECT_EQ(ReadHostFile(C("late.txt")), "new");
}

// What the look at the name did not see, because it came later, is checked
// when the new file takes the name.
TEST_F(FileSystemTest, AnEntryThatComesWhileAFileIsWrittenIsCheckedAtTheNamingStep) {
  struct Case {
    const char* label;
    mode_t mode;
    bool onlyNew;
    ResultCode code;
  };
  const Case cases[] = {
      {"writable", 0644, false, ResultCode::kOk},
      {"read-only", 0444, false, ResultCode::kAccessDenied},
      {"the name had to be new", 0644, true, ResultCode::kFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = C("NEW.TXT");
    unlink(name.c_str());
    FileSystem files = StartedIn(C());
    FileReplacement file;
    ASSERT_EQ(files.Replace("NEW.TXT", file, {.onlyNew = c.onlyNew}), ResultCode::kOk);
    ASSERT_EQ(file.Write("ours"), ResultCode::kOk);
    WriteHostFile(name, "theirs");
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    EXPECT_EQ(file.Commit(), c.code);
    EXPECT_EQ(ReadHostFile(name), c.code == ResultCode::kOk ? "ours" : "theirs");
    EXPECT_EQ(HostListing(C()).size(), 1u) << "no temporary is left";
  }
}

TEST_F(FileSystemTest, OwnChangesKeepLookupsRightInABusyDirectory) {
  FileSystem files = StartedIn(C());
  for (int i = 0; i < 2000; ++i) Put(files, "F" + std::to_string(i) + ".DAT", std::to_string(i));
  for (int i = 0; i < 2000; i += 97) {
    File file;
    ASSERT_EQ(files.Open("f" + std::to_string(i) + ".dat", Access::kRead, file), ResultCode::kOk);
    EXPECT_EQ(ReadAll(file), std::to_string(i));
  }
  EXPECT_EQ(files.Move("f5.dat", "Five.Dat"), ResultCode::kOk);
  EXPECT_EQ(files.Delete("F6.dat"), ResultCode::kOk);
  EXPECT_FALSE(files.Exists("F5.DAT"));
  EXPECT_FALSE(files.Exists("F6.DAT"));
  EXPECT_TRUE(files.Exists("FIVE.DAT"));
  EXPECT_EQ(HostListing(C()).size(), 1999u);
}

TEST_F(FileSystemTest, NamesAreCodePage437InsideAndUtf8OnTheHost) {
  WriteHostFile(C("CAF\xC3\x89.TXT"), "e");          // É, 0x90 in code page 437
  WriteHostFile(C("EURO\xE2\x82\xAC.TXT"), "euro");  // € has no code page 437 form
  WriteHostFile(C("BAD\xFF.TXT"), "bad");            // not UTF-8 at all
  FileSystem files = StartedIn(C());

  std::vector<DirectoryEntry> found;
  ASSERT_EQ(files.Find("*", 0, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), std::vector<std::string>{"CAF\x90.TXT"});
  File file;
  ASSERT_EQ(files.Open("caf\x90.txt", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "e");
  Put(files,
      "\x9B"
      "CENT.TXT",
      "c");
  EXPECT_TRUE(
      HostExists(C("\xC2\xA2"
                   "CENT.TXT")));
}

TEST_F(FileSystemTest, NamesAreNeverCutAndBadNamesFail) {
  FileSystem files = StartedIn(C());
  const std::string longName = std::string(70, 'L') + ".TXT";
  Put(files, longName, "long");
  EXPECT_TRUE(HostExists(C(longName)));

  FileReplacement file;
  struct Case {
    std::string name;
    ResultCode expected;
  };
  const Case cases[] = {
      {"A*B.TXT", ResultCode::kInvalidName},
      {"A?.TXT", ResultCode::kInvalidName},
      {"A\x01.TXT", ResultCode::kInvalidName},
      {"SUB\\A:B", ResultCode::kInvalidName},
      {"A|B", ResultCode::kInvalidName},
      {"\"Q\"", ResultCode::kInvalidName},
      {std::string(300, 'N'), ResultCode::kNameTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files.Replace(c.name, file), c.expected) << c.name;
    EXPECT_EQ(files.MakeDirectory(c.name), c.expected) << c.name;
  }
  EXPECT_EQ(HostListing(C()), std::vector<std::string>{longName});
}

// --- Result codes, the same on every kind of drive ------------------------------

enum class DriveKind { kHost, kImage, kDisk };

// Drive C is a host directory, a FAT12 floppy image made by mkfs.fat, or the
// same image converted to a qcow2 disk by qemu-img (served by qemu-nbd); D is
// a host directory either way. Each test sets its files up through the file
// layer, so the same cases run on every kind and must give the same codes; a
// test that wrote an image ends with fsck.fat finding it clean (and
// qemu-img check the disk).
class OnEveryDriveKind : public FileSystemTest, public ::testing::WithParamInterface<DriveKind> {
 protected:
  void SetUp() override {
    if (!Image()) return;
    if (!test::HaveFatTools()) GTEST_SKIP() << "dosfstools and mtools are not installed";
    image_ = temp_ / "c.img";
    test::MakeFatImage(image_, 12, 1440);
    if (GetParam() == DriveKind::kDisk) {
      if (!test::HaveQemuTools()) GTEST_SKIP() << "qemu-img and qemu-nbd are not installed";
      disk_ = temp_ / "c.qcow2";
      ASSERT_EQ(
          test::RunTool({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", image_, disk_}).status,
          0);
    }
    drives_.Map('C', disk_.empty() ? image_ : disk_);
  }
  void TearDown() override {
    if (!Image() || IsSkipped()) return;
    if (!disk_.empty()) {
      const test::ToolEnd checked = test::RunTool({"qemu-img", "check", disk_});
      EXPECT_EQ(checked.status, 0) << checked.output;
      ASSERT_EQ(
          test::RunTool({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", disk_, image_}).status,
          0);
    }
    const test::ToolEnd check = test::CheckVolume(image_);
    EXPECT_EQ(check.status, 0) << check.output;
  }

  // Whether drive C is a FAT volume (an image, raw or in a disk).
  bool Image() const { return GetParam() != DriveKind::kHost; }
  // The file layer with C:\ current.
  FileSystem Started() const {
    FileSystem files = StartedIn(temp_.Path());
    EXPECT_EQ(files.Refusal(), "");
    EXPECT_EQ(files.SelectDisk(3), ResultCode::kOk);
    return files;
  }

  std::string image_;
  std::string disk_;
};

INSTANTIATE_TEST_SUITE_P(Drives, OnEveryDriveKind,
                         ::testing::Values(DriveKind::kHost, DriveKind::kImage, DriveKind::kDisk),
                         [](const ::testing::TestParamInfo<DriveKind>& info) {
                           switch (info.param) {
                             case DriveKind::kHost: return "host";
                             case DriveKind::kImage: return "image";
                             case DriveKind::kDisk: return "qcow2";
                           }
                           return "";
                         });

TEST_P(OnEveryDriveKind, EachFailureClassHasItsResultCode) {
  FileSystem files = Started();
  Put(files, "FILE.TXT", "file");
  Put(files, "RO.TXT", "read-only");
  ASSERT_EQ(files.SetAttribute("RO.TXT", attribute::kReadOnly), ResultCode::kOk);
  ASSERT_EQ(files.MakeDirectory("DIR"), ResultCode::kOk);
  ASSERT_EQ(files.MakeDirectory("DIR\\SUB"), ResultCode::kOk);
  ASSERT_EQ(files.MakeDirectory("EMPTY"), ResultCode::kOk);
  Put(files, "DIR\\INNER.TXT", "inner");
  File file;
  FileReplacement replacement;
  std::uint8_t bits = 0;
  std::vector<DirectoryEntry> found;

  struct Case {
    const char* what;
    std::function<ResultCode()> operation;
    ResultCode expected;
  };
  const Case cases[] = {
      {"open a missing file", [&] { return files.Open("NONE.TXT", Access::kRead, file); },
       ResultCode::kFileNotFound},
      {"open in a missing directory", [&] { return files.Open("NODIR\\X", Access::kRead, file); },
       ResultCode::kPathNotFound},
      {"open in another case", [&] { return files.Open("dir\\Inner.txt", Access::kRead, file); },
       ResultCode::kOk},
      {"a file used as a directory", [&] { return files.Replace("FILE.TXT\\X", replacement); },
       ResultCode::kPathNotFound},
      {"replace in a missing directory", [&] { return files.Replace("NODIR\\X", replacement); },
       ResultCode::kPathNotFound},
      {"open read-only for writing", [&] { return files.Open("RO.TXT", Access::kReadWrite, file); },
       ResultCode::kAccessDenied},
      {"replace read-only", [&] { return files.Replace("RO.TXT", replacement); },
       ResultCode::kAccessDenied},
      {"delete read-only", [&] { return files.Delete("RO.TXT"); }, ResultCode::kAccessDenied},
      {"open a directory", [&] { return files.Open("DIR", Access::kRead, file); },
       ResultCode::kAccessDenied},
      {"open the root", [&] { return files.Open("C:\\", Access::kRead, file); },
       ResultCode::kAccessDenied},
      {"replace a directory", [&] { return files.Replace("dir", replacement); },
       ResultCode::kAccessDenied},
      {"replace the root", [&] { return files.Replace("C:\\", replacement); },
       ResultCode::kAccessDenied},
      {"make an existing directory", [&] { return files.MakeDirectory("DIR"); },
       ResultCode::kAccessDenied},
      {"make a directory over a file", [&] { return files.MakeDirectory("file.txt"); },
       ResultCode::kAccessDenied},
      {"make a directory in a missing one", [&] { return files.MakeDirectory("NODIR\\NEW"); },
       ResultCode::kPathNotFound},
      {"delete a directory with files", [&] { return files.Delete("DIR"); },
       ResultCode::kAccessDenied},
      {"delete an empty directory", [&] { return files.Delete("EMPTY"); },
       ResultCode::kAccessDenied},
      {"delete the root", [&] { return files.Delete("C:\\"); }, ResultCode::kAccessDenied},
      {"an unmapped drive", [&] { return files.Open("Q:\\X", Access::kRead, file); },
       ResultCode::kInvalidDrive},
      {"not a drive letter", [&] { return files.Open("1:X", Access::kRead, file); },
       ResultCode::kInvalidDrive},
      {"delete a missing file", [&] { return files.Delete("NONE.TXT"); },
       ResultCode::kFileNotFound},
      {"delete in a missing directory", [&] { return files.Delete("NODIR\\X"); },
       ResultCode::kPathNotFound},
      {"attribute of a missing file", [&] { return files.QueryAttribute("NONE", bits); },
       ResultCode::kFileNotFound},
      {"attribute in a missing directory", [&] { return files.QueryAttribute("NO\\NE", bits); },
       ResultCode::kPathNotFound},
      {"set the attribute of a missing file",
       [&] { return files.SetAttribute("NONE", attribute::kHidden); }, ResultCode::kFileNotFound},
      {"hide a directory", [&] { return files.SetAttribute("DIR", attribute::kHidden); },
       ResultCode::kAccessDenied},
      {"hide the root", [&] { return files.SetAttribute("C:\\", attribute::kHidden); },
       ResultCode::kAccessDenied},
      {"no attribute for a directory", [&] { return files.SetAttribute("EMPTY", 0); },
       ResultCode::kOk},
      {"move onto an existing name", [&] { return files.Move("FILE.TXT", "dir\\inner.txt"); },
       ResultCode::kAccessDenied},
      {"move onto a directory", [&] { return files.Move("FILE.TXT", "EMPTY"); },
       ResultCode::kAccessDenied},
      {"move a missing file", [&] { return files.Move("NONE.TXT", "X.TXT"); },
       ResultCode::kFileNotFound},
      {"move into a missing directory", [&] { return files.Move("FILE.TXT", "NODIR\\X.TXT"); },
       ResultCode::kPathNotFound},
      {"move a directory into itself", [&] { return files.Move("DIR", "DIR\\SUB\\DIR"); },
       ResultCode::kAccessDenied},
      {"move the root", [&] { return files.Move("C:\\", "X"); }, ResultCode::kAccessDenied},
      {"change to a missing directory", [&] { return files.ChangeDirectory("C:\\NODIR"); },
       ResultCode::kPathNotFound},
      {"change to a file", [&] { return files.ChangeDirectory("C:\\FILE.TXT"); },
       ResultCode::kPathNotFound},
      {"search a missing directory", [&] { return files.Find("NODIR\\*", 0, found); },
       ResultCode::kPathNotFound},
      {"search finding nothing", [&] { return files.Find("*.XYZ", 0, found); },
       ResultCode::kNoMoreFiles},
      {"copy a missing file", [&] { return files.Copy("NONE.TXT", "X.TXT"); },
       ResultCode::kFileNotFound},
      {"copy a directory", [&] { return files.Copy("DIR", "X.TXT"); }, ResultCode::kAccessDenied},
      {"copy onto read-only", [&] { return files.Copy("FILE.TXT", "RO.TXT"); },
       ResultCode::kAccessDenied},
      {"copy onto a directory", [&] { return files.Copy("FILE.TXT", "EMPTY"); },
       ResultCode::kAccessDenied},
      {"copy into a missing directory", [&] { return files.Copy("FILE.TXT", "NODIR\\X"); },
       ResultCode::kPathNotFound},
      {"copy from another drive onto read-only",
       [&] { return files.Copy("D:\\FROM.TXT", "C:\\RO.TXT"); }, ResultCode::kAccessDenied},
  };
  Put(files, "D:\\FROM.TXT", "from");
  for (const Case& c : cases) EXPECT_EQ(c.operation(), c.expected) << c.what;
  file.Close();

  // Nothing that failed changed anything.
  ASSERT_EQ(files.Open("RO.TXT", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "read-only");
  file.Close();
  ASSERT_EQ(files.QueryAttribute("RO.TXT", bits), ResultCode::kOk);
  EXPECT_EQ(bits, attribute::kReadOnly);
  ASSERT_EQ(files.Open("FILE.TXT", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "file");
  file.Close();
  ASSERT_EQ(files.Find("*", attribute::kDirectory, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), (std::vector<std::string>{"DIR", "EMPTY", "FILE.TXT", "RO.TXT"}));
  ASSERT_EQ(files.Find("DIR\\*", attribute::kDirectory, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), (std::vector<std::string>{"INNER.TXT", "SUB"}));
  EXPECT_FALSE(files.Exists("NONE.TXT"));
  EXPECT_TRUE(files.Exists("dir"));
  if (!Image()) {
    EXPECT_EQ(ModeOf(C("RO.TXT")), 0444u);
  }
}

// Each of the hidden, system and directory bits of the mask admits those
// entries; read-only and archive never keep an entry out.
TEST_P(OnEveryDriveKind, SearchMasksAdmitTheSameEntries) {
  using namespace attribute;
  FileSystem files = Started();
  const std::pair<const char*, std::uint8_t> made[] = {
      {"PLAIN.TXT", kNormal},
      {"RO.TXT", kReadOnly},
      {"ARC.TXT", kArchive},
      {"HID.TXT", kHidden},
      {"SYS.TXT", kSystem},
      {"BOTH.TXT", kHidden | kSystem},
      {"ALL.TXT", kReadOnly | kHidden | kSystem | kArchive},
  };
  for (const auto& [name, bits] : made) {
    Put(files, name, name);
    ASSERT_EQ(files.SetAttribute(name, bits), ResultCode::kOk) << name;
  }
  ASSERT_EQ(files.MakeDirectory("DIR.TXT"), ResultCode::kOk);
  ASSERT_EQ(files.MakeDirectory("DIR.TXT\\INNER"), ResultCode::kOk);

  struct Case {
    std::uint8_t mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {kNormal, {"ARC.TXT", "PLAIN.TXT", "RO.TXT"}},
      {kReadOnly | kArchive, {"ARC.TXT", "PLAIN.TXT", "RO.TXT"}},
      {kHidden, {"ARC.TXT", "HID.TXT", "PLAIN.TXT", "RO.TXT"}},
      {kSystem, {"ARC.TXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      {kHidden | kSystem,
       {"ALL.TXT", "ARC.TXT", "BOTH.TXT", "HID.TXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      {kDirectory, {"ARC.TXT", "DIR.TXT", "PLAIN.TXT", "RO.TXT"}},
  };
  std::vector<DirectoryEntry> found;
  for (const Case& c : cases) {
    ASSERT_EQ(files.Find("*.txt", c.mask, found), ResultCode::kOk) << int{c.mask};
    EXPECT_EQ(Names(found), c.names) << int{c.mask};
  }
  // The entries carry the attributes as set, and a directory its own bit.
  ASSERT_EQ(files.Find("*", kHidden | kSystem | kDirectory, found), ResultCode::kOk);
  for (const DirectoryEntry& entry : found) {
    std::uint8_t expected = kDirectory;
    for (const auto& [name, bits] : made) {
      if (entry.name.View() == name) expected = bits;
    }
    EXPECT_EQ(entry.attribute, expected) << entry.name.View();
  }
  EXPECT_EQ(files.Find("DIR.TXT\\*", 0, found), ResultCode::kNoMoreFiles);
  ASSERT_EQ(files.Find("DIR.TXT\\*", kDirectory, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), std::vector<std::string>{"INNER"});
}

// Names are found whatever the case of A-Z, and each drive keeps its own
// current directory.
TEST_P(OnEveryDriveKind, LookupIgnoresCaseAndEachDriveKeepsItsDirectory) {
  FileSystem files = Started();
  ASSERT_EQ(files.MakeDirectory("C:\\COMM"), ResultCode::kOk);
  ASSERT_EQ(files.MakeDirectory("D:\\DATA"), ResultCode::kOk);
  EXPECT_EQ(files.ChangeDirectory("c:\\comm"), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\COMM");
  Put(files, "X.TXT", "first");
  Put(files, "x.txt", "second");  // the same file, not a second one
  EXPECT_EQ(files.ChangeDirectory("D:\\data"), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\COMM");
  Put(files, "C:Y.TXT", "y");
  Put(files, "D:Z.TXT", "z");

  File file;
  ASSERT_EQ(files.Open("c:\\Comm\\X.txt", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "second");
  file.Close();
  EXPECT_TRUE(files.SameFile("C:\\COMM\\Y.TXT", "c:y.txt"));
  EXPECT_FALSE(files.SameFile("C:\\COMM\\Y.TXT", "C:\\COMM\\X.TXT"));
  std::vector<DirectoryEntry> found;
  ASSERT_EQ(files.Find("C:*.TXT", 0, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), (std::vector<std::string>{"X.TXT", "Y.TXT"}));

  EXPECT_EQ(files.SelectDisk(4), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "D:\\DATA");
  EXPECT_TRUE(files.Exists("Z.TXT"));
  EXPECT_EQ(files.SelectDisk(3), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\COMM");
  EXPECT_EQ(files.ChangeDirectory(".."), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\");
  EXPECT_EQ(files.ChangeDirectory("..\\..\\COMM"), ResultCode::kOk);
  EXPECT_EQ(files.CurrentDirectory(), "C:\\COMM");
}

// A file that does not fit gives 112 and leaves the file it would replace.
TEST_P(OnEveryDriveKind, ADiskThatFillsUpGivesDiskFullAndKeepsTheOldFile) {
  {
    FileSystem files = Started();
    Put(files, "KEEP.DAT", "keep");
  }
  // The host's disk is made "full" by a file size limit, in a child so that
  // the limit ends with it; the floppy image fills up for real.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    if (!Image()) {
      const rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The file system goes before the child does: a disk's server has then
    // closed the disk for the parent.
    const ResultCode code = [this] {
      FileSystem files = StartedIn(temp_.Path());
      files.SelectDisk(3);
      FileReplacement file;
      if (files.Replace("KEEP.DAT", file) != ResultCode::kOk) return ResultCode::kGeneralFailure;
      const std::string chunk(64 * 1024, 'b');
      for (int i = 0; i < 32; ++i) {
        if (const ResultCode written = file.Write(chunk); written != ResultCode::kOk) {
          return written;
        }
      }
      return file.Commit();
    }();
    _exit(static_cast<int>(Number(code)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Number(ResultCode::kDiskFull)));

  FileSystem files = Started();
  File file;
  ASSERT_EQ(files.Open("KEEP.DAT", Access::kRead, file), ResultCode::kOk);
  EXPECT_EQ(ReadAll(file), "keep");
  std::vector<DirectoryEntry> found;
  ASSERT_EQ(files.Find("*", attribute::kHidden | attribute::kSystem, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), std::vector<std::string>{"KEEP.DAT"});
}

// Files made ahead on another thread: unseen until named, named only through
// the same checks as any new file, and never left open or behind. An image
// makes none (one thread at a time uses it), nor a host without unnamed files.
TEST_P(OnEveryDriveKind, AFileMadeAheadIsUnseenUntilNamedAndNamedOnlyThroughTheChecks) {
  FileSystem files = Started();
  Put(files, "OLD.TXT", "old");
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  std::unique_ptr<FileMaker> maker = files.Maker(".");
  if (Image() || !host::kLinuxCalls) {
    EXPECT_EQ(maker, nullptr);
    return;
  }
  ASSERT_NE(maker, nullptr);
  // 1999-12-31 23:58:58, as a member's header packs it.
  constexpr std::uint16_t kDate = (19 << 9) | (12 << 5) | 31;
  constexpr std::uint16_t kTime = (23 << 11) | (58 << 5) | 29;
  const auto makeDated = [&](std::string_view text, std::unique_ptr<MadeFile>& made,
                             std::uint16_t date, std::uint16_t time) {
    std::unique_ptr<MadeFile> file;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::thread([&] { ASSERT_EQ(maker->Make(bytes, date, time, file), ResultCode::kOk); }).join();
    made = std::move(file);
  };
  const auto make = [&](std::string_view text, std::unique_ptr<MadeFile>& made) {
    makeDated(text, made, kDate, kTime);
  };
  const auto listed = [&] {
    std::vector<DirectoryEntry> found;
    EXPECT_EQ(
        files.Find("*", attribute::kHidden | attribute::kSystem | attribute::kDirectory, found),
        ResultCode::kOk);
    return Names(found);
  };

  std::unique_ptr<MadeFile> made;
  make("new", made);
  EXPECT_EQ(listed(), std::vector<std::string>{"OLD.TXT"});
  FileReplacement file;
  ASSERT_EQ(files.Replace("NEW.TXT", file, {.made = std::move(made)}), ResultCode::kOk);
  EXPECT_EQ(listed(), std::vector<std::string>{"OLD.TXT"});
  ASSERT_EQ(file.Commit(), ResultCode::kOk);
  EXPECT_EQ(listed(), (std::vector<std::string>{"NEW.TXT", "OLD.TXT"}));
  File read;
  ASSERT_EQ(files.Open("NEW.TXT", Access::kRead, read), ResultCode::kOk);
  EXPECT_EQ(ReadAll(read), "new");
  std::vector<DirectoryEntry> found;
  ASSERT_EQ(files.Find("NEW.TXT", 0, found), ResultCode::kOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].date, kDate);
  EXPECT_EQ(found[0].time, kTime);

  // Refused at the name as any new file is: nothing is named, nothing stays.
  make("other", made);
  EXPECT_EQ(files.Replace("OLD.TXT", file, {.onlyNew = true, .made = std::move(made)}),
            ResultCode::kFileExists);
  make("other", made);
  ASSERT_EQ(files.MakeDirectory("DIR"), ResultCode::kOk);
  EXPECT_EQ(files.Replace("DIR", file, {.made = std::move(made)}), ResultCode::kAccessDenied);
  // A made file dropped unnamed.
  make("dropped", made);
  made.reset();
  EXPECT_EQ(listed(), (std::vector<std::string>{"DIR", "NEW.TXT", "OLD.TXT"}));
  ASSERT_EQ(files.Open("OLD.TXT", Access::kRead, read), ResultCode::kOk);
  EXPECT_EQ(ReadAll(read), "old");

  // Replacing: the old file's other names keep the old content. The new
  // file has a date of its own (2001-02-03 04:05:06), not the last one made.
  ASSERT_EQ(link(C("OLD.TXT").c_str(), C("SHARED").c_str()), 0);
  constexpr std::uint16_t kOtherDate = (21 << 9) | (2 << 5) | 3;
  constexpr std::uint16_t kOtherTime = (4 << 11) | (5 << 5) | 3;
  makeDated("replaced", made, kOtherDate, kOtherTime);
  ASSERT_EQ(files.Replace("old.txt", file, {.made = std::move(made)}), ResultCode::kOk);
  ASSERT_EQ(file.Commit(), ResultCode::kOk);
  ASSERT_EQ(files.Open("OLD.TXT", Access::kRead, read), ResultCode::kOk);
  EXPECT_EQ(ReadAll(read), "replaced");
  ASSERT_EQ(files.Find("OLD.TXT", 0, found), ResultCode::kOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].date, kOtherDate);
  EXPECT_EQ(found[0].time, kOtherTime);
  EXPECT_EQ(test::ReadHostFile(C("SHARED")), "old");
  read = File();
  maker.reset();
  EXPECT_EQ(openDescriptors(), before);
}

// Where an image differs from a host directory: a file open for writing owns
// its clusters, so nothing may free them or rewrite its entry meanwhile (a
// host file lives on unlinked; in an image its clusters would be handed out
// again and written twice): it is in use until closed. And a file crosses
// between an image and another drive only by a copy.
TEST_F(FileSystemTest, WhereAnImageDiffersFromAHostDirectory) {
  if (!test::HaveFatTools()) GTEST_SKIP() << "dosfstools and mtools are not installed";
  const std::string image = temp_ / "c.img";
  test::MakeFatImage(image, 12, 1440);
  drives_.Map('C', image);
  {
    FileSystem files = StartedIn(temp_.Path());
    Put(files, "C:\\OPEN.TXT", "before");
    File open;
    ASSERT_EQ(files.Open("C:\\OPEN.TXT", Access::kReadWrite, open), ResultCode::kOk);
    FileReplacement replacement;
    File second;
    EXPECT_EQ(files.Replace("C:\\OPEN.TXT", replacement), ResultCode::kSharingViolation);
    EXPECT_EQ(files.Delete("C:\\OPEN.TXT"), ResultCode::kSharingViolation);
    EXPECT_EQ(files.Move("C:\\OPEN.TXT", "C:\\MOVED.TXT"), ResultCode::kSharingViolation);
    EXPECT_EQ(files.SetAttribute("C:\\OPEN.TXT", attribute::kHidden),
              ResultCode::kSharingViolation);
    EXPECT_EQ(files.Open("C:\\OPEN.TXT", Access::kReadWrite, second),
              ResultCode::kSharingViolation);
    // A replacement begun before the file was opened is refused at its commit.
    ASSERT_EQ(files.Replace("C:\\OTHER.TXT", replacement), ResultCode::kOk);
    File other;
    Put(files, "C:\\OTHER.TXT", "other");
    ASSERT_EQ(files.Open("C:\\OTHER.TXT", Access::kReadWrite, other), ResultCode::kOk);
    ASSERT_EQ(replacement.Write("late"), ResultCode::kOk);
    EXPECT_EQ(replacement.Commit(), ResultCode::kSharingViolation);

    ASSERT_EQ(open.Write("after, and longer than before"), ResultCode::kOk);
    ASSERT_EQ(open.Close(), ResultCode::kOk);
    ASSERT_EQ(other.Close(), ResultCode::kOk);
    EXPECT_EQ(files.Move("C:\\OPEN.TXT", "C:\\MOVED.TXT"), ResultCode::kOk);
    EXPECT_EQ(files.Delete("C:\\OTHER.TXT"), ResultCode::kOk);
    Put(files, "D:\\HOST.TXT", "host");
    EXPECT_EQ(files.Move("C:\\MOVED.TXT", "D:\\MOVED.TXT"), ResultCode::kAccessDenied);
    EXPECT_EQ(files.Move("D:\\HOST.TXT", "C:\\HOST.TXT"), ResultCode::kAccessDenied);
    EXPECT_TRUE(HostExists(D("HOST.TXT")));
  }
  EXPECT_EQ(test::ReadWithMtools(image, "MOVED.TXT"), "after, and longer than before");
  const test::ToolEnd check = test::CheckVolume(image);
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(FileSystemTest, AFileUnderAnotherHoldersLockIsInUseAndStaysUnchanged) {
  WriteHostFile(C("LOCKED.TXT"), "keep me");
  WriteHostFile(C("OTHER.TXT"), "other");
  FileSystem files = StartedIn(C());
  // flock locks belong to an open file description: a second one is as good
  // as a second process.
  const int holder = open(C("LOCKED.TXT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  File file;
  EXPECT_EQ(files.Open("LOCKED.TXT", Access::kRead, file), ResultCode::kSharingViolation);
  EXPECT_EQ(files.Open("LOCKED.TXT", Access::kReadWrite, file), ResultCode::kSharingViolation);
  FileReplacement replacement;
  EXPECT_EQ(files.Replace("locked.txt", replacement), ResultCode::kSharingViolation);
  EXPECT_FALSE(replacement.IsOpen());
  EXPECT_EQ(files.Copy("OTHER.TXT", "LOCKED.TXT"), ResultCode::kSharingViolation);
  EXPECT_EQ(files.Copy("LOCKED.TXT", "COPY.TXT"), ResultCode::kSharingViolation);
  EXPECT_EQ(files.Delete("LOCKED.TXT"), ResultCode::kSharingViolation);
  EXPECT_EQ(ReadHostFile(C("LOCKED.TXT")), "keep me");
  EXPECT_FALSE(HostExists(C("COPY.TXT")));

  // A shared lock of another reader does not make the file in use.
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  EXPECT_EQ(files.Open("LOCKED.TXT", Access::kRead, file), ResultCode::kOk);
  close(holder);
  EXPECT_EQ(files.Replace("LOCKED.TXT", replacement), ResultCode::kOk);
  EXPECT_EQ(replacement.Commit(), ResultCode::kOk);
  EXPECT_EQ(ReadHostFile(C("LOCKED.TXT")), "");
}

TEST_F(FileSystemTest, ARunningProgramCannotBeCreatedOver) {
  const std::string program = C("SLEEPER");
  WriteHostFile(program, ReadHostFile("/bin/sleep"));
  chmod(program.c_str(), 0755);
  test::ChildRun run;
  run.arguments = {program, "5"};
  std::optional<test::StartedChild> sleeper(std::in_place, run);
  FileSystem files = StartedIn(C());
  FileReplacement file;
  const ResultCode created = files.Replace("SLEEPER", file);
  const ResultCode copied = files.Copy("SLEEPER", "SLEEPER");
  sleeper.reset();  // killed
  EXPECT_EQ(created, ResultCode::kSharingViolation);
  EXPECT_EQ(copied, ResultCode::kSharingViolation);
  EXPECT_EQ(ReadHostFile(program), ReadHostFile("/bin/sleep"));
}

// Only a regular file, or a symbolic link to one, gives its name to a new
// file; the link is replaced and the file it names left alone. Anything else
// at the name is refused with 5 before anything is written, and stays.
TEST_F(FileSystemTest, ReplaceTakesTheNameOnlyOfAFileOrOfALinkToOne) {
  WriteHostFile(C("real.txt"), "precious");
  ASSERT_EQ(mkfifo(C("fifo").c_str(), 0666), 0);
  MakeHostDirectory(C("dir"));
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = C("SOCK.ET");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A device node of our own, in the drive (never the system's /dev); only
  // root may make one.
  const bool device = mknod(C("NULL.DEV").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    const char* link;  // what a symbolic link of that name leads to, or null
    const char* said;  // what ReplaceRefusal says; empty: replaced
  } const cases[] = {
      {"LINK.TXT", "real.txt", ""},
      {"DANGLE.TXT", "nowhere", "a symbolic link to nothing"},
      {"TODIR.TXT", "dir", "a symbolic link to a directory"},
      {"TOFIFO.TXT", "fifo", "a symbolic link to a FIFO"},
      {"SOCK.ET", nullptr, "a socket"},
      {"fifo", nullptr, "a FIFO"},
      {"dir", nullptr, "a directory"},
      {"NULL.DEV", nullptr, "a character device"},
  };
  for (const Case& c : cases) {
    if (c.link) {
      ASSERT_EQ(symlink(c.link, C(c.name).c_str()), 0);
    }
  }
  FileSystem files = StartedIn(C());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "NULL.DEV" && !device) continue;
    EXPECT_EQ(files.ReplaceRefusal(HostName{C(c.name)}), c.said);
    struct stat before, after;
    ASSERT_EQ(lstat(C(c.name).c_str(), &before), 0);
    FileReplacement file;
    if (*c.said == '\0') {
      Put(files, c.name, "new");
      ASSERT_EQ(lstat(C(c.name).c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(ReadHostFile(C(c.name)), "new");
      continue;
    }
    EXPECT_EQ(files.Replace(c.name, file), ResultCode::kAccessDenied);
    EXPECT_EQ(files.Copy("real.txt", c.name), ResultCode::kAccessDenied);
    ASSERT_EQ(lstat(C(c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_EQ(ReadHostFile(C("real.txt")), "precious");
  EXPECT_FALSE(HostExists(C("nowhere")));
  EXPECT_EQ(files.ReplaceRefusal(HostName{C("real.txt")}), "");
  EXPECT_EQ(files.ReplaceRefusal(HostName{C("NOTHING.TXT")}), "");
  close(listening);
}

TEST_F(FileSystemTest, MoveRenamesButNeverOntoAnExistingName) {
  WriteHostFile(C("A.TXT"), "a");
  WriteHostFile(C("b.txt"), "b");
  MakeHostDirectory(C("Sub"));
  FileSystem files = StartedIn(C());

  EXPECT_EQ(files.Move("A.TXT", "B.TXT"), ResultCode::kAccessDenied);
  EXPECT_EQ(ReadHostFile(C("A.TXT")), "a");
  EXPECT_EQ(ReadHostFile(C("b.txt")), "b");
  EXPECT_EQ(files.Move("NONE.TXT", "X.TXT"), ResultCode::kFileNotFound);
  EXPECT_EQ(files.Move("A.TXT", "NODIR\\A.TXT"), ResultCode::kPathNotFound);

  EXPECT_EQ(files.Move("a.txt", "C.TXT"), ResultCode::kOk);
  EXPECT_EQ(files.Move("C.TXT", "c.txt"), ResultCode::kOk);  // only the case changes
  EXPECT_EQ(files.Move("C.TXT", "SUB\\D.TXT"), ResultCode::kOk);
  EXPECT_EQ(HostListing(C()), (std::vector<std::string>{"Sub", "b.txt"}));
  EXPECT_EQ(ReadHostFile(C("Sub/D.TXT")), "a");
}

// --- Attributes and search -----------------------------------------------------

TEST_F(FileSystemTest, AttributesMapOntoPermissionBitsBothWays) {
  WriteHostFile(C("F.TXT"), "f");
  MakeHostDirectory(C("DIR"));
  FileSystem files = StartedIn(C());
  struct Case {
    std::uint8_t bits;
    mode_t mode;
  };
  using namespace attribute;
  const Case cases[] = {
      {kNormal, 0644},  {kReadOnly, 0444}, {kArchive, 0744},
      {kSystem, 0654},  {kHidden, 0645},   {kReadOnly | kHidden | kSystem | kArchive, 0555},
      {kArchive, 0744},  // read-only cleared: write access comes back as the umask allows
  };
  for (const Case& c : cases) {
    ASSERT_EQ(files.SetAttribute("f.txt", c.bits), ResultCode::kOk);
    EXPECT_EQ(ModeOf(C("F.TXT")), c.mode) << int{c.bits};
    std::uint8_t bits = 0xFF;
    ASSERT_EQ(files.QueryAttribute("F.TXT", bits), ResultCode::kOk);
    EXPECT_EQ(bits, c.bits);
  }

  std::uint8_t bits = 0;
  ASSERT_EQ(files.QueryAttribute("DIR", bits), ResultCode::kOk);
  EXPECT_EQ(bits, kDirectory);
  ASSERT_EQ(files.QueryAttribute("C:\\", bits), ResultCode::kOk);
  EXPECT_EQ(bits, kDirectory);

  // Created files get the normal attribute, also when they replace a file.
  Put(files, "NEW.TXT", "");
  EXPECT_EQ(ModeOf(C("NEW.TXT")), 0644u);
  Put(files, "F.TXT", "");
  EXPECT_EQ(ModeOf(C("F.TXT")), 0644u);
}

TEST_F(FileSystemTest, SearchWithMaskZeroSkipsHiddenSystemFilesAndDirectories) {
  const std::pair<const char*, mode_t> files_[] = {
      {"plain.txt", 0644}, {"RO.TXT", 0444},  {"ARC.TXT", 0744},
      {"HID.TXT", 0645},   {"SYS.TXT", 0654}, {"BOTH.TXT", 0655},
  };
  for (const auto& [name, mode] : files_) {
    WriteHostFile(C(name), name);
    chmod(C(name).c_str(), mode);
  }
  MakeHostDirectory(C("DIR.TXT"));
  WriteHostFile(C("A-VERY-LONG-NAME.TXT"), "long");
  FileSystem files = StartedIn(C());
  using namespace attribute;

  struct Case {
    std::uint8_t mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {"ARC.TXT", "plain.txt", "RO.TXT"}},
      {kHidden, {"ARC.TXT", "HID.TXT", "plain.txt", "RO.TXT"}},
      {kSystem, {"ARC.TXT", "plain.txt", "RO.TXT", "SYS.TXT"}},
      {kHidden | kSystem, {"ARC.TXT", "BOTH.TXT", "HID.TXT", "plain.txt", "RO.TXT", "SYS.TXT"}},
      {kDirectory, {"ARC.TXT", "DIR.TXT", "plain.txt", "RO.TXT"}},
  };
  std::vector<DirectoryEntry> found;
  for (const Case& c : cases) {
    ASSERT_EQ(files.Find("*.txt", c.mask, found), ResultCode::kOk);
    EXPECT_EQ(Names(found), c.names) << int{c.mask};
  }

  // The pattern's directory resolves like any name.
  for (const char* pattern : {"C:P*", "\\P*", "p*.???", "C:\\PLAIN.TXT", "..\\P*"}) {
    ASSERT_EQ(files.Find(pattern, 0, found), ResultCode::kOk) << pattern;
    EXPECT_EQ(Names(found), std::vector<std::string>{"plain.txt"}) << pattern;
  }
  ASSERT_EQ(files.Find("RO.TXT", 0, found), ResultCode::kOk);
  EXPECT_EQ(found[0].attribute, kReadOnly);
  EXPECT_EQ(found[0].size, 6u);

  // An entry holds 12 characters and its terminator: a 13-character name is
  // left out like any longer one.
  WriteHostFile(C("TWELVE12.DAT"), "12");
  WriteHostFile(C("THIRTEEN1.DAT"), "13");
  ASSERT_EQ(files.Find("*.DAT", 0, found), ResultCode::kOk);
  EXPECT_EQ(Names(found), std::vector<std::string>{"TWELVE12.DAT"});
}

TEST_F(FileSystemTest, SearchEntriesCarryTheLocalStampAndSize) {
  WriteHostFile(C("STAMP.DAT"), std::string(1234, 's'));
  struct tm local {};
  local.tm_year = 1997 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 9;
  local.tm_hour = 17;
  local.tm_min = 4;
  local.tm_sec = 58;
  local.tm_isdst = -1;
  const timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, C("STAMP.DAT").c_str(), times, 0), 0);
  FileSystem files = StartedIn(C());
  std::vector<DirectoryEntry> found;
  ASSERT_EQ(files.Find("STAMP.DAT", 0, found), ResultCode::kOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].date, (17 << 9) | (3 << 5) | 9);
  EXPECT_EQ(found[0].time, (17 << 11) | (4 << 5) | 29);
  EXPECT_EQ(found[0].size, 1234u);
  EXPECT_EQ(found[0].attribute, attribute::kNormal);
}

// --- Reading and writing -------------------------------------------------------

TEST_F(FileSystemTest, ReadLineFollowsTheLineRules) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string longLine(3000, 'x');
  const std::string hugeLine(200000, 'h');
  const Case cases[] = {
      {"LF only", "one\ntwo\n", {"one", "two"}},
      // A CR counts as a character read though it is dropped.
      {"CR anywhere", "o\rne\r\ntwo\r\r\n\r", {"one", "two", ""}},
      {"a line of only CR before Ctrl-Z",
       "one\n\r\x1A"
       "after\n",
       {"one", "", "after"}},
      {"empty lines", "\n\nz\n", {"", "", "z"}},
      {"a last line without line end", "one\ntwo", {"one", "two"}},
      {"an empty file", "", {}},
      {"Ctrl-Z after the last line", "one\n\x1A", {"one"}},
      {"Ctrl-Z ends the input",
       "one\n\x1A"
       "after\n",
       {"one"}},
      {"Ctrl-Z inside a line",
       "ab\x1A"
       "cd\nef\n",
       {"ab", "cd", "ef"}},
      {"Ctrl-Z at the end of a line", "ab\x1A", {"ab"}},
      {"a 3000-character line", longLine + "\r\nnext", {longLine, "next"}},
      {"a line longer than the read-ahead", hugeLine + "\n", {hugeLine}},
  };
  FileSystem files = StartedIn(C());
  for (const Case& c : cases) {
    WriteHostFile(C("LINES.TXT"), c.content);
    File file;
    ASSERT_EQ(files.Open("LINES.TXT", Access::kRead, file), ResultCode::kOk);
    std::vector<std::string> lines;
    std::string line;
    bool endOfFile = false;
    for (int guard = 0; guard < 10; ++guard) {
      ASSERT_EQ(file.ReadLine(line, endOfFile), ResultCode::kOk) << c.what;
      if (endOfFile) break;
      lines.push_back(line);
    }
    EXPECT_TRUE(endOfFile) << c.what;
    EXPECT_TRUE(line.empty()) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST_F(FileSystemTest, ReadsAndWritesContinueWhereReadLineStopped) {
  WriteHostFile(C("MIXED.TXT"), "first\nsecond\nthird\n");
  FileSystem files = StartedIn(C());
  File file;
  ASSERT_EQ(files.Open("MIXED.TXT", Access::kReadWrite, file), ResultCode::kOk);
  std::string line;
  bool endOfFile = false;
  ASSERT_EQ(file.ReadLine(line, endOfFile), ResultCode::kOk);
  std::uint8_t buffer[4];
  std::size_t count = 0;
  ASSERT_EQ(file.Read(buffer, count), ResultCode::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "seco");
  ASSERT_EQ(file.ReadLine(line, endOfFile), ResultCode::kOk);
  EXPECT_EQ(line, "nd");
  ASSERT_EQ(file.WriteLine("THIRD"), ResultCode::kOk);
  ASSERT_EQ(file.Close(), ResultCode::kOk);
  EXPECT_EQ(ReadHostFile(C("MIXED.TXT")), "first\nsecond\nTHIRD\r\n");
  EXPECT_EQ(file.Close(), ResultCode::kGeneralFailure);
}

TEST_F(FileSystemTest, ReadReportsCountsAndZeroAtTheEnd) {
  FileSystem files = StartedIn(C());
  FileReplacement replacement;
  ASSERT_EQ(files.Replace("DATA.BIN", replacement), ResultCode::kOk);
  const std::uint8_t bytes[] = {0, 1, 2, 0x1A, 0xFF};
  ASSERT_EQ(replacement.Write(bytes), ResultCode::kOk);
  ASSERT_EQ(replacement.Write(std::string_view("text")), ResultCode::kOk);
  ASSERT_EQ(replacement.Commit(), ResultCode::kOk);
  File file;
  ASSERT_EQ(files.Open("DATA.BIN", Access::kRead, file), ResultCode::kOk);
  std::uint8_t buffer[16];
  std::size_t count = 0;
  ASSERT_EQ(file.Read(buffer, count), ResultCode::kOk);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), std::string("\0\1\2\x1A\xFF"
                                                                             "text",
                                                                             9));
  ASSERT_EQ(file.Read(buffer, count), ResultCode::kOk);
  EXPECT_EQ(count, 0u);
}

TEST_F(FileSystemTest, SetLastWriteTakesPackedWordsAsLocalTime) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  setenv("TZ", "EST5EDT", 1);
  tzset();
  WriteHostFile(C("STAMPED.TXT"), "x");
  const timespec keepAccess[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, C("STAMPED.TXT").c_str(), keepAccess, 0);
  FileSystem files = StartedIn(C());
  File file;
  ASSERT_EQ(files.Open("STAMPED.TXT", Access::kReadWrite, file), ResultCode::kOk);
  // 15 June 1995, 13:45:30 (summer time there).
  ASSERT_EQ(file.SetLastWrite((15 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15),
            ResultCode::kOk);
  ASSERT_EQ(file.Close(), ResultCode::kOk);

  struct stat info;
  ASSERT_EQ(stat(C("STAMPED.TXT").c_str(), &info), 0);
  struct tm local {};
  localtime_r(&info.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 95);
  EXPECT_EQ(local.tm_mon, 5);
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 45);
  EXPECT_EQ(local.tm_sec, 30);
  EXPECT_EQ(info.st_mtime, 803238330);  // the same instant in UTC: 17:45:30
  EXPECT_EQ(info.st_atime, 1000000000);

  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// --- DosCopy -------------------------------------------------------------------

TEST_F(FileSystemTest, CopyReplacesTheTargetWithContentStampAndAttributes) {
  MakeHostDirectory(D("Term"));
  WriteHostFile(C("SOURCE.QAR"), "new content");
  chmod(C("SOURCE.QAR").c_str(), 0754);  // archive and system
  const timespec times[2] = {{900000000, 0}, {900000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, C("SOURCE.QAR").c_str(), times, 0), 0);
  WriteHostFile(D("Term/source.qar"), "the old and longer content");
  FileSystem files = StartedIn(C());

  ASSERT_EQ(files.Copy("SOURCE.QAR", "D:\\TERM\\SOURCE.QAR"), ResultCode::kOk);
  ASSERT_EQ(files.Copy("C:\\SOURCE.QAR", "D:\\TERM\\FRESH.QAR"), ResultCode::kOk);
  EXPECT_EQ(HostListing(D("Term")), (std::vector<std::string>{"FRESH.QAR", "source.qar"}));
  for (const char* copy : {"Term/source.qar", "Term/FRESH.QAR"}) {
    EXPECT_EQ(ReadHostFile(D(copy)), "new content");
    struct stat info;
    ASSERT_EQ(stat(D(copy).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 900000000);
    EXPECT_EQ(info.st_mode & 0777, 0754u);
  }
}

TEST_F(FileSystemTest, AFailedCopyLeavesTheOldTargetWhole) {
  WriteHostFile(C("BIG.QAR"), std::string(1 << 20, 'n'));
  WriteHostFile(D("BIG.QAR"), "old target");
  FileSystem files = StartedIn(C());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(static_cast<int>(Number(files.Copy("BIG.QAR", "D:\\BIG.QAR"))));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Number(ResultCode::kDiskFull)));
  EXPECT_EQ(ReadHostFile(D("BIG.QAR")), "old target");
  EXPECT_EQ(HostListing(D()), std::vector<std::string>{"BIG.QAR"});
}

// The copy's first write past a file size limit stops the child there
// (SIGXFSZ's handler stops it), a megabyte into the copy: the kill lands in
// its middle every time.
TEST_F(FileSystemTest, ACopyKilledHalfWayLeavesNoPartialFile) {
  WriteHostFile(C("BIG.QAR"), std::string(64 << 20, 'k'));
  WriteHostFile(D("BIG.QAR"), "old target");
  FileSystem files = StartedIn(C());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, [](int) { raise(SIGSTOP); });
    const rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(static_cast<int>(Number(files.Copy("BIG.QAR", "D:\\BIG.QAR"))));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  kill(child, SIGKILL);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the copy ended before it reached the limit";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string target = ReadHostFile(D("BIG.QAR"));
  EXPECT_TRUE(target == "old target") << target.size() << " bytes: " << target.substr(0, 16);
  EXPECT_EQ(HostListingAfterKill(D(), child), std::vector<std::string>{"BIG.QAR"});
}

TEST_F(FileSystemTest, AReadOnlyTargetDirectoryFailsTheCopyWithoutATrace) {
  if (geteuid() == 0) GTEST_SKIP() << "directory permissions do not stop root";
  MakeHostDirectory(D("Locked"));
  WriteHostFile(C("SRC.TXT"), "new");
  WriteHostFile(D("Locked/SRC.TXT"), "old");
  chmod(D("Locked").c_str(), 0555);
  FileSystem files = StartedIn(C());
  EXPECT_EQ(files.Copy("SRC.TXT", "D:\\LOCKED\\SRC.TXT"), ResultCode::kAccessDenied);
  EXPECT_EQ(ReadHostFile(D("Locked/SRC.TXT")), "old");
  EXPECT_EQ(HostListing(D("Locked")), std::vector<std::string>{"SRC.TXT"});
}

// --- Replacing whole files -----------------------------------------------------

// Other names of a file (hard links, as `cp -al` backups make) keep what they
// hold when one of its names is written whole, whichever way it is written.
TEST_F(FileSystemTest, WritingAFileWholeLeavesItsOtherHardLinksAlone) {
  WriteHostFile(C("SOURCE.TXT"), "new content");
  struct Case {
    const char* what;
    std::function<ResultCode(FileSystem&)> write;
  };
  const Case cases[] = {
      {"replace",
       [](FileSystem& files) {
         FileReplacement file;
         if (const ResultCode code = files.Replace("D:\\SHARED.TXT", file);
             code != ResultCode::kOk) {
           return code;
         }
         file.Write(std::string_view("new content"));
         return file.Commit(Durability::kSynced);
       }},
      {"copy", [](FileSystem& files) { return files.Copy("SOURCE.TXT", "D:\\SHARED.TXT"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile(D("SHARED.TXT"), "old content");
    unlink(D("ELSEWHERE.TXT").c_str());
    ASSERT_EQ(link(D("SHARED.TXT").c_str(), D("ELSEWHERE.TXT").c_str()), 0);
    FileSystem files = StartedIn(C());
    ASSERT_EQ(c.write(files), ResultCode::kOk);
    EXPECT_EQ(ReadHostFile(D("SHARED.TXT")), "new content");
    EXPECT_EQ(ReadHostFile(D("ELSEWHERE.TXT")), "old content");
    EXPECT_EQ(HostListing(D()), (std::vector<std::string>{"ELSEWHERE.TXT", "SHARED.TXT"}));
  }
}

TEST_F(FileSystemTest, AReplacementNotCommittedLeavesNoTrace) {
  WriteHostFile(C("OLD.TXT"), "old");
  FileSystem files = StartedIn(C());
  {
    FileReplacement file;
    ASSERT_EQ(files.Replace("OLD.TXT", file), ResultCode::kOk);
    ASSERT_EQ(file.Write(std::string(200000, 'x')), ResultCode::kOk);
    FileReplacement fresh;
    ASSERT_EQ(files.Replace("NEW.TXT", fresh), ResultCode::kOk);
    ASSERT_EQ(fresh.Write(std::string_view("new")), ResultCode::kOk);
    fresh.Abandon();
    EXPECT_EQ(fresh.Commit(), ResultCode::kGeneralFailure);
  }
  EXPECT_EQ(ReadHostFile(C("OLD.TXT")), "old");
  EXPECT_EQ(HostListing(C()), std::vector<std::string>{"OLD.TXT"});
}

TEST_F(FileSystemTest, AReplacementKilledHalfWayLeavesTheOldFileAndNoTemporary) {
  WriteHostFile(C("BIG.DAT"), "old content");
  FileSystem files = StartedIn(C());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileReplacement file;
    if (files.Replace("BIG.DAT", file) != ResultCode::kOk) _exit(1);
    file.Write(std::string(4 << 20, 'b'));
    file.Flush();
    (void)!write(ready[1], "w", 1);
    pause();
    _exit(0);
  }
  char mark = 0;
  ASSERT_EQ(read(ready[0], &mark, 1), 1);  // half written: on the disk, not committed
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(ReadHostFile(C("BIG.DAT")), "old content");
  EXPECT_EQ(HostListingAfterKill(C(), child), std::vector<std::string>{"BIG.DAT"});
}

// The temporary names a killed run left are removed at the next replace in
// their directory: only files of this user, of the form the programs make,
// whose process is gone and which no process holds; never in another
// directory, never a living process's. (A process holds its temporary name
// with a shared flock: a number of another PID namespace, or one used again,
// is not taken for a dead process's.)
TEST_F(FileSystemTest, AKilledRunsTemporaryNamesGoAtTheNextReplaceInTheirDirectory) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);  // its number names no process now
  const std::string dead = std::to_string(gone), alive = std::to_string(getppid());
  MakeHostDirectory(C("OTHER"));
  struct Case {
    std::string name;
    bool removed;
  } const cases[] = {
      {".qi-" + dead + "-0.tmp", true},        {".qi-" + dead + "-17.tmp", true},
      {".qi-" + alive + "-0.tmp", false},  // a living process's
      {".qi-" + dead + "-1.tmp~", false},  // not the form the programs make
      {"qi-" + dead + "-1.tmp", false},        {".qi-" + dead + ".tmp", false},
      {".qi-" + dead + "-x.tmp", false},       {".qi-0-1.tmp", false},
      {".qi-" + dead + "-2.tmp", false},        // held by a living process
      {".qi-" + dead + "-3.tmp", false},        // a directory
      {".qi-" + dead + "-4.tmp", false},        // a symbolic link
      {"OTHER/.qi-" + dead + "-5.tmp", false},  // in another directory
  };
  for (const Case& c : cases) WriteHostFile(C(c.name), "left by a kill");
  std::filesystem::remove(C(cases[9].name));
  MakeHostDirectory(C(cases[9].name));
  std::filesystem::remove(C(cases[10].name));
  ASSERT_EQ(symlink("CONFIG.SYS", C(cases[10].name).c_str()), 0);
  const int holder = open(C(cases[8].name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  // Another user's is left alone as well (only root can make one here).
  const std::string others = C(".qi-" + dead + "-6.tmp");
  WriteHostFile(others, "another user's");
  const std::optional<uid_t> user = test::UnprivilegedUser();
  const bool othersMade = user && chown(others.c_str(), *user, *user) == 0;

  FileSystem files = StartedIn(C());
  Put(files, "CONFIG.SYS", "new");
  for (const Case& c : cases) {
    EXPECT_EQ(HostExists(C(c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(HostExists(others), othersMade);
  close(holder);
  // Once a directory is tidied, it is not listed again for each file.
  WriteHostFile(C(".qi-" + dead + "-7.tmp"), "left later");
  Put(files, "AGAIN.TXT", "again");
  EXPECT_TRUE(HostExists(C(".qi-" + dead + "-7.tmp")));
  Put(files, "OTHER\\NEW.TXT", "new");
  EXPECT_FALSE(HostExists(C("OTHER/.qi-" + dead + "-5.tmp")));
}

// A temporary name that a signal catches is removed before the program ends
// by that signal (the host without unnamed files keeps one for a whole write).
TEST_F(FileSystemTest, AnEndingSignalRemovesNotedTemporaries) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    const std::string temporary = C(".qi-test.tmp");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CleanUpOnEndingSignals();
      WriteHostFile(temporary, "half");
      NoteTemporary(temporary.c_str());
      raise(signalNumber);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber);
    EXPECT_FALSE(HostExists(temporary));
  }
}

// CONFIG.OLD is another name of the old CONFIG.SYS, given in one step.
TEST_F(FileSystemTest, BackupGivesTheFileASecondNameInOneStep) {
  WriteHostFile(C("CONFIG.SYS"), "current");
  WriteHostFile(C("CONFIG.OLD"), "previous");
  chmod(C("CONFIG.OLD").c_str(), 0444);
  FileSystem files = StartedIn(C());
  ASSERT_EQ(files.Backup("CONFIG.SYS", "config.old"), ResultCode::kOk);
  struct stat sys, old;
  ASSERT_EQ(stat(C("CONFIG.SYS").c_str(), &sys), 0);
  ASSERT_EQ(stat(C("CONFIG.OLD").c_str(), &old), 0);
  EXPECT_EQ(sys.st_ino, old.st_ino);
  EXPECT_EQ(HostListing(C()), (std::vector<std::string>{"CONFIG.OLD", "CONFIG.SYS"}));
  EXPECT_EQ(files.Backup("CONFIG.SYS", "CONFIG.OLD"), ResultCode::kOk);  // already so

  // A backup in use or a directory in its place is refused; nothing changes.
  WriteHostFile(C("NEW.SYS"), "newer");
  const int holder = open(C("CONFIG.OLD").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_EQ(files.Backup("NEW.SYS", "CONFIG.OLD"), ResultCode::kSharingViolation);
  close(holder);
  MakeHostDirectory(C("DIR.OLD"));
  EXPECT_EQ(files.Backup("NEW.SYS", "DIR.OLD"), ResultCode::kAccessDenied);
  EXPECT_EQ(files.Backup("NONE.SYS", "X.OLD"), ResultCode::kFileNotFound);
  EXPECT_EQ(ReadHostFile(C("CONFIG.OLD")), "current");
  EXPECT_EQ(HostListing(C()),
            (std::vector<std::string>{"CONFIG.OLD", "CONFIG.SYS", "DIR.OLD", "NEW.SYS"}));
}

}  // namespace
}  // namespace qinstall
