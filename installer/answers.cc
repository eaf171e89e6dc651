/*
 * Reads, checks and writes installer answers that are given by name instead of typed at a prompt.
 * ReadAnswerFile fills a NamedAnswers from "key = value" lines; CheckNamedAnswers turns such a set
 * into normalized paths, flags and the preset texts, looking at the drives and files they name.
 * AnswerFileText goes the other way, from given answers to a file that can be read back. Problems
 * are gathered as messages in a list instead of ending the work at the first, so one run can
 * report several. Paths are UTF-8 in the file and code page 437 once checked.
 */
#include "installer/answers.h"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/cp437.h"
#include "platform/fixed_string.h"
#include "system/copy_files.h"

namespace qinstall {

namespace {

// Counted in code page 437 bytes. The message in TypedPath spells out 65 itself, so the two must
// change together.
constexpr std::size_t kPathLength = 65;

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

// Anything but yes, in any case, counts as no, even a malformed value; callers rely on
// ValueProblem to report that.
bool IsYes(std::string_view value) { return UpperCased(value) == "YES"; }

// A path answer as the dialog would take it typed: code page 437, printable,
// no longer than the input line. Empty with `problem` set when it is not.
std::optional<std::string> TypedPath(std::string_view option, const std::string& value,
                                     std::vector<std::string>& problems) {
  const std::optional<std::string> text = Utf8ToCp437(value);
  if (!text) {
    problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                       " has a character that the system cannot take");
    return std::nullopt;
  }
  for (const char c : *text) {
    // Without the cast, a platform with signed char would see bytes from 128 up as negative and
    // refuse letters such as 0x84, the code page 437 a-umlaut.
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                         " holds a control character");
      return std::nullopt;
    }
  }
  // Measured after the conversion, when each character is one byte: an a-umlaut takes two bytes in
  // UTF-8 but counts once here.
  if (text->size() > kPathLength) {
    problems.push_back("qinstall: --" + std::string(option) + ": " + Quoted(value) +
                       " is longer than the 65 characters a path may have");
    return std::nullopt;
  }
  return text;
}

// Whether the path's drive is mapped; otherwise a problem naming the variable.
bool DriveMapped(FileSystem& files, std::string_view option, std::string_view path,
                 std::vector<std::string>& problems) {
  // A path without a drive has no mapping to check, so it passes.
  if (path.size() < 2 || path[1] != ':') return true;
  std::string host;
  // Only the drive's root is asked for, and only an invalid drive counts as a problem here; other
  // results are left to the checks that follow.
  if (files.HostPath(std::string(path.substr(0, 2)) + "\\", host) != ResultCode::kInvalidDrive) {
    return true;
  }
  const char letter = UpperCased(path.substr(0, 1))[0];
  problems.push_back("qinstall: --" + std::string(option) + ": drive " + letter +
                     ": is not mapped; set QINSTALL_DRIVE_" + letter +
                     " to the host directory that holds it");
  return false;
}

void Needed(std::string_view option, std::string_view why, std::vector<std::string>& problems) {
  problems.push_back("qinstall: --" + std::string(option) + " is needed: " + std::string(why));
}

}  // namespace

// Returns an empty string when the value is fine or the key is not one with fixed choices, as with
// the paths. The text has no prefix because one caller puts "qinstall: --" before it and the other
// the file and line number.
std::string ValueProblem(std::string_view key, std::string_view value) {
  const std::string upper = UpperCased(value);
  if (key == "create-target" || key == "velonix") {
    if (upper == "YES" || upper == "NO") return {};
    return std::string(key) + " takes yes or no, not " + Quoted(value);
  }
  if (key == "config-sys") {
    if (upper == "IN-PLACE" || upper == "COPY") return {};
    return "config-sys takes in-place or copy, not " + Quoted(value);
  }
  return {};
}

// Missing, malformed and contradictory answers all end up in problems, while the other fields are
// filled as far as they can be. The results are therefore meant for use only when problems is
// empty.
CheckedAnswers CheckNamedAnswers(FileSystem& files, const NamedAnswers& answers) {
  CheckedAnswers checked;
  std::vector<std::string>& problems = checked.problems;

  for (const Key& key : kKeys) {
    const std::optional<std::string>& value = answers.*key.field;
    if (!value) continue;
    if (const std::string problem = ValueProblem(key.name, *value); !problem.empty()) {
      problems.push_back("qinstall: --" + problem);
    }
  }

  if (!answers.source) {
    Needed("source", "the path that holds the distribution files", problems);
  } else if (const std::optional<std::string> typed = TypedPath("source", *answers.source, problems)) {
    checked.preset.source = *typed;
    checked.sourcePath = *typed;
    const char last = checked.sourcePath.Back();
    if (!checked.sourcePath.Empty() && last != '\\' && last != ':') checked.sourcePath.Append('\\');
    // The drive comes first, so an unmapped one gives a single problem and not a second one about
    // missing programs.
    if (DriveMapped(files, "source", checked.sourcePath, problems) &&
        DistributionCopies(files, kDistributionCopyList, checked.sourcePath, "").empty()) {
      problems.push_back("qinstall: --source: no programs to install in " +
                         Cp437ToUtf8(checked.sourcePath.View()) + " (no " +
                         std::string(kDistributionCopyList) + ")");
    }
  }

  if (!answers.target) {
    Needed("target", "the directory to install into", problems);
  } else if (const std::optional<std::string> typed = TypedPath("target", *answers.target, problems)) {
    checked.preset.target.path = *typed;
    checked.targetPath = *typed;
    if (checked.targetPath.Back() == '\\') checked.targetPath.DropBack();
    if (!WildcardMatch("?:\\*", checked.targetPath)) {
      problems.push_back("qinstall: --target: " + Quoted(*answers.target) +
                         " is not a complete drive and path name, such as C:\\TAVIMO");
    } else if (DriveMapped(files, "target", checked.targetPath, problems)) {
      checked.targetExists = files.Exists(checked.targetPath);
      const std::string shown = Cp437ToUtf8(checked.targetPath.View());
      if (!checked.targetExists) {
        if (!answers.createTarget) {
          // The answer is needed only when the directory is missing; an existing target passes
          // without it.
          Needed("create-target", shown + " does not exist; yes creates it", problems);
        } else if (ValueProblem("create-target", *answers.createTarget).empty() &&
                   !IsYes(*answers.createTarget)) {
          problems.push_back("qinstall: --target: " + shown +
                             " does not exist, and --create-target is no");
        }
      }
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
    // Asked for only when Velonix is to be installed; an answer given without that need is still
    // taken over above.
    Needed("config-sys", "in-place updates CONFIG.SYS, copy writes the updated copy into the "
                         "target directory", problems);
  }
  return checked;
}

// True only when this call added no problem. Lines that were good are stored in answers even when
// others fail, replacing what a field held before.
bool ReadAnswerFile(const std::string& path, NamedAnswers& answers,
                    std::vector<std::string>& problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems.push_back("qinstall: cannot read the answer file " + path);
    return false;
  }
  // The list may already hold problems from elsewhere, so success is judged by growth, not by
  // emptiness.
  const std::size_t before = problems.size();
  std::map<std::string, int, std::less<>> seen;  // key -> line
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Binary mode keeps the CR of a CR LF, which would otherwise become part of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = "qinstall: " + path + ":" + std::to_string(number) + ": ";
    const std::size_t first = line.find_first_not_of(" \t");
    // A # starts a comment only as the first non-blank character; later in a line it belongs to
    // the value.
    if (first == std::string::npos || line[first] == '#') continue;
    // The first equals sign splits the line, so "source = C:\A=B" gives the value C:\A=B.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      problems.push_back(where + "not a \"key = value\" line");
      continue;
    }
    auto trimmed = [](std::string_view text) {
      const std::size_t start = text.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::string();
      const std::size_t end = text.find_last_not_of(" \t");
      return std::string(text.substr(start, end - start + 1));
    };
    const std::string key = trimmed(std::string_view(line).substr(0, equals));
    const std::string value = trimmed(std::string_view(line).substr(equals + 1));
    const Key* known = nullptr;
    for (const Key& candidate : kKeys) {
      if (candidate.name == key) known = &candidate;
    }
    if (!known) {
      problems.push_back(where + "unknown key " + Quoted(key));
      continue;
    }
    if (const auto earlier = seen.find(key); earlier != seen.end()) {
      problems.push_back(where + "key " + Quoted(key) + " again (first on line " +
                         std::to_string(earlier->second) + ")");
      continue;
    }
    // Noted before the value is checked, so a key repeated after a bad value is still reported as
    // a repeat.
    seen.emplace(key, number);
    if (const std::string problem = ValueProblem(key, value); !problem.empty()) {
      problems.push_back(where + problem);
      continue;
    }
    answers.*known->field = value;
  }
  return problems.size() == before;
}

// An answer that was not given leaves no line, so it stays unset when the file is read back.
std::string AnswerFileText(const GivenAnswers& given) {
  std::string text = "# qinstall answers, for qinstall --answers FILE\n";
  // Gives a char pointer, which is why the lines below begin with a std::string: two char pointers
  // cannot be added.
  auto yesNo = [](bool yes) { return yes ? "yes" : "no"; };
  if (given.source) text += "source = " + Cp437ToUtf8(*given.source) + "\n";
  if (given.target) text += "target = " + Cp437ToUtf8(*given.target) + "\n";
  if (given.createTarget) text += std::string("create-target = ") + yesNo(*given.createTarget) + "\n";
  if (given.velonix) text += std::string("velonix = ") + yesNo(*given.velonix) + "\n";
  if (given.configSysInPlace) {
    text += std::string("config-sys = ") + (*given.configSysInPlace ? "in-place" : "copy") + "\n";
  }
  return text;
}

}  // namespace qinstall
