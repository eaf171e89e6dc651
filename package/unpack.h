// Install-set unpacking: every archive of the install set found in the target
// directory, in the order of the list, extracted there and erased.
#pragma once

#include <string_view>

#include "package/extract.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/outcome.h"

namespace qinstall {

inline constexpr std::string_view kInstallSetList =
    "DRIVERS.QAR TAVIMO.QAR VELONIX.QAR NETOVA.QAR NETOVA2.QAR DRAVIK.QAR";

// Makes `targetPath` the current drive and directory and unpacks the install
// set there. The result tells whether any archive was damaged (kDamaged) or
// not (kExtracted); a fatal extraction failure gives its Stop.
Outcome<ExtractResult> UnpackInstallSet(FileSystem& files, Console& console,
                                        std::string_view targetPath);

}  // namespace qinstall
