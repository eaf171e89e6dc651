#include "files/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/process.h"

namespace qinstall {
namespace {

// A slot is free, being filled, or holds a path the handler may remove.
enum SlotState : int { kFree, kFilling, kNoted };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};

// Enough for every worker of a pool plus the program's own files. Set up by
// the compiler, not at start: a quarter of a megabyte is touched only as
// slots are used.
constinit std::array<Slot, 64> slots;

constexpr std::string_view kPrefix = ".qi-";
constexpr std::string_view kSuffix = ".tmp";

}  // namespace

std::string TemporaryName() {
  static std::atomic<unsigned> counter{0};
  return std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) +
         std::string(kSuffix);
}

pid_t TemporaryOwner(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return 0;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  pid_t owner = 0;
  const std::string_view number = name.substr(0, dash);
  if (!digits(number) || !digits(name.substr(dash + 1)) ||
      std::from_chars(number.data(), number.data() + number.size(), owner).ec != std::errc() ||
      owner <= 0) {
    return 0;
  }
  return owner;
}

void HoldAsTemporary(int fd) {
  while (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
  }
}

void ReleaseAsTemporary(int fd) { flock(fd, LOCK_UN); }

void RemoveStaleTemporaries(const std::string& directory) {
  const int at = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return;
  DIR* listing = fdopendir(at);
  if (!listing) {
    close(at);
    return;
  }
  const pid_t self = getpid();
  const uid_t user = geteuid();
  while (const dirent* entry = readdir(listing)) {
    const pid_t owner = TemporaryOwner(entry->d_name);
    // Alive, or another user's to ask about: kept.
    if (owner == 0 || owner == self || kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int fd =
        openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    // Removed only while it is the file opened here, and no one holds it.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == user &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(at, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(listing);
}

int NoteTemporary(const char* hostPath) {
  if (std::strlen(hostPath) >= PATH_MAX) return -1;
  SetEndingCleanup(RemoveTemporaries);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::strcpy(slots[i].path, hostPath);
    slots[i].state.store(kNoted);
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetTemporary(int token) {
  if (token >= 0 && static_cast<std::size_t>(token) < slots.size()) {
    slots[static_cast<std::size_t>(token)].state.store(kFree);
  }
}

void RemoveTemporaries() {
  for (Slot& slot : slots) {
    if (slot.state.load() == kNoted) unlink(slot.path);
  }
}

}  // namespace qinstall
