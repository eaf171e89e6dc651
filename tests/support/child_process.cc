#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace qinstall::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the outputs are still read after a kill at the deadline: a
// process that left the child's group may hold them open.
constexpr std::chrono::seconds kAfterTheKill{10};

// A scratch file for a child's standard input.
int ScratchFile(std::string& path) {
  path = fs::temp_directory_path() / "qinstall-child-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  return fd;
}

bool SetLimit(int resource, std::optional<std::size_t> value) {
  if (!value) return true;
  const rlimit limit{*value, *value};
  return setrlimit(resource, &limit) == 0;
}

// In the child, after fork: only async-signal-safe calls, then exec.
[[noreturn]] void BecomeChild(const ChildRun& run, pid_t parent, int input, int output, int errors,
                              int started, char* const* argv, char* const* envp) {
  // A group of its own, so that the deadline kills whatever it started.
  setpgid(0, 0);
  // As a shell leaves them: what the test ignores or blocks is the program's
  // own to decide (SIGPIPE, SIGXFSZ).
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) sigaction(number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  dup2(input, STDIN_FILENO);
  dup2(output, STDOUT_FILENO);
  dup2(errors, STDERR_FILENO);
  if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
  if (!SetLimit(RLIMIT_FSIZE, run.fileSizeLimit) || !SetLimit(RLIMIT_AS, run.memoryLimit) ||
      !SetLimit(RLIMIT_NOFILE, run.openFilesLimit)) {
    _exit(126);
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
  // Set after the change of user, which clears it. A test killed at CTest's
  // deadline takes its children with it; a test already gone leaves none.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
  execve(argv[0], argv, envp);
  const int why = errno;
  (void)!write(started, &why, sizeof why);
  _exit(127);
}

// The clean environment under the run's own settings, NAME=VALUE each.
std::vector<std::string> Environment(const ChildRun& run) {
  std::vector<std::pair<std::string, std::string>> base = {{"PATH", "/usr/bin:/bin"},
                                                           {"LC_ALL", "C.UTF-8"}};
  if (const char* zone = std::getenv("TZ")) base.emplace_back("TZ", zone);
  std::vector<std::string> environment;
  for (const auto& [name, value] : base) {
    // `name` by an init-capture: clang 14 cannot capture a structured binding.
    const bool overridden =
        std::any_of(run.environment.begin(), run.environment.end(),
                    [&key = name](const auto& setting) { return setting.first == key; });
    if (!overridden) environment.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : run.environment) environment.push_back(name + "=" + value);
  return environment;
}

// Reads both pipes to their end, whichever the child fills first; at the
// deadline kills the child's group and reads on for a short while.
void Drain(pid_t child, int output, int errors, Clock::time_point deadline, ChildEnd& end) {
  pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  std::string* into[2] = {&end.output, &end.errors};
  int open = (output >= 0) + (errors >= 0);
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (end.overran) break;  // the outputs stayed open after the kill
      end.overran = true;
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      deadline = Clock::now() + kAfterTheKill;
      continue;
    }
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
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
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
}

}  // namespace

std::string Describe(const ChildEnd& end) {
  return "status " + std::to_string(end.status) + (end.overran ? " (killed at its deadline)" : "") +
         "\nstdout:\n" + end.output + "\nstderr:\n" + end.errors;
}

ChildEnd RunChild(const ChildRun& run) { return StartedChild(run).Finish(); }

StartedChild::StartedChild(const ChildRun& run) {
  // Standard input from a file; the outputs through pipes, which no file
  // size limit cuts short.
  std::string inputPath;
  const int input = ScratchFile(inputPath);
  WriteHostFile(inputPath, run.input);
  unlink(inputPath.c_str());
  int output[2] = {-1, -1}, errors[2], started[2];
  if ((run.output < 0 && pipe2(output, O_CLOEXEC) != 0) || pipe2(errors, O_CLOEXEC) != 0 ||
      pipe2(started, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  const std::vector<std::string> environment = Environment(run);
  std::vector<char*> argv, envp;
  for (const std::string& word : run.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  for (const std::string& word : environment) envp.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  deadline_ = Clock::now() + run.deadline;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    BecomeChild(run, parent, input, run.output < 0 ? output[1] : run.output, errors[1], started[1],
                argv.data(), envp.data());
  }
  setpgid(pid_, pid_);  // also here, so that a kill at once finds the group
  close(input);
  if (output[1] >= 0) close(output[1]);
  close(errors[1]);
  close(started[1]);
  output_ = output[0];
  errors_ = errors[0];
  // Back once the program runs (its exec closed this pipe) or could not
  // start (its status says so): what the test does next meets the program.
  int why = 0;
  while (read(started[0], &why, sizeof why) < 0 && errno == EINTR) {
  }
  close(started[0]);
}

StartedChild::~StartedChild() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  Finish();
}

ChildEnd StartedChild::Finish() {
  ChildEnd end;
  if (pid_ <= 0) return end;
  Drain(pid_, output_, errors_, deadline_, end);
  int waited = 0;
  for (;;) {
    const pid_t got = waitpid(pid_, &waited, end.overran ? 0 : WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) break;
    if (got == 0) {
      // The outputs closed and the child still runs (it closed them itself).
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        end.overran = true;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
      } else {
        usleep(1000);
      }
    }
  }
  pid_ = -1;
  end.status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
  return end;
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

}  // namespace qinstall::test
