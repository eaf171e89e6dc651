/*
 * Gathers small writes in memory and passes them in order to a PendingFile, which takes the name
 * at Commit. The first failed write is kept in failed_ and blocks all later writing and the
 * commit. Commit and Abandon both release the pending file, after which the calls that need one
 * return kGeneralFailure.
 */
#include "files/file_replacement.h"

#include <utility>

namespace qinstall {
namespace {

// Small writes (CONFIG.SYS lines, short blocks) are handed on in pieces of
// this size; larger ones go through at once.
constexpr std::size_t kGatherCapacity = 64 * 1024;

}  // namespace

FileReplacement::FileReplacement(std::unique_ptr<PendingFile> pending)
    : pending_(std::move(pending)) {}

ResultCode FileReplacement::FlushGathered() {
  // After a failure nothing more is handed on, since later bytes would follow a gap; what was
  // gathered is dropped.
  if (failed_ == ResultCode::kOk && !gathered_.empty()) failed_ = pending_->Write(gathered_);
  gathered_.clear();
  return failed_;
}

ResultCode FileReplacement::Write(std::span<const std::uint8_t> bytes) {
  if (!pending_) return ResultCode::kGeneralFailure;
  if (failed_ != ResultCode::kOk) return failed_;
  // Gathered bytes go first to keep the order. With 60000 gathered and 10000 new, the sum passes
  // 65536, so the 60000 are handed on and the 10000 start the next piece.
  if (gathered_.size() + bytes.size() > kGatherCapacity) {
    if (FlushGathered() != ResultCode::kOk) return failed_;
  }
  if (bytes.size() >= kGatherCapacity) {
    failed_ = pending_->Write(bytes);
    return failed_;
  }
  if (gathered_.capacity() < kGatherCapacity) gathered_.reserve(kGatherCapacity);
  gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
  return ResultCode::kOk;
}

ResultCode FileReplacement::Write(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ResultCode FileReplacement::WriteLine(std::string_view text) {
  if (const ResultCode code = Write(text); code != ResultCode::kOk) return code;
  return Write(std::string_view("\r\n"));
}

ResultCode FileReplacement::SetLastWrite(std::uint16_t date, std::uint16_t time) {
  if (!pending_) return ResultCode::kGeneralFailure;
  return pending_->SetLastWrite(date, time);
}

ResultCode FileReplacement::SetAttribute(std::uint8_t bits) {
  if (!pending_) return ResultCode::kGeneralFailure;
  return pending_->SetAttribute(bits);
}

ResultCode FileReplacement::Flush() {
  if (!pending_) return ResultCode::kGeneralFailure;
  return FlushGathered();
}

ResultCode FileReplacement::Commit(Durability durability) {
  if (!pending_) return ResultCode::kGeneralFailure;
  ResultCode code = FlushGathered();
  // A failed flush skips this, and Abandon then destroys the incomplete file unnamed.
  if (code == ResultCode::kOk) code = pending_->Commit(durability);
  Abandon();
  return code;
}

void FileReplacement::Abandon() {
  pending_.reset();
  gathered_ = {};
  failed_ = ResultCode::kOk;
}

}  // namespace qinstall
