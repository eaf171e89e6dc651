#include "system/config_sys.h"

#include <string>

#include "system/command_processor.h"

namespace qinstall {
namespace {

using PathEntry = TypedPath;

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

// Why a file could not be used: "NAME cannot be VERB (RC = N)".
std::string Cannot(std::string_view name, std::string_view verb, ResultCode code) {
  return std::string(name) + " cannot be " + std::string(verb) +
         " (RC = " + std::to_string(Number(code)) + ")";
}

// Copies `input` to `output` line by line with the updates, then the marker
// block. Any read or write error fails the whole copy; the result says why
// ("" when it went through). The output is the new file, or for a plan the
// text alone.
template <typename Output>
std::string WriteUpdatedText(File& input, std::string_view inputName, Output& output,
                             std::string_view outputName, const PathEntry& pathEntry) {
  Additions additions;
  std::string line;
  bool endOfFile = false;
  auto write = [&](std::string_view text) {
    const ResultCode code = output.WriteLine(text);
    return code == ResultCode::kOk ? std::string() : Cannot(outputName, "written", code);
  };
  for (;;) {
    if (const ResultCode code = input.ReadLine(line, endOfFile); code != ResultCode::kOk) {
      return Cannot(inputName, "read to its end", code);
    }
    if (endOfFile) break;
    UpdateLine(line, pathEntry, additions);
    if (std::string failure = write(line); !failure.empty()) return failure;
  }
  std::string failure = write("REM --- Pixamo begin ---");
  if (failure.empty() && additions.autofail) failure = write("AUTOFAIL=YES");
  if (failure.empty() && additions.iopl) failure = write("IOPL=SETBAUD");
  if (failure.empty()) failure = write("REM --- Pixamo end ---");
  return failure;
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
// complete but not yet named; why not, or "".
std::string WriteNewText(FileSystem& files, std::string_view inputName, std::string_view outputName,
                         const PathEntry& pathEntry, FileReplacement& output) {
  File input;
  if (const ResultCode code = files.Open(inputName, Access::kRead, input);
      code != ResultCode::kOk) {
    return Cannot(inputName, "read", code);
  }
  if (const ResultCode code = files.Replace(outputName, output); code != ResultCode::kOk) {
    return Cannot(outputName, "written", code);
  }
  if (std::string failure = WriteUpdatedText(input, inputName, output, outputName, pathEntry);
      !failure.empty()) {
    return failure;
  }
  if (const ResultCode code = output.Flush(); code != ResultCode::kOk) {
    return Cannot(outputName, "written", code);
  }
  return {};
}

// The lock is held from the read to the rename, so that two installers at
// once each apply their change to the other's result, never to a mixture.
std::string UpdateInPlace(FileSystem& files, std::string_view configSysPath,
                          std::string_view backupPath, const PathEntry& pathEntry) {
  File lock;
  if (const ResultCode code = files.LockForUpdate(configSysPath, lock); code != ResultCode::kOk) {
    return "the directory of " + Cannot(configSysPath, "locked", code);
  }
  FileReplacement output;
  if (std::string failure = WriteNewText(files, configSysPath, configSysPath, pathEntry, output);
      !failure.empty()) {
    return failure;
  }
  // A CONFIG.OLD of an earlier run may be read-only, hidden or system; it is
  // replaced either way, so the command's outcome does not matter.
  FixedString<256> command("ATTRIB -r -h -s ");
  command += backupPath;
  command += " >NUL";
  RunCommand(files, command);
  // The old text keeps a second name only once the new one is complete, and
  // the previous backup stays until its successor takes its place.
  if (const ResultCode code = files.Backup(configSysPath, backupPath); code != ResultCode::kOk) {
    return Cannot(backupPath, "written", code);
  }
  if (const ResultCode code = output.Commit(Durability::kSynced); code != ResultCode::kOk) {
    return Cannot(configSysPath, "written", code);
  }
  return {};
}

constexpr std::string_view kCopyIsTheSystems = "the copy would be the system's own CONFIG.SYS";

std::string UpdateCopy(FileSystem& files, std::string_view targetPath, FileSpec& configSysPath,
                       const PathEntry& pathEntry) {
  const FileSpec output = JoinPath<FileSpec>(targetPath, "CONFIG.SYS");
  // The copy in the boot drive's root would be the system's own CONFIG.SYS.
  if (files.SameFile(DirectoryOf(output), DirectoryOf(configSysPath))) {
    return std::string(kCopyIsTheSystems);
  }
  const FileSpec input = configSysPath;
  configSysPath = output;
  FileReplacement copy;
  if (std::string failure = WriteNewText(files, input, output, pathEntry, copy); !failure.empty()) {
    return failure;
  }
  if (const ResultCode code = copy.Commit(); code != ResultCode::kOk) {
    return Cannot(output, "written", code);
  }
  return {};
}

}  // namespace

bool UpdateConfigSys(FileSystem& files, bool updateInPlace, std::string_view targetPath,
                     FileSpec& configSysPath, const GlobalInfoSegment& systemInfo,
                     std::string* failure) {
  const PathEntry pathEntry = PathEntryOf(targetPath);

  FileSpec backupPath;
  backupPath += systemInfo.BootDriveLetter();
  backupPath += ":\\CONFIG.OLD";

  std::string why = updateInPlace ? UpdateInPlace(files, configSysPath, backupPath, pathEntry)
                                  : UpdateCopy(files, targetPath, configSysPath, pathEntry);
  const bool updated = why.empty();
  if (failure) *failure = std::move(why);
  return updated;
}

ConfigSysPlan PlanConfigSysUpdate(FileSystem& files, bool updateInPlace,
                                  std::string_view targetPath, std::string_view configSysPath) {
  ConfigSysPlan plan;
  plan.input = configSysPath;
  plan.output =
      updateInPlace ? FileSpec(configSysPath) : JoinPath<FileSpec>(targetPath, "CONFIG.SYS");
  if (!updateInPlace && files.SameFile(DirectoryOf(plan.output), DirectoryOf(configSysPath))) {
    plan.failure = std::string(kCopyIsTheSystems);
    return plan;
  }
  File input;
  if (const ResultCode code = files.Open(configSysPath, Access::kRead, input);
      code != ResultCode::kOk) {
    plan.failure = Cannot(configSysPath, "read", code);
    return plan;
  }
  TextOutput output;
  plan.failure =
      WriteUpdatedText(input, configSysPath, output, plan.output, PathEntryOf(targetPath));
  if (!plan.failure.empty()) return plan;
  plan.newText = std::move(output.text);
  return plan;
}

}  // namespace qinstall
