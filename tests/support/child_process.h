// Programs run as child processes, the one way the tests start them: started
// as a shell starts a program (every signal at its default, none blocked),
// with the arguments, directory, environment, standard input, limits, cores,
// closed descriptors and user a test gives. Each run has a deadline: a child
// that outlives it is killed, with all it started, so that a hang fails the
// test instead of stopping the suite; a child also dies with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qinstall::test {

struct ChildRun {
  std::vector<std::string> arguments;  // [0] is the program
  std::string directory;               // the working directory (empty: the test's)
  // Set on top of a small clean environment (PATH, LC_ALL=C.UTF-8, and the
  // test's own TZ when it has one, so that local times agree); a name set
  // here wins over the same name there.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // standard input: a regular file that holds this
  // Standard output goes here (a descriptor of the test's, such as a pipe
  // whose reader is gone) instead of being captured.
  int output = -1;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ at its default (as `ulimit -f`
  // leaves it): a program that does not ignore it dies by it.
  std::optional<std::size_t> fileSizeLimit;
  std::optional<uid_t> user;  // runs as this user and its group of the same number
  // RLIMIT_AS in bytes: memory the program asks for beyond it is refused.
  std::optional<std::size_t> memoryLimit;
  // RLIMIT_NOFILE: descriptors numbered from it on cannot be opened.
  std::optional<std::size_t> openFilesLimit;
  // Standard descriptors (0, 1, 2) closed when the program starts.
  std::vector<int> closed;
  // Runs on the first this many cores of its mask only (0: on all), so that
  // the program takes itself for such a machine's (1: no helper threads).
  unsigned cores = 0;
  // Killed (SIGKILL, it and every process it started) when it runs longer,
  // counted from its start. Generous: the longest run of the tests takes
  // 3 s under AddressSanitizer on an idle machine. Shorter than a test's
  // own deadline (tests/deadlines.cmake), so that the run is reported.
  std::chrono::seconds deadline{60};
};

struct ChildEnd {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string output;
  std::string errors;
  bool overran = false;  // killed at its deadline
};

// Status, standard output and standard error, for a failed expectation.
std::string Describe(const ChildEnd& end);

ChildEnd RunChild(const ChildRun& run);

// A child started and not yet waited for, to be signalled meanwhile or run
// beside another: made once the program runs (a program that cannot start
// ends with status 127). Finish reads its outputs and waits for its end,
// killing it at its deadline. Start it on the thread that finishes it: the
// child dies when the thread that started it ends.
class StartedChild {
 public:
  explicit StartedChild(const ChildRun& run);
  ~StartedChild();  // kills a child not finished
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  pid_t Pid() const { return pid_; }
  ChildEnd Finish();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::chrono::steady_clock::time_point deadline_;
};

// The path of a program built beside the tests (qinstall, qar).
std::string BuiltProgram(std::string_view name);

// A user without privileges ("nobody"), when the tests run as root and the
// host has one; root ignores permission bits, so such tests need another.
std::optional<uid_t> UnprivilegedUser();

// A copy of the built program `name` in `directory` (made reachable), for a
// run as `user`: the build tree may lie where that user cannot enter (a home
// directory of mode 0700, a clone inside a `mktemp -d` directory). Empty, with
// `why` set, when the user cannot run the copy either.
std::string ProgramForUser(std::string_view name, const std::string& directory, uid_t user,
                           std::string& why);

}  // namespace qinstall::test
