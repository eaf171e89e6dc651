#include "installer/answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "files/host_io.h"
#include "system/copy_files.h"

namespace qinstall {

namespace {

constexpr std::size_t kPathLength = 65;
// An answer file is a handful of short lines; these bounds only keep a
// wrong file (a device, a log, a disk image) from being read whole.
constexpr std::size_t kAnswerFileLimit = 1 << 20;
constexpr std::size_t kAnswerLineLimit = 4096;

struct Key {
  std::string_view name;  // in an answer file; the option is "--" + name
  // Pointer to the member that holds this key's answer, so one loop can read or set whichever
  // field a name selects.
  std::optional<std::string> NamedAnswers::*field;
};

// ValueProblem and AnswerFileText repeat these names as literals, so a renamed key must be changed
// there too.
constexpr Key kKeys[] = {
    {"source", &NamedAnswers::source},
    {"target", &NamedAnswers::target},
    {"create-target", &NamedAnswers::createTarget},
    {"velonix", &NamedAnswers::velonix},
    {"config-sys", &NamedAnswers::configSys},
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Yes and no as the dialogs take them too: "Y" and "N", in either case.
bool IsYes(std::string_view value) {
  const std::string upper = UpperCased(value);
  return upper == "YES" || upper == "Y";
}

bool IsNo(std::string_view value) {
  const std::string upper = UpperCased(value);
  return upper == "NO" || upper == "N";
}

// The whole text of the answer file, at most kAnswerFileLimit bytes; false
// with `problem` set when it cannot be read or is larger.
bool ReadAnswerText(const std::string& path, std::string& text, std::string& problem) {
  const std::string name = "the answer file " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = "qinstall: cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  bool larger = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) > kAnswerFileLimit;
  text.clear();
  // A pipe or a device tells no size: read one byte past the limit.
  while (!larger) {
    std::uint8_t buffer[16384];
    std::size_t count = 0;
    if (ReadAll(fd, buffer, count) != ResultCode::kOk) {
      problem = "qinstall: cannot read " + name + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    text.append(reinterpret_cast<const char*>(buffer), count);
    larger = text.size() > kAnswerFileLimit;
    if (count < sizeof buffer) break;
  }
  close(fd);
  if (larger) {
    problem =
        "qinstall: " + name + " is larger than " + std::to_string(kAnswerFileLimit >> 20) + " MiB";
    text.clear();
    return false;
  }
  return true;
}

// A path answer as the dialog would take it typed: code page 437, printable,
// no longer than the input line. Empty with `problem` set when it is not.
std::optional<std::string> PathAsTyped(std::string_view option, const std::string& value,
                                       std::vector<std::string>& problems) {
  std::optional<std::string> text = Utf8ToCp437(value);
  if (!text) {
    problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                       " has a character that the system cannot take");
    return std::nullopt;
  }
  for (const char c : *text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                         " holds a control character");
      return std::nullopt;
    }
  }
  if (text->size() > kPathLength) {
    problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                       " is longer than the 65 characters a path may have");
    return std::nullopt;
  }
  return text;
}

// The checks of the drives the answers use: each is said once.
class DriveChecks {
 public:
  DriveChecks(FileSystem& files, std::string_view theRunMakes, std::vector<std::string>& problems)
      : files_(files), theRunMakes_(theRunMakes), problems_(problems) {}

  // Whether the drive of `path` can be used: mapped, and its root a
  // directory there (an image that opened is one), or one the run makes.
  // A path without a drive is on the current one, which is there. `who`
  // is what named the drive ("--source", "QINSTALL_BOOT_DRIVE").
  bool Usable(std::string_view who, std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return true;
    const char letter = UpperCased(path.substr(0, 1))[0];
    if (refused_.find(letter) != std::string::npos) return false;
    if (!files_.NamesMappedDrive(path)) {
      Refuse(letter, "qinstall: " + std::string(who) + ": drive " + letter +
                         ": is not mapped; set QINSTALL_DRIVE_" + letter +
                         " to the host directory that holds it");
      return false;
    }
    const std::string found = files_.DriveRootProblem(letter);
    if (found.empty()) return true;
    if (found == "no such directory" && MadeByTheRun(letter)) return true;
    Refuse(letter, "qinstall: " + files_.DriveVariable(letter) + ": " + found);
    return false;
  }

  // Whether the run can make the target `path` (a drive and path name on a
  // usable drive) or write in it: the directory it writes in first, the
  // target or the deepest level of it that exists, takes new entries.
  void Writable(std::string_view path) {
    std::string directory(path);
    while (!files_.Exists(directory)) {
      const std::size_t cut = directory.rfind('\\');
      if (cut == std::string::npos || cut <= 2) {
        if (directory.size() <= 3) return;  // the drive's root, which the run makes
        directory.resize(3);
      } else {
        directory.resize(cut);
      }
    }
    const std::string shown = Cp437ToUtf8(directory);
    std::uint8_t bits = 0;
    if (files_.QueryAttribute(directory, bits) != ResultCode::kOk ||
        !(bits & attribute::kDirectory)) {
      // A target that is a file itself is the unpacking's failure, as in
      // an interactive run; one below a file cannot be made.
      if (directory.size() < path.size()) {
        problems_.push_back("qinstall: --target: " + Cp437ToUtf8(path) +
                            " cannot be made: " + shown + " is not a directory");
      }
      return;
    }
    std::string why;
    if (files_.CheckWritable(directory, why) == ResultCode::kOk) return;
    if (directory.size() <= 3) {
      const char letter = UpperCased(directory.substr(0, 1))[0];
      Refuse(letter, "qinstall: " + files_.DriveVariable(letter) + ": not writable (" + why + ")");
    } else {
      problems_.push_back("qinstall: --target: " + shown + " is not writable (" + why + ")");
    }
  }

 private:
  bool MadeByTheRun(char letter) const { return theRunMakes_.find(letter) != std::string::npos; }

  void Refuse(char letter, std::string line) {
    refused_ += letter;
    problems_.push_back(std::move(line));
  }

  FileSystem& files_;
  std::string_view theRunMakes_;
  std::vector<std::string>& problems_;
  std::string refused_;  // the letters of drives already refused
};

void Needed(std::string_view option, std::string_view why, std::vector<std::string>& problems) {
  problems.push_back("qinstall: --" + std::string(option) + " is needed: " + std::string(why));
}

}  // namespace

std::string ValueProblem(std::string_view key, std::string_view value) {
  if (key == "create-target" || key == "velonix") {
    if (IsYes(value) || IsNo(value)) return {};
    return std::string(key) + " takes yes or no, not " + Quoted(value);
  }
  if (key == "config-sys") {
    const std::string upper = UpperCased(value);
    if (upper == "IN-PLACE" || upper == "COPY") return {};
    return "config-sys takes in-place or copy, not " + Quoted(value);
  }
  return {};
}

CheckedAnswers CheckNamedAnswers(FileSystem& files, const NamedAnswers& answers,
                                 std::string_view drivesTheRunMakes, BootDrive bootDrive) {
  CheckedAnswers checked;
  std::vector<std::string>& problems = checked.problems;
  DriveChecks drives(files, drivesTheRunMakes, problems);

  for (const Key& key : kKeys) {
    const std::optional<std::string>& value = answers.*key.field;
    if (!value) continue;
    if (const std::string problem = ValueProblem(key.name, *value); !problem.empty()) {
      problems.push_back("qinstall: --" + problem);
    }
  }

  if (!answers.source) {
    Needed("source", "the path that holds the distribution files", problems);
  } else if (const std::optional<std::string> typed =
                 PathAsTyped("source", *answers.source, problems)) {
    checked.preset.source = *typed;
    checked.sourcePath = *typed;
    const char last = checked.sourcePath.Back();
    if (!checked.sourcePath.Empty() && last != '\\' && last != ':') checked.sourcePath.Append('\\');
    if (drives.Usable("--source", checked.sourcePath) &&
        DistributionCopies(files, kDistributionCopyList, checked.sourcePath, "").empty()) {
      problems.push_back("qinstall: --source: no programs to install in " +
                         Cp437ToUtf8(checked.sourcePath.View()) + " (no " +
                         std::string(kDistributionCopyList) + ")");
    }
  }

  if (!answers.target) {
    Needed("target", "the directory to install into", problems);
  } else if (const std::optional<std::string> typed =
                 PathAsTyped("target", *answers.target, problems)) {
    checked.preset.target.path = *typed;
    checked.targetPath = *typed;
    if (checked.targetPath.Back() == '\\') checked.targetPath.DropBack();
    if (!WildcardMatch("?:\\*", checked.targetPath)) {
      problems.push_back("qinstall: --target: " + Quoted(*answers.target) +
                         " is not a complete drive and path name, such as C:\\TAVIMO");
    } else if (drives.Usable("--target", checked.targetPath)) {
      checked.targetExists = files.Exists(checked.targetPath);
      const std::string shown = Cp437ToUtf8(checked.targetPath.View());
      if (!checked.targetExists) {
        if (!answers.createTarget) {
          Needed("create-target", shown + " does not exist; yes creates it", problems);
        } else if (ValueProblem("create-target", *answers.createTarget).empty() &&
                   !IsYes(*answers.createTarget)) {
          problems.push_back("qinstall: --target: " + shown +
                             " does not exist, and --create-target is no");
        }
      }
      drives.Writable(checked.targetPath);
    }
  }
  if (answers.createTarget) {
    checked.preset.target.create = IsYes(*answers.createTarget) ? "Y" : "N";
  }

  if (!answers.velonix) {
    Needed("velonix", "yes installs Velonix, no leaves it out", problems);
  } else {
    checked.velonix = IsYes(*answers.velonix);
    checked.preset.velonix = checked.velonix ? "Y" : "N";
  }
  if (answers.configSys) {
    checked.configSysInPlace = UpperCased(*answers.configSys) == "IN-PLACE";
    checked.preset.configSys = checked.configSysInPlace ? "Y" : "N";
  } else if (checked.velonix) {
    Needed("config-sys",
           "in-place updates CONFIG.SYS, copy writes the updated copy into the "
           "target directory",
           problems);
  }
  // CONFIG.SYS, and the profile unless another file is named, are the boot
  // drive's.
  if (checked.velonix || bootDrive.holdsProfile) {
    drives.Usable("QINSTALL_BOOT_DRIVE", std::string(1, bootDrive.letter) + ":\\");
  }
  return checked;
}

bool ReadAnswerFile(const std::string& path, NamedAnswers& answers,
                    std::vector<std::string>& problems) {
  std::string text;
  std::string problem;
  if (!ReadAnswerText(path, text, problem)) {
    problems.push_back(problem);
    return false;
  }
  const std::size_t before = problems.size();
  std::map<std::string, int, std::less<>> seen;  // key -> line
  std::string_view rest = text;
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "qinstall: " + path + ":" + std::to_string(number) + ": ";
    if (line.size() > kAnswerLineLimit) {
      problems.push_back(where + "a line longer than " + std::to_string(kAnswerLineLimit) +
                         " bytes");
      continue;
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      problems.push_back(where + "not a \"key = value\" line");
      continue;
    }
    auto trimmed = [](std::string_view part) {
      const std::size_t start = part.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::string();
      const std::size_t last = part.find_last_not_of(" \t");
      return std::string(part.substr(start, last - start + 1));
    };
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    // Keys in any case, as in response files.
    const Key* known = nullptr;
    for (const Key& candidate : kKeys) {
      if (UpperCased(candidate.name) == UpperCased(key)) known = &candidate;
    }
    if (!known) {
      problems.push_back(where + "unknown key " + Quoted(key));
      continue;
    }
    if (const auto earlier = seen.find(known->name); earlier != seen.end()) {
      problems.push_back(where + "key " + Quoted(key) + " again (first on line " +
                         std::to_string(earlier->second) + ")");
      continue;
    }
    seen.emplace(known->name, number);
    if (const std::string why = ValueProblem(known->name, value); !why.empty()) {
      problems.push_back(where + why);
      continue;
    }
    answers.*known->field = value;
  }
  return problems.size() == before;
}

std::string AnswerFileText(const GivenAnswers& given) {
  std::string text = "# qinstall answers, for qinstall --answers FILE\n";
  auto yesNo = [](bool yes) { return yes ? "yes" : "no"; };
  if (given.source) text += "source = " + Cp437ToUtf8(*given.source) + "\n";
  if (given.target) text += "target = " + Cp437ToUtf8(*given.target) + "\n";
  if (given.createTarget)
    text += std::string("create-target = ") + yesNo(*given.createTarget) + "\n";
  if (given.velonix) text += std::string("velonix = ") + yesNo(*given.velonix) + "\n";
  if (given.configSysInPlace) {
    text += std::string("config-sys = ") + (*given.configSysInPlace ? "in-place" : "copy") + "\n";
  }
  return text;
}

}  // namespace qinstall
