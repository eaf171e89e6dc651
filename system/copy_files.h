// Distribution file copying: the files of a blank-separated list (patterns
// allowed) copied from the source path into the target directory, one
// progress line each in the "Copying" window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_string.h"
#include "console/console.h"
#include "files/file_system.h"

namespace qinstall {

inline constexpr std::string_view kDistributionCopyList = "DRIVERS.QAR VELONIX.QAR";

// One file the copying copies.
struct CopyStep {
  FileSpec source;
  FileSpec target;
};

// What the copying would copy, in its order: for each item of the list, every
// ordinary file of the source path that matches it. `sourcePath` is
// normalised (empty, or ending in '\' or ':'). The copying itself and a dry
// run both take their list from here.
std::vector<CopyStep> DistributionCopies(FileSystem& files, std::string_view list,
                                         std::string_view sourcePath, std::string_view targetPath);

// The progress line of a copy: "SOURCE -> TARGET", the source padded to 30.
std::string CopyLine(const CopyStep& step);

// Copies the files, each copy without the read-only attribute: the copies
// are the installer's own working files, to be unpacked and erased, also
// from a write-protected medium. A failed copy keeps its progress line and
// leaves "Can not copy SOURCE to TARGET.  RC = N" in the result, one text
// (code page 437) per failure.
std::vector<std::string> CopyDistributionFiles(Console& console, FileSystem& files,
                                               std::string_view list, std::string_view sourcePath,
                                               std::string_view targetPath);

}  // namespace qinstall
