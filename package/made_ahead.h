// Small members' files made on a thread of their own while the caller's
// thread names them in order.
//
// Unpacking many small members is bound by the file operations, six system
// calls a file. Creating, writing and stamping a new file touches only that
// file, so it can run on another core ahead of the member's turn; naming it
// (and every check of the name, every line of output) stays on the caller's
// thread, in the archive's order, after the members before it. The files
// made ahead have no name (FileMaker), so a killed run leaves none of them.
//
// The caller fills the next file (Next, Add) and takes the oldest back
// (Oldest, Done), on one thread, never adding more files than the capacity
// ahead of what it took. A file comes back unmade when its making failed (a
// full disk, say): nothing more is made then, and the caller takes every
// waiting file back (TakeBack, which drops the files made after it, so that
// the room they took is free) and makes them itself, as it would without
// this: what fails, fails as it would without this.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "files/file_replacement.h"

namespace qinstall {

// Members up to this size are made ahead; a larger one is written as it is
// read, so that what is held in memory stays small.
inline constexpr std::size_t kMadeAheadLimit = 64 * 1024;
// Files made ahead of their turn, at most.
inline constexpr std::size_t kMadeAheadFiles = 32;
// A making thread that caught up is woken once this many files wait for it
// (or when the oldest is wanted): woken for each, it would cost the naming
// thread a wake-up and itself a sleep per file.
inline constexpr std::size_t kMadeAheadBurst = 8;

template <typename Member>
class FilesMadeAhead {
 public:
  struct File {
    Member member;  // what the caller needs at the member's turn
    std::vector<std::uint8_t> bytes;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::unique_ptr<MadeFile> made;  // null when not made
    std::exception_ptr failure;      // what the making threw
  };

  // `maker` must outlive this object. One thread makes: a second one, on
  // the same directory, mostly waits for the first (new files and named
  // ones pass through one list of the file system).
  FilesMadeAhead(FileMaker& maker, std::size_t capacity) : maker_(maker), files_(capacity) {
    const EndingSignalsHeldBack quiet;  // for the thread, for good
    thread_ = std::thread([this] { Serve(); });
  }
  // Files made and not taken are dropped, unnamed.
  ~FilesMadeAhead() {
    stopped_.store(true);
    {
      const std::lock_guard lock(mutex_);
      closing_.store(true);
    }
    addedOne_.notify_one();
    thread_.join();
  }
  FilesMadeAhead(const FilesMadeAhead&) = delete;
  FilesMadeAhead& operator=(const FilesMadeAhead&) = delete;

  // Files added and not yet taken.
  std::size_t Waiting() const { return added_.load(std::memory_order_relaxed) - taken_; }
  bool Full() const { return Waiting() == files_.size(); }

  // The file to fill next (its bytes keep their capacity from before); only
  // while not Full.
  File& Next() { return files_[added_.load(std::memory_order_relaxed) % files_.size()]; }
  // Hands the filled file to the making thread.
  void Add() {
    const std::uint32_t added = added_.fetch_add(1) + 1;
    if (makerSleeps_.load() && Unmade(added) >= Burst()) Wake(addedOne_);
  }

  // The oldest file added and not taken, once its making is over; nullptr
  // when none waits. Rather than wait for it idle, this thread does the
  // maker's tidying meanwhile.
  File* Oldest() {
    if (Waiting() == 0) return nullptr;
    if (made_.load() == taken_) {
      wanted_.store(true);
      if (makerSleeps_.load()) Wake(addedOne_);
      maker_.Tidy();
      Sleep(callerSleeps_, madeOne_, [this] { return made_.load() != taken_; });
    }
    File& file = files_[taken_ % files_.size()];
    if (file.failure) std::rethrow_exception(std::exchange(file.failure, nullptr));
    return &file;
  }
  // Frees the oldest file's place (a made file it still holds is dropped).
  // Once none waits, the files named since are closed: the caller is about
  // to make files itself (a large member, or every one after a failed
  // making), and under a low limit of open files it needs their descriptors.
  void Done() {
    files_[taken_ % files_.size()].made.reset();
    ++taken_;
    if (Waiting() == 0) maker_.Tidy();
  }

  // Stops the making and gives every waiting file back, oldest first, with
  // its member and bytes; the files made of them are dropped, so that the
  // room they took is free again.
  std::vector<File> TakeBack() {
    stopped_.store(true);
    std::vector<File> waiting;
    while (File* file = Oldest()) {
      File& kept = waiting.emplace_back();
      kept.member = std::move(file->member);
      kept.bytes = std::move(file->bytes);
      Done();
    }
    return waiting;
  }

 private:
  // The making thread: every file added, in order.
  void Serve() {
    std::uint32_t made = 0;
    for (;;) {
      if (made == added_.load()) {
        Sleep(makerSleeps_, addedOne_, [this, made] {
          const std::uint32_t unmade = added_.load() - made;
          return closing_.load() || unmade >= Burst() || (unmade > 0 && wanted_.load());
        });
        wanted_.store(false);
        if (closing_.load()) return;
        continue;
      }
      File& file = files_[made % files_.size()];
      file.made.reset();
      if (!stopped_.load()) {
        try {
          if (maker_.Make(file.bytes, file.date, file.time, file.made) != ResultCode::kOk) {
            stopped_.store(true);
          }
        } catch (...) {
          file.failure = std::current_exception();
          stopped_.store(true);
        }
      }
      made_.store(++made);
      if (callerSleeps_.load()) Wake(madeOne_);
    }
  }

  // Files added and not yet made, of `added`.
  std::uint32_t Unmade(std::uint32_t added) const { return added - made_.load(); }
  // Never more than the ring holds, or the caller could wait for a burst
  // that cannot come.
  std::uint32_t Burst() const {
    return static_cast<std::uint32_t>(std::min(kMadeAheadBurst, files_.size()));
  }

  // Each side sleeps only when the other has nothing for it, and is woken
  // only when it sleeps: a wake-up per file would cost more than the file.
  // `sleeps` is set before `ready` is looked at, and the other side changes
  // the count (or `wanted_`) before it looks at `sleeps`, so one of them
  // sees the other.
  template <typename Ready>
  void Sleep(std::atomic<bool>& sleeps, std::condition_variable& woken, Ready ready) {
    std::unique_lock lock(mutex_);
    sleeps.store(true);
    woken.wait(lock, ready);
    sleeps.store(false);
  }
  void Wake(std::condition_variable& woken) {
    { const std::lock_guard lock(mutex_); }
    woken.notify_one();
  }

  FileMaker& maker_;
  std::vector<File> files_;  // a ring: file n at n % size
  // Counts of files, wrapping: added by the caller, made by the thread.
  std::atomic<std::uint32_t> added_{0};
  std::atomic<std::uint32_t> made_{0};
  std::uint32_t taken_ = 0;  // the caller's
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable addedOne_;
  std::condition_variable madeOne_;
  std::atomic<bool> makerSleeps_{false};
  std::atomic<bool> callerSleeps_{false};
  std::atomic<bool> wanted_{false};   // the caller waits for the oldest
  std::atomic<bool> closing_{false};  // changed under mutex_
  std::thread thread_;
};

}  // namespace qinstall
