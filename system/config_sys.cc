#include "system/config_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qinstall {
namespace {

// The new text is written under this name beside the file it replaces, and
// renamed over it only when it is complete: CONFIG.SYS is never missing,
// empty or half written, not even after a crash.
constexpr std::string_view kScratchName = "CONFIG.$$$";

using PathEntry = FixedString<65>;

// What the copy still has to add in the marker block.
struct Additions {
  bool autofail = true;
  bool iopl = true;
};

// A line that carries a search path: LIBPATH at its start, or " PATH" or
// " DPATH" starting within its first ten characters (so "SET PATH=" and a
// "REM SET PATH=" count, but not "PATH=" alone).
bool IsPathLine(std::string_view upper) {
  if (upper.starts_with("LIBPATH")) return true;
  for (std::string_view key : {std::string_view(" DPATH"), std::string_view(" PATH")}) {
    if (upper.find(key) <= 9) return true;
  }
  return false;
}

// Rewrites one line as it goes into the new file; tests run on the
// upper-cased copy, the line keeps its own letter case.
void UpdateLine(std::string& line, const PathEntry& pathEntry, Additions& additions) {
  const std::string upper = UpperCased(line);
  if (IsPathLine(upper)) {
    if (upper.find(pathEntry.View()) == std::string::npos) {
      if (line.empty() || line.back() != ';') line += ';';
      line += pathEntry.View();
    }
  } else if (upper.starts_with("IOPL=SETBAUD") || upper.starts_with("IOPL=YES")) {
    additions.iopl = false;
  } else if (upper.starts_with("AUTOFAIL")) {
    line = "AUTOFAIL=YES";
    additions.autofail = false;
  }
}

// Copies `input` to `output` line by line with the updates, then the marker
// block. Any read or write error fails the whole copy.
bool WriteUpdatedText(File& input, File& output, const PathEntry& pathEntry) {
  Additions additions;
  std::string line;
  bool endOfFile = false;
  for (;;) {
    if (input.ReadLine(line, endOfFile) != ResultCode::kOk) return false;
    if (endOfFile) break;
    UpdateLine(line, pathEntry, additions);
    if (output.WriteLine(line) != ResultCode::kOk) return false;
  }
  if (output.WriteLine("REM --- Pixamo begin ---") != ResultCode::kOk) return false;
  if (additions.autofail && output.WriteLine("AUTOFAIL=YES") != ResultCode::kOk) return false;
  if (additions.iopl && output.WriteLine("IOPL=SETBAUD") != ResultCode::kOk) return false;
  return output.WriteLine("REM --- Pixamo end ---") == ResultCode::kOk;
}

// The directory part of a file name: "C:\" of "C:\CONFIG.SYS", "C:\COMM" of
// "C:\COMM\CONFIG.SYS", "C:" of "C:CONFIG.SYS", "." of a bare name.
std::string DirectoryOf(std::string_view name) {
  const std::size_t cut = name.find_last_of("\\/:");
  if (cut == std::string_view::npos) return ".";
  if (name[cut] == ':') return std::string(name.substr(0, cut + 1));
  const bool root = cut == 0 || name[cut - 1] == ':';
  return std::string(name.substr(0, root ? cut + 1 : cut));
}

// Pushes a closed file's bytes (or a directory's entries) to the disk.
bool SyncHostPath(const std::string& hostPath) {
  const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// Writes the updated text of `inputName` to the scratch file `scratchName`,
// complete and on disk, or leaves no scratch file and returns false.
bool WriteScratch(FileSystem& files, std::string_view inputName, std::string_view scratchName,
                  const PathEntry& pathEntry) {
  File input;
  if (files.Open(inputName, Access::kRead, input) != ResultCode::kOk) return false;
  File scratch;
  if (files.Create(scratchName, scratch) != ResultCode::kOk) return false;
  bool written = WriteUpdatedText(input, scratch, pathEntry);
  input.Close();
  written = scratch.Close() == ResultCode::kOk && written;
  std::string hostScratch;
  written = written && files.HostPath(scratchName, hostScratch) == ResultCode::kOk &&
            SyncHostPath(hostScratch);
  if (!written) files.Delete(scratchName);
  return written;
}

// Puts the scratch file in the place of `outputName` in one step: the host's
// rename replaces an existing file atomically, where the file layer's rename
// refuses an existing name.
bool ReplaceWithScratch(FileSystem& files, std::string_view scratchName,
                        std::string_view outputName) {
  bool replaced = false;
  if (!files.Exists(outputName)) {
    replaced = files.Move(scratchName, outputName) == ResultCode::kOk;
  } else {
    std::string hostScratch, hostOutput;
    replaced = files.HostPath(scratchName, hostScratch) == ResultCode::kOk &&
               files.HostPath(outputName, hostOutput) == ResultCode::kOk &&
               std::rename(hostScratch.c_str(), hostOutput.c_str()) == 0;
  }
  if (!replaced) {
    files.Delete(scratchName);
    return false;
  }
  std::string hostDirectory;
  if (files.HostPath(DirectoryOf(outputName), hostDirectory) == ResultCode::kOk) {
    SyncHostPath(hostDirectory);
  }
  return true;
}

bool UpdateInPlace(FileSystem& files, std::string_view configSysPath,
                   std::string_view backupPath, const PathEntry& pathEntry) {
  const FixedString<256> scratch = JoinPath<256>(DirectoryOf(configSysPath), kScratchName);
  if (!WriteScratch(files, configSysPath, scratch, pathEntry)) return false;

  // A CONFIG.OLD of an earlier run may be read-only, hidden or system.
  FixedString<256> command("ATTRIB -r -h -s ");
  command += backupPath;
  command += " >NUL";
  RunCommand(files, command);
  files.Delete(backupPath);
  // The old text is copied, not moved, so that CONFIG.SYS stays in place
  // until the new one replaces it.
  if (files.Copy(configSysPath, backupPath) != ResultCode::kOk) {
    files.Delete(scratch);
    return false;
  }
  return ReplaceWithScratch(files, scratch, configSysPath);
}

// Whether the file layer would create `name` over what stands there now.
// The new text takes its place by a rename, which would pass over a
// read-only file or one in use; creating over those is refused.
bool MayCreateOver(FileSystem& files, std::string_view name) {
  std::string hostName;
  if (files.HostPath(name, hostName) != ResultCode::kOk) return false;
  struct stat info;
  if (lstat(hostName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
  File probe;
  return files.Open(name, Access::kReadWrite, probe) == ResultCode::kOk;
}

bool UpdateCopy(FileSystem& files, std::string_view targetPath,
                FixedString<256>& configSysPath, const PathEntry& pathEntry) {
  const FixedString<256> output = JoinPath<256>(targetPath, "CONFIG.SYS");
  // The copy in the boot drive's root would be the system's own CONFIG.SYS.
  if (files.SameFile(DirectoryOf(output), DirectoryOf(configSysPath))) return false;
  const FixedString<256> input = configSysPath;
  configSysPath = output;
  if (!MayCreateOver(files, output)) return false;

  const FixedString<256> scratch = JoinPath<256>(targetPath, kScratchName);
  if (!WriteScratch(files, input, scratch, pathEntry)) return false;
  return ReplaceWithScratch(files, scratch, output);
}

}  // namespace

bool UpdateConfigSys(FileSystem& files, bool updateInPlace, std::string_view targetPath,
                     FixedString<256>& configSysPath, const GlobalInfoSegment& systemInfo) {
  PathEntry pathEntry(targetPath);
  pathEntry.UpperCase();
  pathEntry += ';';

  FixedString<256> backupPath;
  backupPath += systemInfo.BootDriveLetter();
  backupPath += ":\\CONFIG.OLD";

  if (updateInPlace) return UpdateInPlace(files, configSysPath, backupPath, pathEntry);
  return UpdateCopy(files, targetPath, configSysPath, pathEntry);
}

}  // namespace qinstall
