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
// (Oldest, Done), on one thread, never adding more than Capacity files ahead
// of what it took. A file comes back unmade when its making failed (a full
// disk, say) or making stopped: the caller then makes it itself, as it would
// without this. Once one failed nothing more is made, and the caller drops
// the files made after it (Done) before it makes that one again, so that the
// room they took is free: what fails, fails as it would without this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "package/ordered_pool.h"
#include "platform/file_replacement.h"

namespace qinstall {

// Members up to this size are made ahead; a larger one is written as it is
// read, so that what is held in memory stays small.
inline constexpr std::size_t kMadeAheadLimit = 64 * 1024;
// Files made ahead of their turn, at most.
inline constexpr std::size_t kMadeAheadFiles = 32;

template <typename Member>
class FilesMadeAhead {
 public:
  struct File {
    Member member;  // what the caller needs at the member's turn
    std::vector<std::uint8_t> bytes;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::unique_ptr<PendingFile> made;  // null when not made
  };

  // `maker` must outlive this object. One thread makes: a second one, on
  // the same directory, mostly waits for the first (new files and named
  // ones pass through one list of the file system).
  FilesMadeAhead(FileMaker& maker, std::size_t capacity)
      : maker_(maker), pool_(1, capacity, [this](File& file, unsigned) { Make(file); }) {}
  // Files made and not taken are dropped, unnamed.
  ~FilesMadeAhead() { pool_.Cancel(); }
  FilesMadeAhead(const FilesMadeAhead&) = delete;
  FilesMadeAhead& operator=(const FilesMadeAhead&) = delete;

  // Files added and not yet taken.
  std::size_t Waiting() const { return waiting_; }
  bool Full() const { return waiting_ == pool_.Slots(); }

  // The file to fill next (its bytes keep their capacity from before); only
  // while not Full.
  File& Next() { return *pool_.Acquire(); }
  // Hands the filled file to the making thread.
  void Add() {
    ++waiting_;
    pool_.Submit();
  }

  // The oldest file added and not taken, once its making is over; nullptr
  // when none waits. Rather than wait for it idle, this thread does the
  // maker's tidying meanwhile.
  File* Oldest() {
    if (waiting_ == 0) return nullptr;
    if (!pool_.FrontDone()) maker_.Tidy();
    return pool_.Front(Pool::Wait::kIfSubmitted);
  }
  // Frees the oldest file's place (a made file it still holds is dropped).
  void Done() {
    File* const file = pool_.Front(Pool::Wait::kIfSubmitted);
    file->made.reset();
    --waiting_;
    pool_.Pop();
  }

  // Nothing more is made: files waiting come back as they are.
  void Stop() { stopped_.store(true); }

 private:
  using Pool = OrderedPool<File>;

  void Make(File& file) {
    file.made.reset();
    if (stopped_.load()) return;
    if (maker_.Make(file.bytes, file.date, file.time, file.made) != ResultCode::kOk) {
      stopped_.store(true);
    }
  }

  FileMaker& maker_;
  std::atomic<bool> stopped_{false};
  std::size_t waiting_ = 0;
  Pool pool_;  // last: its thread stops before the rest goes
};

}  // namespace qinstall
