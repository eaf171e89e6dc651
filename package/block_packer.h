// Packing an archive's blocks on every core: the caller queues the archive's
// pieces in order (member headers, data blocks, end blocks); a pool of
// workers compresses the data blocks; the pieces come out through `write` in
// the order they went in, on the caller's thread, so that the archive is the
// same byte for byte whatever the number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "package/archive.h"
#include "package/ordered_pool.h"

namespace qinstall {

class BlockPacker {
 public:
  // Takes the archive's bytes in order; false stops the packing.
  using Write = std::function<bool(std::span<const std::uint8_t>)>;

  // With one worker everything runs on the caller's thread, one piece after
  // another; with more, a few blocks per worker are in flight at a time.
  BlockPacker(const PackOptions& options, unsigned workers, Write write);
  ~BlockPacker();
  BlockPacker(const BlockPacker&) = delete;
  BlockPacker& operator=(const BlockPacker&) = delete;

  // Each queues a piece behind all queued before; false once a write failed.
  bool Bytes(std::span<const std::uint8_t> bytes);  // as they are
  bool Block(std::span<const std::uint8_t> data);   // a data block, compressed or stored
  bool Then(std::function<void()> done);            // runs once all before are written

  // Writes out everything queued; false if any write failed.
  bool Finish();

  // Bytes written so far; for the `Then` callbacks.
  std::uint64_t Written() const { return written_; }

 private:
  struct Piece {
    enum class Kind { kBytes, kBlock, kThen } kind = Kind::kBytes;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    std::function<void()> then;
  };

  bool Queue(Piece::Kind kind, std::span<const std::uint8_t> bytes, std::function<void()> then);
  // Writes out the oldest piece, waiting for its worker.
  void WriteFront();
  void Emit(Piece& piece);

  PackOptions options_;
  Write write_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
  std::size_t inFlight_ = 0;
  std::vector<BlockEncoder> encoders_;  // one per worker
  std::unique_ptr<OrderedPool<Piece>> pool_;
  Piece serial_;  // the one piece of a packer without threads
};

}  // namespace qinstall
