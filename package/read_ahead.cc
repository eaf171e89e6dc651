#include "package/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qinstall {

namespace {

// Chunks hold a whole block and its headers, so a block's data are never
// split between two of them.
constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr std::size_t kChunks = 8;
// Enough blocks per worker that none waits while the reader catches up.
constexpr std::size_t kJobsPerWorker = 4;

std::uint16_t Word(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

ReadAheadSource::ReadAheadSource(ByteSource& source, unsigned workers)
    : source_(source),
      chunks_(0, kChunks, nullptr),
      jobs_(std::max(workers, 1u), std::max(workers, 1u) * kJobsPerWorker,
            [](Job& job, unsigned) {
              if (!job.whole) return;
              job.expansion = ExpandBlock(job.input.data(), job.output.data(), job.length,
                                          static_cast<std::uint16_t>(job.output.size()));
            }) {
  for (Chunk& chunk : chunks_.AllSlots()) chunk.bytes.reserve(kChunkBytes);
  for (Job& job : jobs_.AllSlots()) {
    job.input.resize(kBlockCapacity);
    job.output.resize(kBlockCapacity);
  }
  walker_ = std::thread([this] { Walk(); });
}

ReadAheadSource::~ReadAheadSource() { Stop(); }

void ReadAheadSource::Stop() {
  chunks_.Cancel();
  jobs_.Cancel();
  if (walker_.joinable()) walker_.join();
  ended_ = true;
  stopped_ = true;
}

// The same walk as the reader's, on the bytes as they come: member headers,
// block headers, block data, end blocks. Where the reader would stop (an
// over-long block), the walk stops guessing and passes the rest on as it is.
void ReadAheadSource::Walk() {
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
      // The job's slot is taken only after what came before has been handed
      // over: the reader may need those bytes to free a slot.
      if (!Publish()) return;
      Job* job = jobs_.Acquire();
      if (!job) return;
      job->start = walked_;
      job->length = length;
      const std::size_t count = Pass(length, job);
      job->whole = count == length;
      // Submitted before its bytes are handed over, so that the reader finds
      // it whenever it has read them.
      jobs_.Submit();
      if (!job->whole) {
        more = false;
        break;
      }
    }
  }
  jobs_.Close();
  while (more) {
    if (Pass(kChunkBytes, nullptr) == 0) more = false;
  }
  if (Publish()) chunks_.Close();
}

std::size_t ReadAheadSource::Pass(std::size_t count, Job* job) {
  if (!filling_ || failed_.load(std::memory_order_relaxed)) return 0;
  if (filling_->bytes.size() + count > kChunkBytes && !Publish()) return 0;
  std::vector<std::uint8_t>& bytes = filling_->bytes;
  const std::size_t before = bytes.size();
  bytes.resize(before + count);
  const std::size_t read = ReadFully(source_, std::span(bytes).subspan(before, count));
  bytes.resize(before + read);
  if (job) std::memcpy(job->input.data(), bytes.data() + before, read);
  walked_ += read;
  if (read < count && source_.Failed()) {
    failedErrno_.store(errno, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_relaxed);
  }
  return read;
}

bool ReadAheadSource::Publish() {
  if (!filling_) return false;  // cancelled
  if (filling_->bytes.empty()) return true;
  chunks_.Submit();
  filling_ = chunks_.Acquire();
  if (!filling_) return false;
  filling_->bytes.clear();
  return true;
}

std::size_t ReadAheadSource::Read(std::span<std::uint8_t> buffer) {
  DropJobsBefore(position_);
  while (!ended_ && !buffer.empty()) {
    Chunk* chunk = chunks_.Front(OrderedPool<Chunk>::Wait::kForNext);
    if (!chunk) {
      ended_ = true;
      // What the walk met last is known here: its chunks are all taken.
      if (failed_.load(std::memory_order_relaxed)) {
        failedSeen_ = true;
        errno = failedErrno_.load(std::memory_order_relaxed);
      }
      break;
    }
    if (chunkOffset_ < chunk->bytes.size()) {
      const std::size_t count = std::min(buffer.size(), chunk->bytes.size() - chunkOffset_);
      std::memcpy(buffer.data(), chunk->bytes.data() + chunkOffset_, count);
      chunkOffset_ += count;
      position_ += count;
      return count;
    }
    chunks_.Pop();
    chunkOffset_ = 0;
  }
  return 0;
}

void ReadAheadSource::DropJobsBefore(std::uint64_t position) {
  while (const Job* job = jobs_.Front(OrderedPool<Job>::Wait::kIfSubmitted)) {
    if (job->start + job->length > position) break;
    jobs_.Pop();
  }
}

bool ReadAheadSource::Expanded(std::size_t length, Expansion& expansion,
                               std::span<const std::uint8_t>& bytes) {
  const std::uint64_t start = position_ - length;
  for (;;) {
    const Job* job = jobs_.Front(OrderedPool<Job>::Wait::kIfSubmitted);
    if (!job || job->start > start) return false;
    if (job->start == start && job->length == length && job->whole) {
      // It stays at the front, its output in place, until the next call.
      expansion = job->expansion;
      bytes = std::span(job->output).first(expansion.produced);
      return true;
    }
    jobs_.Pop();
  }
}

}  // namespace qinstall
