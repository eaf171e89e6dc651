// The CONFIG.SYS update: the target directory added to LIBPATH, PATH and
// DPATH, AUTOFAIL=YES, IOPL=SETBAUD where needed, and the marker block.
#pragma once

#include <string>
#include <string_view>

#include "base/fixed_string.h"
#include "files/file_system.h"
#include "system/info_segment.h"

namespace qinstall {

// In place (updateInPlace): CONFIG.SYS is rewritten and the previous file kept
// as CONFIG.OLD on the boot drive. Otherwise the rewritten copy goes into the
// target directory and `configSysPath` is redirected to it. TRUE on success;
// on FALSE the system's CONFIG.SYS is as it was, and `failure` says why (as
// a plan's failure does).
bool UpdateConfigSys(FileSystem& files, bool updateInPlace, std::string_view targetPath,
                     FileSpec& configSysPath, const GlobalInfoSegment& systemInfo,
                     std::string* failure = nullptr);

// What the update would do, worked out by the same code that does it, with
// nothing written: the file it reads, the file it writes and the new text.
struct ConfigSysPlan {
  FileSpec input;
  FileSpec output;
  std::string newText;  // CR LF line ends
  std::string failure;  // why the update would fail; empty when it would not
};
ConfigSysPlan PlanConfigSysUpdate(FileSystem& files, bool updateInPlace,
                                  std::string_view targetPath, std::string_view configSysPath);

}  // namespace qinstall
