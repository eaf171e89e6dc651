#include "package/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/process.h"
#include "base/threads.h"

namespace qinstall {

namespace {

// Chunks hold a whole block and its headers, so a block's data are never
// split between two of them.
constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr std::size_t kChunks = 8;
// A batch takes blocks until their data would pass 64 KiB or it holds eight.
// Woken for one small block, a worker spends longer waking than expanding
// it, and even a whole block (some 130 microseconds of work) loses a good
// share of its time to the hand-over. The count bounds a batch's expansion,
// each block expanding to at most kBlockCapacity bytes.
constexpr std::size_t kBatchInput = 64 * 1024;
constexpr std::size_t kBatchBlocks = 8;
// Enough batches per worker that none waits while the reader catches up.
constexpr std::size_t kJobsPerWorker = 3;

std::uint16_t Word(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

ReadAheadSource::ReadAheadSource(ByteSource& source, unsigned workers)
    : source_(source),
      chunks_(0, kChunks, nullptr),
      jobs_(std::max(workers, 1u), std::max(workers, 1u) * kJobsPerWorker, [](Job& job, unsigned) {
        std::size_t at = 0;
        for (BatchedBlock& block : job.blocks) {
          block.outputAt = at;
          if (!block.whole) continue;
          block.expansion = ExpandBlock(job.input.data() + block.inputAt, job.output.get() + at,
                                        block.length, kBlockCapacity);
          at += block.expansion.produced;
        }
      }) {
  for (Chunk& chunk : chunks_.AllSlots()) chunk.bytes.reserve(kChunkBytes);
  for (Job& job : jobs_.AllSlots()) {
    job.blocks.reserve(kBatchBlocks);
    job.input.reserve(kBatchInput);
    job.output = std::make_unique_for_overwrite<std::uint8_t[]>(kBatchBlocks * kBlockCapacity);
  }
  const EndingSignalsHeldBack quiet;  // for the walk, for good
  std::vector<std::thread> started;
  if (StartThread(started, [this] { Walk(); })) {
    walker_ = std::move(started.front());
  } else {
    // No thread for the walk: the reader reads the source itself.
    direct_ = true;
  }
}

ReadAheadSource::~ReadAheadSource() { Stop(); }

void ReadAheadSource::Stop() {
  chunks_.Cancel();
  jobs_.Cancel();
  if (walker_.joinable()) walker_.join();
  chunk_ = nullptr;
  job_ = nullptr;
  ended_ = true;
  stopped_ = true;
}

// The same walk as the reader's, on the bytes as they come: member headers,
// block headers, block data, end blocks. Where the reader would stop (an
// over-long block), the walk stops guessing and passes the rest on as it is.
void ReadAheadSource::Walk() {
  try {
    WalkAhead();
  } catch (...) {
    // Memory refused here is raised on the reader's thread, where the
    // program ends on it; the reader never takes the missing rest for the
    // archive's end.
    failure_ = std::current_exception();
    chunks_.Cancel();
    jobs_.Cancel();
  }
}

void ReadAheadSource::WalkAhead() {
  RunAsBatchWork();
  filling_ = chunks_.Acquire();
  if (!filling_) return;
  filling_->bytes.clear();
  bool guessing = true;
  bool more = true;
  while (more && guessing) {
    if (Pass(kMemberHeaderSize, nullptr) < kMemberHeaderSize) {
      more = false;
      break;
    }
    for (;;) {
      if (Pass(kBlockHeaderSize, nullptr) < kBlockHeaderSize) {
        more = false;
        break;
      }
      if (!filling_) return;
      const std::uint8_t* header = filling_->bytes.data() + filling_->bytes.size() - 3;
      const std::uint16_t length = Word(header);
      const std::uint8_t kind = header[2];
      if (kind == kEndBlock) break;
      if (length > kBlockCapacity) {
        guessing = false;
        break;
      }
      if (kind == kStoredBlock) {
        if (Pass(length, nullptr) < length) more = false;
        if (!more) break;
        continue;
      }
      // A batch closes before a block whose data would not fit it, or would
      // not fit the chunk being filled: its blocks are handed to the workers
      // before the reader can reach them.
      if (batch_ &&
          (batch_->blocks.size() == kBatchBlocks || batch_->input.size() + length > kBatchInput ||
           filling_->bytes.size() + length > kChunkBytes)) {
        SubmitBatch();
      }
      if (!batch_) {
        // The slot is taken only after what came before has been handed
        // over: the reader may need those bytes to free a slot.
        if (!Publish()) return;
        batch_ = jobs_.Acquire();
        if (!batch_) return;
        batch_->blocks.clear();
        batch_->input.clear();
        batch_->next = 0;
      }
      BatchedBlock& block = batch_->blocks.emplace_back();
      block.start = walked_;
      block.length = length;
      block.inputAt = batch_->input.size();
      batch_->input.resize(block.inputAt + length);
      const std::size_t count = Pass(length, batch_->input.data() + block.inputAt);
      block.whole = count == length;
      if (!block.whole) {
        more = false;
        break;
      }
      if (batch_->input.size() >= kBatchInput) SubmitBatch();
    }
  }
  SubmitBatch();
  jobs_.Close();
  while (more) {
    if (Pass(kChunkBytes, nullptr) == 0) more = false;
  }
  if (Publish()) chunks_.Close();
}

std::size_t ReadAheadSource::Pass(std::size_t count, std::uint8_t* into) {
  if (!filling_ || failed_.load(std::memory_order_relaxed)) return 0;
  if (filling_->bytes.size() + count > kChunkBytes && !Publish()) return 0;
  std::vector<std::uint8_t>& bytes = filling_->bytes;
  const std::size_t before = bytes.size();
  bytes.resize(before + count);
  const std::size_t read = ReadFully(source_, std::span(bytes).subspan(before, count));
  bytes.resize(before + read);
  if (into) std::memcpy(into, bytes.data() + before, read);
  walked_ += read;
  if (read < count && source_.Failed()) {
    failedErrno_.store(errno, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_relaxed);
  }
  return read;
}

void ReadAheadSource::SubmitBatch() {
  if (!batch_) return;
  jobs_.Submit();
  batch_ = nullptr;
}

bool ReadAheadSource::Publish() {
  if (!filling_) return false;  // cancelled
  SubmitBatch();
  if (filling_->bytes.empty()) return true;
  chunks_.Submit();
  filling_ = chunks_.Acquire();
  if (!filling_) return false;
  filling_->bytes.clear();
  return true;
}

// The chunk and the batch at the front are the reader's until it pops them:
// it keeps them at hand and goes to the pools (and their lock, which the
// other threads take all the time) only to move on.
std::size_t ReadAheadSource::Read(std::span<std::uint8_t> buffer) {
  if (direct_) {
    const std::size_t count = stopped_ ? 0 : source_.Read(buffer);
    position_ += count;
    return count;
  }
  DropJobsBefore(position_);
  while (!ended_ && !buffer.empty()) {
    if (!chunk_) chunk_ = chunks_.Front(OrderedPool<Chunk>::Wait::kForNext);
    if (!chunk_) {
      if (failure_ && !stopped_) std::rethrow_exception(failure_);
      ended_ = true;
      // What the walk met last is known here: its chunks are all taken.
      if (failed_.load(std::memory_order_relaxed)) {
        failedSeen_ = true;
        errno = failedErrno_.load(std::memory_order_relaxed);
      }
      break;
    }
    if (chunkOffset_ < chunk_->bytes.size()) {
      const std::size_t count = std::min(buffer.size(), chunk_->bytes.size() - chunkOffset_);
      std::memcpy(buffer.data(), chunk_->bytes.data() + chunkOffset_, count);
      chunkOffset_ += count;
      position_ += count;
      return count;
    }
    chunks_.Pop();
    chunk_ = nullptr;
    chunkOffset_ = 0;
  }
  return 0;
}

ReadAheadSource::Job* ReadAheadSource::FrontJob() {
  if (!job_) job_ = jobs_.Front(OrderedPool<Job>::Wait::kIfSubmitted);
  return job_;
}

void ReadAheadSource::PopJob() {
  jobs_.Pop();
  job_ = nullptr;
}

void ReadAheadSource::DropJobsBefore(std::uint64_t position) {
  if (direct_) return;
  while (Job* job = FrontJob()) {
    while (job->next < job->blocks.size()) {
      const BatchedBlock& block = job->blocks[job->next];
      if (block.start + block.length > position) return;
      ++job->next;
    }
    PopJob();
  }
}

bool ReadAheadSource::Expanded(std::size_t length, Expansion& expansion,
                               std::span<const std::uint8_t>& bytes) {
  if (direct_) return false;
  const std::uint64_t start = position_ - length;
  while (Job* job = FrontJob()) {
    while (job->next < job->blocks.size()) {
      const BatchedBlock& block = job->blocks[job->next];
      if (block.start > start) return false;
      if (block.start == start && block.length == length && block.whole) {
        // It stays where it is, its output in place, until the next call.
        expansion = block.expansion;
        bytes =
            std::span<const std::uint8_t>(job->output.get() + block.outputAt, expansion.produced);
        return true;
      }
      ++job->next;
    }
    PopJob();
  }
  return false;
}

}  // namespace qinstall
