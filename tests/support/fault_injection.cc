#include "tests/support/fault_injection.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace qinstall::test {

namespace {

namespace fs = std::filesystem;

// A scratch file for a child's standard input.
int ScratchFile(std::string& path) {
  path = fs::temp_directory_path() / "qinstall-child-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  return fd;
}

// In the child, after fork: only async-signal-safe calls, then exec.
[[noreturn]] void BecomeChild(const ChildRun& run, int input, int output, int errors,
                              char* const* argv, char* const* envp) {
  dup2(input, STDIN_FILENO);
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
  if (run.fileSizeLimit) {
    // Left as a shell's `ulimit -f` leaves it: the program must ignore it
    // itself to fail the write instead of dying.
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{*run.fileSizeLimit, *run.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (run.memoryLimit) {
    const rlimit limit{*run.memoryLimit, *run.memoryLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (run.openFilesLimit) {
    const rlimit limit{*run.openFilesLimit, *run.openFilesLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (run.cores != 0) {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) _exit(126);
    cpu_set_t kept;
    CPU_ZERO(&kept);
    for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < static_cast<int>(run.cores);
         ++core) {
      if (CPU_ISSET(core, &cores)) {
        CPU_SET(core, &kept);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof kept, &kept) != 0) _exit(126);
  }
  for (const int fd : run.closed) close(fd);
  if (run.user) {
    const gid_t group = static_cast<gid_t>(*run.user);
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(*run.user, *run.user, *run.user) != 0) {
      _exit(126);
    }
  }
  execve(argv[0], argv, envp);
  _exit(127);
}

// Whether this process has a mount namespace of its own yet.
bool PrivateMounts(std::string& why) {
  static int state = 0;  // 0 not tried, 1 done, -1 refused
  static std::string reason;
  if (state == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      state = -1;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("making mounts private: ") + std::strerror(errno);
      state = -1;
    } else {
      state = 1;
    }
  }
  why = reason;
  return state == 1;
}

std::string Describe(const fs::directory_entry& entry) {
  struct stat info {};
  if (lstat(entry.path().c_str(), &info) != 0) return "vanished";
  const std::string mode = std::to_string(info.st_mode & 07777);
  if (S_ISLNK(info.st_mode)) return "link -> " + fs::read_symlink(entry.path()).string();
  if (S_ISDIR(info.st_mode)) return "directory " + mode;
  if (!S_ISREG(info.st_mode)) return "special " + mode;
  return "file " + mode + " " + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + " " +
         std::to_string(std::hash<std::string>{}(ReadHostFile(entry.path()))) + " " +
         std::to_string(info.st_size);
}

bool Within(const std::string& path, const std::string& directory) {
  return path == directory || path.starts_with(directory + "/");
}

// Reads both pipes to their end, whichever the child fills first.
void Drain(int output, int errors, ChildEnd& end) {
  pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  std::string* into[2] = {&end.output, &end.errors};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
}

}  // namespace

ChildEnd RunChild(const ChildRun& run) { return StartedChild(run).Finish(); }

StartedChild::StartedChild(const ChildRun& run) {
  // Standard input from a file; the outputs through pipes, which no file
  // size limit cuts short.
  std::string inputPath;
  const int input = ScratchFile(inputPath);
  WriteHostFile(inputPath, run.input);
  unlink(inputPath.c_str());
  int output[2], errors[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  for (const auto& [name, value] : run.environment) environment.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const std::string& word : run.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  for (const std::string& word : environment) envp.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) BecomeChild(run, input, output[1], errors[1], argv.data(), envp.data());
  close(input);
  close(output[1]);
  close(errors[1]);
  output_ = output[0];
  errors_ = errors[0];
}

StartedChild::~StartedChild() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Finish();
}

ChildEnd StartedChild::Finish() {
  ChildEnd end;
  if (pid_ <= 0) return end;
  Drain(output_, errors_, end);
  int waited = 0;
  while (waitpid(pid_, &waited, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  end.status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
  return end;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::string BuiltProgram(std::string_view name) {
  return std::string(QI_BINARY_DIR) + "/" + std::string(name);
}

std::optional<uid_t> UnprivilegedUser() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || nobody->pw_uid == 0) return std::nullopt;
  return nobody->pw_uid;
}

std::string ProgramForUser(std::string_view name, const std::string& directory, uid_t user,
                           std::string& why) {
  const std::string copy = directory + "/" + std::string(name);
  std::error_code error;
  fs::create_directories(directory, error);
  if (!error) {
    fs::copy_file(BuiltProgram(name), copy, fs::copy_options::overwrite_existing, error);
  }
  if (error || chmod(directory.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
    why = "cannot copy " + std::string(name) + " to " + directory;
    return {};
  }
  // Whether the user can run it: the directories above may still be closed.
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const gid_t group = static_cast<gid_t>(user);
    const bool can = setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
                     setresuid(user, user, user) == 0 && access(copy.c_str(), X_OK) == 0;
    _exit(can ? 0 : 1);
  }
  int waited = 0;
  while (waitpid(child, &waited, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(waited) || WEXITSTATUS(waited) != 0) {
    why = "user " + std::to_string(user) + " cannot reach " + copy +
          " (set TMPDIR to a directory every user can enter)";
    return {};
  }
  return copy;
}

std::unique_ptr<ScopedMount> ScopedMount::Tmpfs(const std::string& path, std::size_t bytes,
                                                std::string& why) {
  if (!PrivateMounts(why)) return nullptr;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mount -t tmpfs: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ScopedMount>(new ScopedMount(path));
}

ScopedMount::~ScopedMount() { umount2(path_.c_str(), MNT_DETACH); }

bool ScopedMount::MakeReadOnly() {
  return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

Tree RecordTree(const std::string& root) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    tree[fs::relative(it->path(), root).string()] = Describe(*it);
  }
  return tree;
}

std::vector<std::string> ChangesOutside(const Tree& before, const Tree& after,
                                        const std::vector<std::string>& allowed) {
  std::vector<std::string> changes;
  auto note = [&](const std::string& path, const std::string& what) {
    for (const std::string& directory : allowed) {
      if (Within(path, directory)) return;
    }
    changes.push_back(path + ": " + what);
  };
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      note(path, "removed (was " + was + ")");
    } else if (now->second != was) {
      note(path, was + " became " + now->second);
    }
  }
  for (const auto& [path, is] : after) {
    if (!before.contains(path)) note(path, "added (" + is + ")");
  }
  return changes;
}

TriggerTerminal::TriggerTerminal(std::string keys, std::string text, std::function<void()> action)
    : HeadlessTerminal(TerminalStreams::keys, TerminalStreams::snapshots),
      text_(std::move(text)),
      action_(std::move(action)) {
  TerminalStreams::keys.str(std::move(keys));
}

void TriggerTerminal::Check(const Screen& screen) {
  if (fired_) return;
  for (int row = 0; row < screen.Rows(); ++row) {
    if (screen.RowText(row).find(text_) == std::string::npos) continue;
    fired_ = true;
    action_();
    return;
  }
}

void TriggerTerminal::Present(const Screen& screen) { Check(screen); }

void TriggerTerminal::PresentNow(const Screen& screen) { Check(screen); }

void TriggerTerminal::AwaitingAnswer(const Screen& screen) {
  Check(screen);
  HeadlessTerminal::AwaitingAnswer(screen);
}

}  // namespace qinstall::test
