// Install-set unpacking: every archive of the install set found in the target
// directory, in the order of the list, extracted there and erased.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "console/console.h"
#include "files/file_system.h"
#include "installer/extract_archive.h"

namespace qinstall {

inline constexpr std::string_view kInstallSetList =
    "DRIVERS.QAR TAVIMO.QAR VELONIX.QAR NETOVA.QAR NETOVA2.QAR DRAVIK.QAR";

// How the unpacking went, when it did not end the run.
struct Unpacked {
  bool damaged = false;  // an archive was damaged (and kept)
  bool failed = false;   // the target was not made current, or an archive was not opened
};

// Makes the drive and the directory of `targetPath` current (the drive
// first, so that the directory change and the plain names of the archives
// refer to the target directory); the first failure's code.
ResultCode MakeTargetCurrent(FileSystem& files, std::string_view targetPath);

// "Can not ACTION NAME.  RC = N", in the words of the extractor's boxes.
std::string UnpackFailure(std::string_view action, std::string_view name, ResultCode code);

// Makes `targetPath` the current drive and directory and unpacks the install
// set there; when the target cannot be made current, nothing at all. Each
// error box shown (by the unpacking or the extractor) leaves its text in
// `shown`, also before a fatal extraction failure gives its Stop.
Outcome<Unpacked> UnpackInstallSet(FileSystem& files, Console& console, std::string_view targetPath,
                                   std::vector<std::string>& shown);

}  // namespace qinstall
