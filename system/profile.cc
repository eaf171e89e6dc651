#include "system/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "files/file_replacement.h"

// The profile file, in the host's UTF-8:
//
//   [Group 1]
//   Title=Tavimo Remote
//   Visibility=0
//
//   [Program 2]
//   Group=1
//   Title=Velonix
//   Length=64
//   ...
//
// The number in a section's header is the handle of the group or entry, so
// a group keeps its handle from run to run. Lines that are not ours (other
// sections, comments, anything unreadable) are kept byte for byte.

namespace qinstall {
namespace {

constexpr std::string_view kGroupHeader = "Group ";
constexpr std::string_view kProgramHeader = "Program ";
constexpr ProgramHandle kHighestHandle = 999'999'999;

enum class SectionKind { kOther, kGroup, kProgram };

// A run of lines from one header to the next (the lines before the first
// header form a section of their own).
struct Section {
  SectionKind kind = SectionKind::kOther;
  ProgramHandle handle = kNoProgramHandle;
  std::size_t begin = 0, end = 0;  // lines [begin, end); begin is the header
  std::optional<std::string> title;
  ProgramHandle group = kNoProgramHandle;
};

struct Document {
  std::vector<std::string> lines;  // each with its own line end, as read
  std::vector<Section> sections;
  ProgramHandle highest = kNoProgramHandle;
};

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A line without its LF and the CR of a CR LF.
std::string_view LineText(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A handle as written: decimal digits, no leading zero, at most nine.
ProgramHandle ParseHandle(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return kNoProgramHandle;
  ProgramHandle value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kNoProgramHandle;
    value = value * 10 + static_cast<ProgramHandle>(c - '0');
  }
  return value;
}

// Whether a line is a section header, and what kind of section it opens.
bool ParseHeader(std::string_view line, Section& section) {
  const std::string_view text = Trimmed(LineText(line));
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  section = Section{};
  if (inner.starts_with(kGroupHeader)) {
    section.handle = ParseHandle(inner.substr(kGroupHeader.size()));
    if (section.handle != kNoProgramHandle) section.kind = SectionKind::kGroup;
  } else if (inner.starts_with(kProgramHeader)) {
    section.handle = ParseHandle(inner.substr(kProgramHeader.size()));
    if (section.handle != kNoProgramHandle) section.kind = SectionKind::kProgram;
  }
  return true;
}

// A "Key=Value" line: the key without blanks around it, the value as it
// stands.
bool ParseKey(std::string_view line, std::string_view& key, std::string_view& value) {
  const std::string_view text = LineText(line);
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return false;
  key = Trimmed(text.substr(0, equals));
  value = text.substr(equals + 1);
  return !key.empty();
}

// Profile texts are code page 437; a value that is not valid UTF-8 (edited
// by hand) is taken as it stands.
std::string Decoded(std::string_view value) {
  std::optional<std::string> text = Utf8ToCp437(value);
  return text ? std::move(*text) : std::string(value);
}

// A text as the profile keeps it: up to its terminator, in UTF-8. Code page
// 437 gives every control character a graphic form, so no value can break
// its line.
std::string Encoded(std::string_view text) { return Cp437ToUtf8(text.substr(0, text.find('\0'))); }

void ReadKeys(const Document& document, Section& section) {
  for (std::size_t i = section.begin + 1; i < section.end; ++i) {
    std::string_view key, value;
    if (!ParseKey(document.lines[i], key, value)) continue;
    if (key == "Title" && !section.title) section.title = Decoded(value);
    if (key == "Group" && section.group == kNoProgramHandle) section.group = ParseHandle(value);
  }
}

Document Parse(std::string_view content) {
  Document document;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = content.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    document.lines.emplace_back(content.substr(start, next - start));
    start = next;
  }
  document.sections.push_back(Section{});  // the lines before the first header
  for (std::size_t i = 0; i < document.lines.size(); ++i) {
    Section header;
    if (!ParseHeader(document.lines[i], header)) continue;
    document.sections.back().end = i;
    header.begin = i;
    document.sections.push_back(header);
  }
  document.sections.back().end = document.lines.size();
  for (Section& section : document.sections) {
    if (section.kind == SectionKind::kOther) continue;
    ReadKeys(document, section);
    document.highest = std::max(document.highest, section.handle);
  }
  return document;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content += line;
  return content;
}

std::vector<std::string> GroupLines(ProgramHandle handle, std::string_view title,
                                    std::uint8_t visibility) {
  return {"[Group " + std::to_string(handle) + "]\n", "Title=" + Encoded(title) + "\n",
          "Visibility=" + std::to_string(visibility) + "\n"};
}

// The key lines of a program entry, every field of its details.
std::vector<std::string> ProgramKeyLines(const ProgramDetails& details, ProgramHandle group) {
  const WindowPosition& window = details.initialWindow;
  char flags[8];
  std::snprintf(flags, sizeof flags, "0x%04X", static_cast<unsigned>(window.flags));
  const std::pair<std::string_view, std::string> fields[] = {
      {"Group", std::to_string(group)},
      {"Title", Encoded(details.title)},
      {"Length", std::to_string(details.length)},
      {"Category", std::to_string(details.category)},
      {"Visibility", std::to_string(details.visibility)},
      {"Executable", Encoded(details.executable)},
      {"Parameters", Encoded(details.parameters)},
      {"StartupDirectory", Encoded(details.startupDirectory)},
      {"Icon", Encoded(details.icon)},
      {"Environment", Encoded(details.environment)},
      {"WindowFlags", flags},
      {"WindowCy", std::to_string(window.cy)},
      {"WindowCx", std::to_string(window.cx)},
      {"WindowY", std::to_string(window.y)},
      {"WindowX", std::to_string(window.x)},
      {"WindowBehind", std::to_string(window.behind)},
      {"Window", std::to_string(window.window)},
  };
  std::vector<std::string> lines;
  for (const auto& [key, value] : fields) lines.push_back(std::string(key) + "=" + value + "\n");
  return lines;
}

bool IsProgramKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "Group",        "Title",      "Length",           "Category", "Visibility",
      "Executable",   "Parameters", "StartupDirectory", "Icon",     "Environment",
      "WindowFlags",  "WindowCy",   "WindowCx",         "WindowY",  "WindowX",
      "WindowBehind", "Window"};
  for (std::string_view known : kKeys) {
    if (key == known) return true;
  }
  return false;
}

// New sections go at the end, after a blank line.
void AppendSection(Document& document, std::vector<std::string> lines) {
  if (!document.lines.empty()) {
    if (!document.lines.back().ends_with('\n')) document.lines.back() += '\n';
    if (!LineText(document.lines.back()).empty()) document.lines.emplace_back("\n");
  }
  for (std::string& line : lines) document.lines.push_back(std::move(line));
}

// An entry's section rewritten: its header, the fields of `keyLines`, then
// whatever else stood in it (comments, keys of others) as it was.
void ReplaceSection(Document& document, const Section& section, std::vector<std::string> keyLines) {
  std::vector<std::string> lines;
  lines.push_back(document.lines[section.begin]);
  if (!lines.back().ends_with('\n')) lines.back() += '\n';
  for (std::string& line : keyLines) lines.push_back(std::move(line));
  for (std::size_t i = section.begin + 1; i < section.end; ++i) {
    std::string_view key, value;
    if (ParseKey(document.lines[i], key, value) && IsProgramKey(key)) continue;
    lines.push_back(document.lines[i]);
  }
  const auto at = document.lines.begin() + static_cast<std::ptrdiff_t>(section.begin);
  document.lines.erase(at, document.lines.begin() + static_cast<std::ptrdiff_t>(section.end));
  document.lines.insert(document.lines.begin() + static_cast<std::ptrdiff_t>(section.begin),
                        lines.begin(), lines.end());
}

// --- The file -----------------------------------------------------------------

// The directory that holds a file, one level up: of a name of the file
// layer ("C:\OS2" of "C:\OS2\PROGRAMS.INI"), or of a host path.
std::string DirectoryOf(std::string_view name) {
  const std::size_t slash = name.find_last_of('\\');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

HostName DirectoryOf(const HostName& name) {
  const std::size_t slash = name.path.find_last_of('/');
  if (slash == std::string::npos) return {"."};
  return {slash == 0 ? "/" : name.path.substr(0, slash)};
}

// The whole profile; a missing file (or directory) is an empty profile.
template <typename Name>
bool Load(FileSystem& files, const Name& name, Document& document) {
  File file;
  const ResultCode opened = files.Open(name, Access::kRead, file);
  std::string content;
  if (opened == ResultCode::kOk) {
    std::uint8_t buffer[16384];
    for (;;) {
      std::size_t count = 0;
      if (file.Read(buffer, count) != ResultCode::kOk) return false;
      if (count == 0) break;
      content.append(reinterpret_cast<const char*>(buffer), count);
    }
  } else if (opened != ResultCode::kFileNotFound && opened != ResultCode::kPathNotFound) {
    return false;
  }
  document = Parse(content);
  return true;
}

// Replaces the profile whole and synced, so no run leaves it half written;
// its permission bits stay, and a profile kept as a symbolic link stays one
// (the file it names is replaced). A missing directory is made, one level.
template <typename Name>
bool Store(FileSystem& files, const Name& name, const Document& document) {
  FileReplacement file;
  ResultCode code = files.Replace(name, file, {.keepPermissions = true, .throughLink = true});
  if (code == ResultCode::kPathNotFound &&
      files.MakeDirectory(DirectoryOf(name)) == ResultCode::kOk) {
    code = files.Replace(name, file, {.keepPermissions = true, .throughLink = true});
  }
  return code == ResultCode::kOk && file.Write(Join(document.lines)) == ResultCode::kOk &&
         file.Commit(Durability::kSynced) == ResultCode::kOk;
}

// The next free handle, or none when the profile has used them all.
ProgramHandle NextHandle(const Document& document) {
  return document.highest < kHighestHandle ? document.highest + 1 : kNoProgramHandle;
}

}  // namespace

Profile::Profile(FileSystem& files, HostName hostPath)
    : files_(files), hostPath_(std::move(hostPath)) {}

Profile::Profile(FileSystem& files, std::string name) : files_(files), name_(std::move(name)) {}

// Each read-modify-write holds the lock for an update of the profile, so
// that two runs at once each add to what the other wrote.
ProgramHandle Profile::PrfCreateGroup(long profile, std::string_view title,
                                      std::uint8_t visibility) {
  return WithName([&](const auto& name) {
    File lock;
    files_.LockForUpdate(name, lock);  // without a lock where none can be had
    Document document;
    if (profile != kUserProfile || !Load(files_, name, document)) return kNoProgramHandle;
    const std::string wanted(title.substr(0, title.find('\0')));
    for (const Section& section : document.sections) {
      if (section.kind == SectionKind::kGroup && section.title == wanted) return section.handle;
    }
    const ProgramHandle handle = NextHandle(document);
    if (handle == kNoProgramHandle) return kNoProgramHandle;
    AppendSection(document, GroupLines(handle, wanted, visibility));
    return Store(files_, name, document) ? handle : kNoProgramHandle;
  });
}

ProgramHandle Profile::PrfAddProgram(long profile, const ProgramDetails& details,
                                     ProgramHandle group) {
  return WithName([&](const auto& name) {
    File lock;
    files_.LockForUpdate(name, lock);  // without a lock where none can be had
    Document document;
    if (profile != kUserProfile || group == kNoProgramHandle || !Load(files_, name, document)) {
      return kNoProgramHandle;
    }
    const std::string title(std::string_view(details.title).substr(0, details.title.find('\0')));
    bool groupFound = false;
    const Section* existing = nullptr;
    for (const Section& section : document.sections) {
      if (section.kind == SectionKind::kGroup && section.handle == group) groupFound = true;
      if (section.kind == SectionKind::kProgram && section.group == group &&
          section.title == title && !existing) {
        existing = &section;
      }
    }
    // An entry needs a group to stand in.
    if (!groupFound) return kNoProgramHandle;

    ProgramHandle handle = kNoProgramHandle;
    if (existing) {
      handle = existing->handle;
      ReplaceSection(document, *existing, ProgramKeyLines(details, group));
    } else {
      handle = NextHandle(document);
      if (handle == kNoProgramHandle) return kNoProgramHandle;
      std::vector<std::string> lines{"[Program " + std::to_string(handle) + "]\n"};
      for (std::string& line : ProgramKeyLines(details, group)) lines.push_back(std::move(line));
      AppendSection(document, std::move(lines));
    }
    return Store(files_, name, document) ? handle : kNoProgramHandle;
  });
}

}  // namespace qinstall
