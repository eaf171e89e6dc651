// What every program here sets up first, and how it ends on a signal.
//
// SIGINT, SIGTERM and SIGHUP end a run. Before it ends, one cleanup runs:
// the file layer's removal of the temporary names it noted (so that no
// ending signal leaves one behind), which it installs here when it notes
// its first. The handler installed by CleanUpOnEndingSignals runs it, and so
// does any handler installed later (the terminal's, which also gives the
// person their screen back) and a run that ends because memory was refused.
// This is process-wide state by necessity: a signal handler reaches nothing
// else.
#pragma once

#include <signal.h>

#include <array>

namespace qinstall {

// Opens standard input, output and error on /dev/null where they are closed,
// so that the first file a program opens never takes their place and
// receives its screen or its messages. Call first thing in main.
void OpenClosedStandardDescriptors();

// The signals that end a run.
inline constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

// Sets the cleanup of an ending run: a function that is safe inside a
// signal handler. The last one set is the one that runs.
void SetEndingCleanup(void (*cleanup)());
// Runs the cleanup, when one is set; safe inside a signal handler.
void RunEndingCleanup();

// For SIGINT, SIGTERM and SIGHUP where they are not ignored: run the
// cleanup, then end by the signal as before.
void CleanUpOnEndingSignals();

// Holds SIGINT, SIGTERM and SIGHUP back on this thread while it lives. A
// helper thread started meanwhile inherits them held back for good, so that
// the handlers run on the thread that does the file work, never on a helper
// while that thread is between the two steps of a rename it holds them back
// for.
class EndingSignalsHeldBack {
 public:
  EndingSignalsHeldBack();
  ~EndingSignalsHeldBack();
  EndingSignalsHeldBack(const EndingSignalsHeldBack&) = delete;
  EndingSignalsHeldBack& operator=(const EndingSignalsHeldBack&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qinstall
