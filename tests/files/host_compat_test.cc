// The host calls behind files/host_compat.h, in whichever form this build
// takes (the POSIX forms when built with QI_POSIX_FALLBACKS).
#include "files/host_compat.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using test::HostExists;
using test::ReadHostFile;
using test::WriteHostFile;

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A rename that never replaces: a free name takes the entry itself (the same
// file, a symbolic link not followed, other hard links kept); a taken one
// leaves both entries as they were.
TEST(HostCompatTest, RenameNoReplaceMovesOnlyToAFreeName) {
  test::TempDir dir;
  WriteHostFile(dir / "a.txt", "a");
  ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "other-name.txt").c_str()), 0);
  const ino_t inode = InodeOf(dir / "a.txt");
  ASSERT_EQ(host::RenameNoReplace((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  EXPECT_FALSE(HostExists(dir / "a.txt"));
  EXPECT_EQ(InodeOf(dir / "b.txt"), inode);
  EXPECT_EQ(ReadHostFile(dir / "other-name.txt"), "a");

  WriteHostFile(dir / "c.txt", "c");
  errno = 0;
  EXPECT_EQ(host::RenameNoReplace((dir / "c.txt").c_str(), (dir / "b.txt").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadHostFile(dir / "c.txt"), "c");
  EXPECT_EQ(ReadHostFile(dir / "b.txt"), "a");

  ASSERT_EQ(symlink("b.txt", (dir / "link").c_str()), 0);
  ASSERT_EQ(host::RenameNoReplace((dir / "link").c_str(), (dir / "moved-link").c_str()), 0);
  char target[16] = {};
  EXPECT_EQ(readlink((dir / "moved-link").c_str(), target, sizeof target - 1), 5);
  EXPECT_STREQ(target, "b.txt");
  EXPECT_EQ(InodeOf(dir / "b.txt"), inode);

  // A directory: moved, or left for the caller's plain rename.
  test::MakeHostDirectory(dir / "sub");
  const int moved = host::RenameNoReplace((dir / "sub").c_str(), (dir / "sub2").c_str());
  if (moved != 0) {
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(HostExists(dir / "sub"));
  }
}

// Where the old name cannot be removed, the new one goes again: the file is
// never left under two names by a refused move. Run by a user whom directory
// permissions stop (nobody, when the tests run as root).
TEST(HostCompatTest, RenameNoReplaceRefusedLeavesOneName) {
  const std::optional<uid_t> user = test::UnprivilegedUser();
  if (geteuid() == 0 && !user) GTEST_SKIP() << "no user whom directory permissions stop";
  test::TempDir dir;
  test::MakeHostDirectory(dir / "locked");
  test::MakeHostDirectory(dir / "open");
  WriteHostFile(dir / "locked/file", "x");
  // Its own file: Linux lets no one else link to it (protected_hardlinks).
  if (user) {
    ASSERT_EQ(chown((dir / "locked/file").c_str(), *user, *user), 0);
  }
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (user && (setgid(*user) != 0 || setuid(*user) != 0)) _exit(100);
    if (access((dir / "locked/file").c_str(), F_OK) != 0) _exit(101);
    const int result =
        host::RenameNoReplace((dir / "locked/file").c_str(), (dir / "open/file").c_str());
    _exit(result == 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "the user cannot reach " << dir.Path();
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: moved; 2: another error than EACCES";
  EXPECT_EQ(ReadHostFile(dir / "locked/file"), "x");
  EXPECT_FALSE(HostExists(dir / "open/file"));
}

// An unnamed file, where the host has them, takes a free name only; where it
// has none, the answer is EOPNOTSUPP and the caller names its file itself.
TEST(HostCompatTest, UnnamedFilesTakeOnlyAFreeName) {
  test::TempDir dir;
  const int fd = host::OpenUnnamedFile(dir.Path().c_str());
  if (fd < 0) {
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_FALSE(host::kLinuxCalls) << "no unnamed file on this Linux file system";
    return;
  }
  ASSERT_EQ(write(fd, "new", 3), 3);
  WriteHostFile(dir / "taken", "old");
  errno = 0;
  EXPECT_EQ(host::NameUnnamedFile(fd, (dir / "taken").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadHostFile(dir / "taken"), "old");
  EXPECT_EQ(host::NameUnnamedFile(fd, (dir / "free").c_str()), 0);
  EXPECT_EQ(ReadHostFile(dir / "free"), "new");
  close(fd);
}

// Descriptors given to be closed are closed, runs of them together, and a
// descriptor between two of them that was not given stays open.
TEST(HostCompatTest, DescriptorsClosedTogetherSpareTheOnesBetween) {
  std::vector<int> opened;
  for (int i = 0; i < 7; ++i) {
    opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(opened.back(), 0);
  }
  // Given out of order, with the fourth kept: two runs on either side of it.
  std::vector<int> closing = {opened[6], opened[1], opened[0], opened[4], opened[2], opened[5]};
  host::CloseDescriptors(closing);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(fcntl(opened[i], F_GETFD) != -1, i == 3) << "descriptor " << i;
  }
  close(opened[3]);
}

// Where the kernel refuses to link a descriptor (before Linux 6.10 without
// CAP_DAC_READ_SEARCH; since then also for a file opened under other
// credentials), unnamed files are named through /proc, and a process that
// had linked from descriptors before goes on naming them.
TEST(HostCompatTest, UnnamedFilesAreNamedWhereLinkingADescriptorIsRefused) {
  if (!host::kLinuxCalls) GTEST_SKIP() << "no unnamed files in this build";
  test::TempDir dir;
  const auto open = [&dir](const char* content) {
    const int fd = host::OpenUnnamedFile(dir.Path().c_str());
    if (fd >= 0 && write(fd, content, 3) != 3) return -1;
    return fd;
  };
  const auto name = [&dir](int fd, const char* name) {
    const bool named = fd >= 0 && host::NameUnnamedFile(fd, (dir / name).c_str()) == 0;
    if (fd >= 0) close(fd);
    return named;
  };
  ASSERT_TRUE(name(open("one"), "before"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened under the credentials the process starts with, named under
    // new ones that lack the capability.
    const int first = open("two");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(100);
    data[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(101);
    const int refused = linkat(first, "", AT_FDCWD, (dir / "probe").c_str(), AT_EMPTY_PATH);
    if (refused == 0 || errno != ENOENT) _exit(102);
    _exit(name(first, "first") && name(open("333"), "second") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 102) GTEST_SKIP() << "this kernel links the descriptor anyway";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadHostFile(dir / "first"), "two");
  EXPECT_EQ(ReadHostFile(dir / "second"), "333");
}

// The whole-file lock stands against another process's record lock, of
// either kind, and against nothing once that process has ended.
TEST(HostCompatTest, WholeFileLockMeetsAnotherProcesssLock) {
  test::TempDir dir;
  WriteHostFile(dir / "image", std::string(512, '\0'));
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open((dir / "image").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;  // one byte, as an emulator marks its image
    lock.l_len = 1;
    const bool held = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    (void)!write(ready[1], held ? "y" : "n", 1);
    char wait = 0;
    (void)!read(done[0], &wait, 1);
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  const int fd = open((dir / "image").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(host::LockWholeFile(fd, true), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  EXPECT_EQ(host::LockWholeFile(fd, false), 0);  // readers share
  (void)!write(done[1], "x", 1);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(host::LockWholeFile(fd, true), 0);
  EXPECT_EQ(host::SyncData(fd), 0);
  close(fd);
  for (const int end : {ready[0], ready[1], done[0], done[1]}) close(end);
}

}  // namespace
}  // namespace qinstall
