#include "platform/temporary_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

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

void RemoveAndEnd(int signalNumber) {
  RemoveTemporaries();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

int NoteTemporary(const char* hostPath) {
  if (std::strlen(hostPath) >= PATH_MAX) return -1;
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

void RemoveTemporariesOnSignals() {
  for (const int signalNumber : kEndingSignals) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

EndingSignalsHeldBack::EndingSignalsHeldBack() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signalNumber : kEndingSignals) sigaddset(&ending, signalNumber);
  pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeldBack::~EndingSignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

}  // namespace qinstall
