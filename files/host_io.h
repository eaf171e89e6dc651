// The host's side of every file operation: its errors as result codes, a
// descriptor read or written whole, and host paths joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result_code.h"

namespace qinstall {

// The one place where the host's errors become result codes. `missing` is
// what ENOENT means where it happens: a missing file (2) or directory (3).
ResultCode FromErrno(int error, ResultCode missing = ResultCode::kFileNotFound);
// FromErrno of errno.
ResultCode LastError(ResultCode missing = ResultCode::kFileNotFound);

// Reads into `bytes` until it is full or the file ends, across short reads
// and interruptions: `count` is fewer than asked only at the end, or before
// a failure.
ResultCode ReadAll(int fd, std::span<std::uint8_t> bytes, std::size_t& count);
// Writes all of `bytes`, across short writes and interruptions; a write that
// takes nothing is a full disk (112).
ResultCode WriteAll(int fd, std::span<const std::uint8_t> bytes);

// `name` below the host directory `directory` (the directory itself for an
// empty name).
std::string JoinHost(const std::string& directory, std::string_view name);
// The length of JoinHost(directory, name), without making it.
std::size_t JoinedSize(const std::string& directory, std::string_view name);

}  // namespace qinstall
