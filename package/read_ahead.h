// Reading an archive on every core: a thread of its own reads the archive
// ahead and walks its members and blocks, a pool of workers expands the
// compressed blocks it finds, and the ArchiveReader on the caller's thread
// reads the same bytes in order, taking each block's expansion ready-made.
// Threads the system refuses are simply not there: without workers the walk
// expands the blocks itself, and without the walk the reader reads the
// source as it would without this.
//
// Blocks travel in batches: a job holds consecutive blocks up to 64 KiB of
// input, so that an archive of many small members costs a hand-over per
// batch, not per member (handing each block to a worker cost more than
// expanding it).
//
// The walk ahead is only a guess of where the reader will look: the reader
// keeps every rule of its own (damage, ends, trailing bytes), and expands a
// block itself whenever the guess has nothing for it. So what the reader
// reports, and where, is the same as with a plain source.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "package/archive.h"
#include "package/ordered_pool.h"

namespace qinstall {

class ReadAheadSource : public ByteSource {
 public:
  // Reads `source` on a thread of its own from here on; `workers` expand.
  ReadAheadSource(ByteSource& source, unsigned workers);
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  std::size_t Read(std::span<std::uint8_t> buffer) override;
  // A failed read of `source`, once the bytes before it were all read here
  // (errno is then the failed read's).
  bool Failed() const override { return direct_ ? source_.Failed() : failedSeen_; }
  bool Expanded(std::size_t length, Expansion& expansion,
                std::span<const std::uint8_t>& bytes) override;

  // Bytes read here so far, from where `source` stood.
  std::uint64_t Delivered() const { return position_; }
  // Ends the reading ahead: `source` is the caller's again (to move it, to
  // read it elsewhere), and nothing more is read here.
  void Stop();
  bool Stopped() const { return stopped_; }

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
  };
  struct BatchedBlock {
    std::uint64_t start = 0;  // of the block's data in the archive
    std::uint16_t length = 0;
    bool whole = false;        // all `length` bytes were read, so it was expanded
    std::size_t inputAt = 0;   // where its data lie in the job's input
    std::size_t outputAt = 0;  // where its expansion lies in the job's output
    Expansion expansion;
  };
  // Consecutive compressed blocks, expanded by one worker.
  struct Job {
    std::vector<BatchedBlock> blocks;
    std::vector<std::uint8_t> input;  // the blocks' data, one after another
    // Their expansions, one after another: room for a full batch, never
    // cleared (a page is first touched when a block expands into it).
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t next = 0;  // the first block the reader has not passed
  };

  // The thread ahead: its body, and what the body runs.
  void Walk();
  void WalkAhead();
  // Reads up to `count` bytes of `source_` into the chunk being filled
  // (handing it over first when they do not fit) and, when `into` is given,
  // there too; the count read.
  std::size_t Pass(std::size_t count, std::uint8_t* into = nullptr);
  // Hands the chunk being filled to the reader, the open batch first.
  bool Publish();
  // Hands the open batch to the workers.
  void SubmitBatch();

  // Passes the blocks whose data lie before `position`: the reader went by
  // them without asking.
  void DropJobsBefore(std::uint64_t position);
  // The batch at the front once done, or nullptr when the next is not yet
  // submitted; and the step past it.
  Job* FrontJob();
  void PopJob();

  ByteSource& source_;
  OrderedPool<Chunk> chunks_;
  OrderedPool<Job> jobs_;
  std::thread walker_;

  // Of the thread ahead.
  Chunk* filling_ = nullptr;
  Job* batch_ = nullptr;  // acquired, not yet submitted
  std::uint64_t walked_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<int> failedErrno_{0};
  std::exception_ptr failure_;  // what the walk raised, set before it cancels

  // Of the caller's thread.
  Chunk* chunk_ = nullptr;  // the front chunk, taken and not yet popped
  Job* job_ = nullptr;      // the front batch, done and not yet popped
  std::uint64_t position_ = 0;
  std::size_t chunkOffset_ = 0;
  bool ended_ = false;
  bool failedSeen_ = false;
  bool stopped_ = false;
  // No thread could be had for the walk: `source` is read here, as it is.
  bool direct_ = false;
};

}  // namespace qinstall
