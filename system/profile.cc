#include "system/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "files/file_replacement.h"
#include "files/file_system.h"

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

// --- The file on the host -------------------------------------------------

// The whole profile; a missing file (or directory) is an empty profile.
bool ReadWhole(const std::string& path, std::string& content) {
  content.clear();
  // Non-blocking, so that a FIFO in the profile's place cannot hang the run.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[16384];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces the profile whole and synced, so no run leaves it half written.
bool WriteWhole(const std::string& target, std::string_view content) {
  struct stat existing;
  const bool exists = stat(target.c_str(), &existing) == 0;
  HostReplaceOptions options;
  if (exists) options.mode = existing.st_mode & 07777;
  FileReplacement file;
  ResultCode code = ReplaceHostFile(ParentOf(target), BaseOf(target), file, options);
  if (code == ResultCode::kPathNotFound && mkdir(ParentOf(target).c_str(), 0777) == 0) {
    code = ReplaceHostFile(ParentOf(target), BaseOf(target), file, options);  // one level
  }
  if (code != ResultCode::kOk) return false;
  if (file.Write(content) != ResultCode::kOk) return false;
  return file.Commit(Durability::kSynced) == ResultCode::kOk;
}

// The file that the profile's name leads to: a profile kept as a symbolic
// link stays one, and the file it names is replaced.
std::string FollowedPath(const std::string& path) {
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      std::string target = resolved;
      std::free(resolved);
      return target;
    }
  }
  return path;
}

// An exclusive lock on the profile's directory for one read-modify-write
// (the replace swaps the file, never the directory); gone when it goes.
class ProfileLock {
 public:
  explicit ProfileLock(const std::string& file)
      : fd_(file.empty() ? -1 : open(ParentOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ProfileLock() {
    if (fd_ >= 0) close(fd_);
  }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  int fd_;
};

bool Load(const std::string& path, Document& document) {
  std::string content;
  if (path.empty() || !ReadWhole(path, content)) return false;
  document = Parse(content);
  return true;
}

bool Store(const std::string& path, const Document& document) {
  return WriteWhole(path, Join(document.lines));
}

// The same through the file layer, for a profile inside a disk image.
std::string DirectoryOfName(const std::string& name) {
  const std::size_t slash = name.find_last_of('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

bool Load(FileSystem& files, const std::string& name, Document& document) {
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

bool Store(FileSystem& files, const std::string& name, const Document& document) {
  FileReplacement file;
  ResultCode code = files.Replace(name, file);
  if (code == ResultCode::kPathNotFound &&
      files.MakeDirectory(DirectoryOfName(name)) == ResultCode::kOk) {
    code = files.Replace(name, file);  // one level
  }
  return code == ResultCode::kOk && file.Write(Join(document.lines)) == ResultCode::kOk &&
         file.Commit(Durability::kSynced) == ResultCode::kOk;
}

// The next free handle, or none when the profile has used them all.
ProgramHandle NextHandle(const Document& document) {
  return document.highest < kHighestHandle ? document.highest + 1 : kNoProgramHandle;
}

}  // namespace

Profile::Profile(std::string hostPath) : hostPath_(std::move(hostPath)) {}

Profile::Profile(FileSystem& files, std::string name) : files_(&files), name_(std::move(name)) {}

ProgramHandle Profile::PrfCreateGroup(long profile, std::string_view title,
                                      std::uint8_t visibility) {
  const std::string path = files_ ? std::string() : FollowedPath(hostPath_);
  const ProfileLock lock(path);
  Document document;
  const bool loaded = files_ ? Load(*files_, name_, document) : Load(path, document);
  if (profile != kUserProfile || !loaded) return kNoProgramHandle;
  const std::string wanted(title.substr(0, title.find('\0')));
  for (const Section& section : document.sections) {
    if (section.kind == SectionKind::kGroup && section.title == wanted) return section.handle;
  }
  const ProgramHandle handle = NextHandle(document);
  if (handle == kNoProgramHandle) return kNoProgramHandle;
  AppendSection(document, GroupLines(handle, wanted, visibility));
  const bool stored = files_ ? Store(*files_, name_, document) : Store(path, document);
  return stored ? handle : kNoProgramHandle;
}

ProgramHandle Profile::PrfAddProgram(long profile, const ProgramDetails& details,
                                     ProgramHandle group) {
  const std::string path = files_ ? std::string() : FollowedPath(hostPath_);
  const ProfileLock lock(path);
  Document document;
  if (profile != kUserProfile || group == kNoProgramHandle ||
      !(files_ ? Load(*files_, name_, document) : Load(path, document))) {
    return kNoProgramHandle;
  }
  const std::string title(std::string_view(details.title).substr(0, details.title.find('\0')));
  bool groupFound = false;
  const Section* existing = nullptr;
  for (const Section& section : document.sections) {
    if (section.kind == SectionKind::kGroup && section.handle == group) groupFound = true;
    if (section.kind == SectionKind::kProgram && section.group == group && section.title == title &&
        !existing) {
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
  const bool stored = files_ ? Store(*files_, name_, document) : Store(path, document);
  return stored ? handle : kNoProgramHandle;
}

}  // namespace qinstall
