#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qinstall {
namespace {

// Set by the compiler, not at start, so that a signal can never meet it
// half made; a handler may only read it if it takes no lock.
constinit std::atomic<void (*)()> endingCleanup{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void CleanUpAndEnd(int signalNumber) {
  RunEndingCleanup();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

void SetEndingCleanup(void (*cleanup)()) { endingCleanup.store(cleanup); }

void RunEndingCleanup() {
  if (void (*const cleanup)() = endingCleanup.load()) cleanup();
}

void CleanUpOnEndingSignals() {
  for (const int signalNumber : kEndingSignals) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = CleanUpAndEnd;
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

EndingSignalsHeldBack::~EndingSignalsHeldBack() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qinstall
