// Faults for the hardening tests, made with real limits of the host: the
// programs run as child processes (child_process.h: with a file size limit,
// or as another user), small or read-only file systems mounted where the
// sandbox allows, a whole directory tree recorded to prove what a run did
// not touch, and a headless terminal that acts on the file system when a
// given text shows.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/headless_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/system_fixture.h"

namespace qinstall::test {

// Whether the tests run under AddressSanitizer, whose shadow memory cannot
// live under an address space limit.
bool UnderAddressSanitizer();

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
