// Distribution file copying: the files of a blank-separated list (patterns
// allowed) copied from the source path into the target directory, one
// progress line each in the "Copying" window.
#pragma once

#include <string_view>

#include "platform/console.h"
#include "platform/file_system.h"

namespace qinstall {

inline constexpr std::string_view kDistributionCopyList = "DRIVERS.QAR VELONIX.QAR";

// `sourcePath` is normalised (empty, or ending in '\' or ':').
void CopyDistributionFiles(Console& console, FileSystem& files, std::string_view list,
                           std::string_view sourcePath, std::string_view targetPath);

}  // namespace qinstall
