// Package archives: the format, and their extraction into the current
// directory.
//
// An archive is members back to back: a 43-byte header (21 reserved bytes,
// attribute, packed time and date, size, 13-byte name), the member's blocks
// (a 3-byte header: 16-bit length and a kind, 0 stored, 0xFF end, any other
// compressed), and an end block. It ends where fewer than 43 bytes remain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/outcome.h"

namespace qinstall {

inline constexpr std::size_t kMemberHeaderSize = 43;
inline constexpr std::size_t kBlockHeaderSize = 3;
inline constexpr std::uint8_t kStoredBlock = 0x00;
inline constexpr std::uint8_t kEndBlock = 0xFF;

enum class ExtractResult {
  kNotOpened,  // the archive could not be opened for reading and writing
  kExtracted,  // read to its end and erased
  kDamaged,    // read to its end, damage reported in the error box, kept
};

// An archive opened for unpacking: the file, the name its messages show,
// and how to erase it once it was read whole and sound (only while its name
// still leads to the file read).
struct OpenedArchive {
  File file;
  std::string_view shownName;
  std::function<void(const File&)> erase;
};

// What the caller may pass on of an extraction: why the archive could not
// be opened, and the error box's text once the box is gone.
struct ExtractReport {
  ResultCode openCode = ResultCode::kOk;  // for kNotOpened
  std::string shown;  // the box of a damaged archive or a fatal end (code page 437)
};

// Recreates every member of the archive `archiveName` in the current
// directory with a progress line "Expanding NAME" per member in the current
// window, and erases the archive. A member file that cannot be created or
// written shows the error box and gives Stop{kFatal}.
Outcome<ExtractResult> ExtractArchive(FileSystem& files, Console& console,
                                      std::string_view archiveName,
                                      ExtractReport* report = nullptr);
// The same for an archive opened already (one named outside every drive).
Outcome<ExtractResult> ExtractOpenedArchive(FileSystem& files, Console& console,
                                            OpenedArchive& archive,
                                            ExtractReport* report = nullptr);

}  // namespace qinstall
