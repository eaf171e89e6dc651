/*
 * Mounts small file systems, compares recorded directory trees and fires an action when a text
 * appears on the screen. Mounting first moves the process into its own mount namespace, once, and
 * the outcome is shared by later mounts. RecordTree turns each entry into a string, so
 * ChangesOutside can find differences by plain comparison. TriggerTerminal looks at the screens it
 * is handed until its text shows, then stays quiet.
 */
#include "tests/support/fault_injection.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.h"

namespace qinstall::test {

namespace {

namespace fs = std::filesystem;

// Whether this process has a mount namespace of its own yet.
bool PrivateMounts(std::string& why) {
  // The outcome is kept for the whole process: a refusal is not retried, and later callers get the
  // same reason.
  static int state = 0;  // 0 not tried, 1 done, -1 refused
  static std::string reason;
  if (state == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      // Recursive private propagation is needed as well, because a new namespace can inherit
      // shared mounts, through which a tmpfs would show up outside.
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

// Uses lstat so that a link is described by its own target text, not by what it points to.
// Directories carry no time, so adding a file inside one is reported for the file alone. Modes
// print in decimal: 0644 reads as 420.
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

// The added slash keeps siblings apart: "a/b" is within "a", but "ab" is not.
bool Within(const std::string& path, const std::string& directory) {
  return path == directory || path.starts_with(directory + "/");
}

}  // namespace

// The compiler either defines the macro or answers through __has_feature. That call sits in a
// nested #if because a preprocessor lacking it could not parse the expression.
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

std::unique_ptr<ScopedMount> ScopedMount::Tmpfs(const std::string& path, std::size_t bytes,
                                                std::string& why) {
  if (!PrivateMounts(why)) return nullptr;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mount -t tmpfs: ") + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<ScopedMount>(new ScopedMount(path));
}

// A lazy detach succeeds even while files on the mount are still open.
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

// Removed and altered entries come first, then added ones, each group in path order. A rename
// shows up as one removal and one addition.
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

// TerminalStreams is the first base, so both streams exist when HeadlessTerminal receives them;
// the keys are filled in afterwards.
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
    // Set before the action runs, so a screen presented from within the action cannot start it
    // again.
    fired_ = true;
    action_();
    return;
  }
}

void TriggerTerminal::Present(const Screen& screen) { Check(screen); }

void TriggerTerminal::PresentNow(const Screen& screen) { Check(screen); }

void TriggerTerminal::AwaitingAnswer(const Screen& screen) {
  // The check comes first, so the action has taken effect before the base class deals with the
  // prompt.
  Check(screen);
  HeadlessTerminal::AwaitingAnswer(screen);
}

}  // namespace qinstall::test
