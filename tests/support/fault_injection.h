// Faults for the hardening tests, made with real limits of the host: the
// programs run as child processes (with a file size limit, or as another
// user), small or read-only file systems mounted where the sandbox allows,
// a whole directory tree recorded to prove what a run did not touch, and a
// headless terminal that acts on the file system when a given text shows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/headless_terminal.h"
#include "tests/support/system_fixture.h"

namespace qinstall::test {

struct ChildRun {
  std::vector<std::string> arguments;  // [0] is the program
  std::string directory;               // the working directory
  // Set on top of a small clean environment (PATH, LC_ALL=C.UTF-8).
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // standard input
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
};

struct ChildEnd {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string output;
  std::string errors;
};

ChildEnd RunChild(const ChildRun& run);

// A child started and not yet waited for, to be signalled meanwhile or run
// beside another; Finish reads its outputs and waits for its end.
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
};

// Whether the tests run under AddressSanitizer, whose shadow memory cannot
// live under an address space limit.
bool UnderAddressSanitizer();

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

// A tmpfs mounted for the life of the object, in a mount namespace of this
// process's own, so that no mount outlives the test process.
class ScopedMount {
 public:
  // Mounts `bytes` of tmpfs at `path` (an existing directory); null, with
  // `why` set, where the sandbox does not permit it.
  static std::unique_ptr<ScopedMount> Tmpfs(const std::string& path, std::size_t bytes,
                                            std::string& why);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // Makes the mount read-only from now on; false when not permitted.
  bool MakeReadOnly();

 private:
  explicit ScopedMount(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Every entry below a host directory, each with what a change would alter:
// type, permissions, size, content, last-write time, or a link's target.
using Tree = std::map<std::string, std::string>;
Tree RecordTree(const std::string& root);
// The entries that differ between two records, outside the given
// directories (paths relative to the root, '/'-separated).
std::vector<std::string> ChangesOutside(const Tree& before, const Tree& after,
                                        const std::vector<std::string>& allowed);

// The headless back-end that runs an action once, the first time a screen
// holding `text` is presented or awaits an answer; the keys come from
// `keys`, the snapshots are kept.
class TriggerTerminal : private TerminalStreams, public HeadlessTerminal {
 public:
  TriggerTerminal(std::string keys, std::string text, std::function<void()> action);

  void Present(const Screen& screen) override;
  void PresentNow(const Screen& screen) override;
  void AwaitingAnswer(const Screen& screen) override;

  bool Fired() const { return fired_; }
  std::string Snapshots() const { return snapshots.str(); }

 private:
  void Check(const Screen& screen);

  std::string text_;
  std::function<void()> action_;
  bool fired_ = false;
};

}  // namespace qinstall::test
