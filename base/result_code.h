// OS/2 result codes. Every file operation of the file layer leaves one; the
// host's errors are mapped onto these, and a failure is never reported as 0.
#pragma once

#include <cstdint>

namespace qinstall {

enum class ResultCode : std::uint16_t {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,  // a missing directory on the way
  kAccessDenied = 5,  // permissions, read-only, a rename onto an existing name, a directory
  kInvalidDrive = 15,
  kNoMoreFiles = 18,  // a directory search found nothing (more)
  kGeneralFailure = 31,
  kSharingViolation = 32,  // the file is in use
  kFileExists = 80,        // a name that was to be new is taken
  kDiskFull = 112,
  kInvalidName = 123,
  kNameTooLong = 206,
};

// The code as the decimal number the person sees ("RC = 5").
constexpr unsigned Number(ResultCode code) { return static_cast<unsigned>(code); }

}  // namespace qinstall
