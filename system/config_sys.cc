#include "system/config_sys.h"

#include <string>

namespace qinstall {
namespace {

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

// The target path as it goes into the search paths: upper-cased, with ';'
// (left off when the path fills the field).
PathEntry PathEntryOf(std::string_view targetPath) {
  PathEntry pathEntry(targetPath);
  pathEntry.UpperCase();
  pathEntry += ';';
  return pathEntry;
}

// The text a plan would write, line by line.
struct TextOutput {
  std::string text;
  ResultCode WriteLine(std::string_view line) {
    text += line;
    text += "\r\n";
    return ResultCode::kOk;
  }
};

// Copies `input` to `output` line by line with the updates, then the marker
// block. Any read or write error fails the whole copy. The output is the new
// file, or for a plan the text alone.
template <typename Output>
bool WriteUpdatedText(File& input, Output& output, const PathEntry& pathEntry) {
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

// Writes the updated text of `inputName` as the new file for `outputName`,
// complete but not yet named.
bool WriteNewText(FileSystem& files, std::string_view inputName, std::string_view outputName,
                  const PathEntry& pathEntry, FileReplacement& output) {
  File input;
  if (files.Open(inputName, Access::kRead, input) != ResultCode::kOk) return false;
  if (files.Replace(outputName, output) != ResultCode::kOk) return false;
  return WriteUpdatedText(input, output, pathEntry) && output.Flush() == ResultCode::kOk;
}

// The lock is held from the read to the rename, so that two installers at
// once each apply their change to the other's result, never to a mixture.
bool UpdateInPlace(FileSystem& files, std::string_view configSysPath,
                   std::string_view backupPath, const PathEntry& pathEntry) {
  File lock;
  if (files.LockDirectory(DirectoryOf(configSysPath), lock) != ResultCode::kOk) return false;
  FileReplacement output;
  if (!WriteNewText(files, configSysPath, configSysPath, pathEntry, output)) return false;
  // A CONFIG.OLD of an earlier run may be read-only, hidden or system; it is
  // replaced either way, so the command's outcome does not matter.
  FixedString<256> command("ATTRIB -r -h -s ");
  command += backupPath;
  command += " >NUL";
  RunCommand(files, command);
  // The old text keeps a second name only once the new one is complete, and
  // the previous backup stays until its successor takes its place.
  if (files.Backup(configSysPath, backupPath) != ResultCode::kOk) return false;
  return output.Commit(Durability::kSynced) == ResultCode::kOk;
}

bool UpdateCopy(FileSystem& files, std::string_view targetPath,
                FixedString<256>& configSysPath, const PathEntry& pathEntry) {
  const FixedString<256> output = JoinPath<256>(targetPath, "CONFIG.SYS");
  // The copy in the boot drive's root would be the system's own CONFIG.SYS.
  if (files.SameFile(DirectoryOf(output), DirectoryOf(configSysPath))) return false;
  const FixedString<256> input = configSysPath;
  configSysPath = output;
  FileReplacement copy;
  if (!WriteNewText(files, input, output, pathEntry, copy)) return false;
  return copy.Commit() == ResultCode::kOk;
}

}  // namespace

bool UpdateConfigSys(FileSystem& files, bool updateInPlace, std::string_view targetPath,
                     FixedString<256>& configSysPath, const GlobalInfoSegment& systemInfo) {
  const PathEntry pathEntry = PathEntryOf(targetPath);

  FixedString<256> backupPath;
  backupPath += systemInfo.BootDriveLetter();
  backupPath += ":\\CONFIG.OLD";

  if (updateInPlace) return UpdateInPlace(files, configSysPath, backupPath, pathEntry);
  return UpdateCopy(files, targetPath, configSysPath, pathEntry);
}

ConfigSysPlan PlanConfigSysUpdate(FileSystem& files, bool updateInPlace,
                                  std::string_view targetPath, std::string_view configSysPath) {
  ConfigSysPlan plan;
  plan.input = configSysPath;
  plan.output = updateInPlace ? FixedString<256>(configSysPath)
                              : JoinPath<256>(targetPath, "CONFIG.SYS");
  if (!updateInPlace && files.SameFile(DirectoryOf(plan.output), DirectoryOf(configSysPath))) {
    plan.failure = "the copy would be the system's own CONFIG.SYS";
    return plan;
  }
  File input;
  if (const ResultCode code = files.Open(configSysPath, Access::kRead, input);
      code != ResultCode::kOk) {
    plan.failure = std::string(configSysPath) + " cannot be read (RC = " +
                   std::to_string(Number(code)) + ")";
    return plan;
  }
  TextOutput output;
  if (!WriteUpdatedText(input, output, PathEntryOf(targetPath))) {
    plan.failure = std::string(configSysPath) + " cannot be read to its end";
    return plan;
  }
  plan.newText = std::move(output.text);
  return plan;
}

}  // namespace qinstall
