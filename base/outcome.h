// How a run ends, and values that carry an early end up to the driver.
//
// Errors are values here, as in the system itself: a stage that must end the
// run (a member file that cannot be created, memory refused, input that ended
// while an answer was awaited, Ctrl-C) returns a Stop, and every caller passes
// it up unchanged. Only the program's entry point turns it into an exit.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

namespace qinstall {

// The program's exit statuses (users and scripts rely on these numbers).
enum class ExitStatus : int {
  kOk = 0,
  kFatal = 1,         // a member file could not be created or written; memory refused
  kNoArchive = 2,     // the extract-only mode found no archive it could open
  kInputEnded = 3,    // input ended while an answer was awaited (headless)
  kNoTerminal = 4,    // no usable terminal, or one smaller than 80 x 25
  kDamaged = 5,       // the run ended normally but an archive was damaged
  kStepFailed = 6,    // the run reached its end, but a step failed (reason on stderr)
  kUsage = 64,        // the command line or the named answers were refused (EX_USAGE)
  kInterrupted = 130  // Ctrl-C, as shells report an interrupted program
};

// The run ends early with this status. `message`, when set, is a static text
// that the entry point writes to standard error once the screen is restored.
struct Stop {
  ExitStatus status;
  const char* message = nullptr;
};

// Either a value or a Stop.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: a plain value is success
  Outcome(Stop stop) : stop_(stop) {}             // NOLINT: so is passing a Stop up

  bool Stopped() const { return !value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  Stop GetStop() const {
    assert(Stopped());
    return stop_;
  }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Stop stop_{ExitStatus::kOk};
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Stop stop) : stopped_(true), stop_(stop) {}  // NOLINT

  bool Stopped() const { return stopped_; }
  explicit operator bool() const { return !stopped_; }
  Stop GetStop() const {
    assert(stopped_);
    return stop_;
  }

 private:
  bool stopped_ = false;
  Stop stop_{ExitStatus::kOk};
};

}  // namespace qinstall
