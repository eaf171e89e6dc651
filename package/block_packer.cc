/*
 * Turns queued pieces into archive bytes in the order queued, compressing data blocks inline or on
 * a pool. Queue fills a piece and Emit hands its output to the writer. With a pool, pieces can
 * stay in flight until Finish, so callers must end with it.
 */
#include "package/block_packer.h"

namespace qinstall {

namespace {
// Enough blocks per worker that none waits while the writer catches up.
constexpr std::size_t kSlotsPerWorker = 3;
}  // namespace

// One worker or none leaves pool_ null, which Queue and Finish take as serial mode; encoders_[0]
// exists even then.
BlockPacker::BlockPacker(const PackOptions& options, unsigned workers, Write write)
    : options_(options), write_(std::move(write)), encoders_(workers < 1 ? 1 : workers) {
  if (workers <= 1) return;
  pool_ = std::make_unique<OrderedPool<Piece>>(
      workers, workers * kSlotsPerWorker, [this](Piece& piece, unsigned worker) {
        if (piece.kind != Piece::Kind::kBlock) return;
        piece.output.clear();
        encoders_[worker].Append(piece.input, options_, piece.output);
      });
}

BlockPacker::~BlockPacker() = default;

bool BlockPacker::Bytes(std::span<const std::uint8_t> bytes) {
  return Queue(Piece::Kind::kBytes, bytes, nullptr);
}

bool BlockPacker::Block(std::span<const std::uint8_t> data) {
  return Queue(Piece::Kind::kBlock, data, nullptr);
}

bool BlockPacker::Then(std::function<void()> done) {
  return Queue(Piece::Kind::kThen, {}, std::move(done));
}

bool BlockPacker::Queue(Piece::Kind kind, std::span<const std::uint8_t> bytes,
                        std::function<void()> then) {
  if (failed_) return false;
  if (!pool_) {
    serial_.kind = kind;
    serial_.then = std::move(then);
    if (kind == Piece::Kind::kBlock) {
      serial_.output.clear();
      encoders_[0].Append(bytes, options_, serial_.output);
    } else {
      serial_.output.assign(bytes.begin(), bytes.end());
    }
    Emit(serial_);
    return !failed_;
  }
  // The caller is producer and consumer: a full ring is emptied at its
  // front before a slot is asked for, so that Acquire never waits.
  if (inFlight_ == pool_->Slots()) WriteFront();
  Piece* piece = pool_->Acquire();
  piece->kind = kind;
  piece->then = std::move(then);
  if (kind == Piece::Kind::kBlock) {
    // Copied because a worker may read it after this call has returned.
    piece->input.assign(bytes.begin(), bytes.end());
  } else {
    piece->output.assign(bytes.begin(), bytes.end());
  }
  pool_->Submit();
  ++inFlight_;
  // Reflects earlier pieces only: this one's own write failure shows at a later call.
  return !failed_;
}

void BlockPacker::WriteFront() {
  Piece* piece = pool_->Front(OrderedPool<Piece>::Wait::kIfSubmitted);
  Emit(*piece);
  pool_->Pop();
  --inFlight_;
}

void BlockPacker::Emit(Piece& piece) {
  // After a failure pieces still leave the ring, but nothing more is written and no callback runs.
  if (failed_) return;
  if (piece.kind == Piece::Kind::kThen) {
    if (piece.then) piece.then();
    piece.then = nullptr;
    return;
  }
  if (!write_(piece.output)) {
    failed_ = true;
    return;
  }
  // Added only after a successful write, so a callback sees the total of the pieces before it.
  written_ += piece.output.size();
}

bool BlockPacker::Finish() {
  if (pool_) {
    while (inFlight_ > 0) WriteFront();
  }
  return !failed_;
}

}  // namespace qinstall
