#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/cp437.h"
#include "platform/file_replacement.h"
#include "platform/temporary_files.h"
#include "platform/host_directory_cache.h"

namespace qinstall {
namespace {

constexpr unsigned kDriveCount = 26;
constexpr std::size_t kReadChunk = 64 * 1024;

// The one place where the host's errors become result codes. `missing` is
// what ENOENT means where it happens: a missing file (2) or directory (3).
ResultCode FromErrno(int error, ResultCode missing = ResultCode::kFileNotFound) {
  switch (error) {
    case ENOENT:
      return missing;
    case ENOTDIR:
    case ELOOP:
      return ResultCode::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
      return ResultCode::kAccessDenied;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
      return ResultCode::kSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ResultCode::kDiskFull;
    case EILSEQ:
      return ResultCode::kInvalidName;
    case ENAMETOOLONG:
      return ResultCode::kNameTooLong;
    default:
      return ResultCode::kGeneralFailure;
  }
}

ResultCode LastError(ResultCode missing = ResultCode::kFileNotFound) {
  return FromErrno(errno, missing);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Characters that no component of a name may hold; '*' and '?' are allowed
// in the last component of a search pattern.
bool IsValidComponent(std::string_view component, bool wildcards) {
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("\"<>|:").find(c) != std::string_view::npos) return false;
    if (!wildcards && (c == '*' || c == '?')) return false;
  }
  return true;
}

std::string JoinHost(const std::string& directory, std::string_view name) {
  if (name.empty()) return directory;
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// A lone "/" is kept, while "/srv/c//" becomes "/srv/c".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool Writable(mode_t mode) { return (mode & 0222) != 0; }

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The DOS attribute that a host file's mode stands for.
std::uint8_t AttributeOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return attribute::kDirectory;
  std::uint8_t bits = attribute::kNormal;
  if (!Writable(info.st_mode)) bits |= attribute::kReadOnly;
  if (info.st_mode & S_IXUSR) bits |= attribute::kArchive;
  if (info.st_mode & S_IXGRP) bits |= attribute::kSystem;
  if (info.st_mode & S_IXOTH) bits |= attribute::kHidden;
  return bits;
}

// The mode of a regular file with its attribute set to `bits`. Clearing
// read-only gives write permission back where there is read permission, as
// the umask allows, and at least to the owner.
mode_t ModeWithAttribute(mode_t mode, std::uint8_t bits) {
  mode &= 0666;
  if (bits & attribute::kArchive) mode |= S_IXUSR;
  if (bits & attribute::kSystem) mode |= S_IXGRP;
  if (bits & attribute::kHidden) mode |= S_IXOTH;
  if (bits & attribute::kReadOnly) {
    mode &= ~mode_t{0222};
  } else if (!Writable(mode)) {
    mode |= ((mode & 0444) >> 1) & ~CurrentUmask();
    if (!Writable(mode)) mode |= S_IWUSR;
  }
  return mode;
}

// In use: another open file description holds an exclusive flock. A shared
// lock taken and released at once tells without blocking anyone.
ResultCode CheckNotInUse(int fd) {
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return ResultCode::kOk;
    }
    if (errno == EINTR) continue;
    // A file system without flock has no holder of one either.
    return errno == EWOULDBLOCK ? ResultCode::kSharingViolation : ResultCode::kOk;
  }
}

// A host time as the packed DOS date and time of a directory entry, held to
// the range that the packed words can carry.
void PackTime(time_t when, std::uint16_t& date, std::uint16_t& time) {
  struct tm local {};
  if (!localtime_r(&when, &local) || local.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (local.tm_year > 207) {
    date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
  time =
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

// Packed DOS date and time words (host local time) as a host time.
bool UnpackTime(std::uint16_t date, std::uint16_t time, time_t& when) {
  struct tm local {};
  local.tm_year = (date >> 9) + 80;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  local.tm_isdst = -1;
  when = mktime(&local);
  return when != static_cast<time_t>(-1);
}

// Writes all of `bytes` to `fd`, across short writes and interruptions.
ResultCode WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (written == 0) return ResultCode::kDiskFull;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return ResultCode::kOk;
}

// Reads up to `size` bytes, fewer only at the end of the file.
ResultCode ReadFull(int fd, std::uint8_t* bytes, std::size_t size, std::size_t& count) {
  count = 0;
  while (count < size) {
    const ssize_t got = ::read(fd, bytes + count, size - count);
    if (got < 0) {
      if (errno == EINTR) continue;
      const ResultCode code = LastError();
      count = 0;
      return code;
    }
    if (got == 0) break;
    count += static_cast<std::size_t>(got);
  }
  return ResultCode::kOk;
}

// An entry of a host directory as the resolver found it.
struct Entry {
  std::string name;  // the real host name, or the name as given when absent
  bool exists = false;
  struct stat info {};  // lstat of the entry when it exists
};

// Where a name leads on the host.
struct Resolved {
  std::string directory;  // host path of the directory that holds the entry
  std::string given;      // the last component as given, UTF-8 (empty for a directory itself)
  Entry entry;            // the entry; its name is empty for the directory itself
  std::string path;       // host path of the entry
  bool IsDirectoryItself() const { return given.empty(); }
};

}  // namespace

// --- DriveMap ----------------------------------------------------------------

DriveMap DriveMap::FromEnvironment() {
  DriveMap map;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string variable = std::string("QINSTALL_DRIVE_") + letter;
    const char* root = std::getenv(variable.c_str());
    if (root && *root) map.Map(letter, root);
  }
  return map;
}

// A relative root is taken from the process's working directory once, so
// that it keeps naming the same place.
void DriveMap::Map(char letter, std::string root) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || root.empty()) return;
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) root = JoinHost(cwd, root);
  }
  roots_[static_cast<std::size_t>(letter - 'A')] = StripTrailingSlashes(std::move(root));
}

// Drive numbers start at 1 for A, so C is number 3 and stands at index 2. Number 0, the unnamed
// drive, has no entry here and gives null, as does an unmapped letter.
const std::string* DriveMap::Root(unsigned driveNumber) const {
  if (driveNumber < 1 || driveNumber > kDriveCount) return nullptr;
  const std::optional<std::string>& root = roots_[driveNumber - 1];
  return root ? &*root : nullptr;
}

// --- File --------------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lineBuffer_(std::move(other.lineBuffer_)),
      linePosition_(std::exchange(other.linePosition_, 0)) {
  other.lineBuffer_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lineBuffer_ = std::move(other.lineBuffer_);
    other.lineBuffer_.clear();
    linePosition_ = std::exchange(other.linePosition_, 0);
  }
  return *this;
}

// Gives back what ReadLine read ahead, so that writing (or another reader of
// the descriptor) continues where the lines left off.
void File::DropReadAhead() {
  const std::size_t ahead = lineBuffer_.size() - linePosition_;
  if (ahead > 0) lseek(fd_, -static_cast<off_t>(ahead), SEEK_CUR);
  lineBuffer_.clear();
  linePosition_ = 0;
}

ResultCode File::Read(std::span<std::uint8_t> buffer, std::size_t& count) {
  count = 0;
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  const std::size_t ahead = std::min(buffer.size(), lineBuffer_.size() - linePosition_);
  if (ahead > 0) std::memcpy(buffer.data(), lineBuffer_.data() + linePosition_, ahead);
  linePosition_ += ahead;
  std::size_t more = 0;
  const ResultCode code = ReadFull(fd_, buffer.data() + ahead, buffer.size() - ahead, more);
  if (code != ResultCode::kOk) return code;
  count = ahead + more;
  return ResultCode::kOk;
}

ResultCode File::ReadLine(std::string& line, bool& endOfFile) {
  line.clear();
  endOfFile = false;
  if (fd_ < 0) {
    endOfFile = true;
    return ResultCode::kGeneralFailure;
  }
  for (;;) {
    if (linePosition_ == lineBuffer_.size()) {
      lineBuffer_.resize(kReadChunk);
      std::size_t count = 0;
      const ResultCode code = ReadFull(fd_, lineBuffer_.data(), lineBuffer_.size(), count);
      lineBuffer_.resize(count);
      linePosition_ = 0;
      if (code != ResultCode::kOk) {
        endOfFile = true;
        return code;
      }
      if (count == 0) {
        endOfFile = line.empty();
        return ResultCode::kOk;
      }
    }
    while (linePosition_ < lineBuffer_.size()) {
      const auto c = static_cast<char>(lineBuffer_[linePosition_++]);
      if (c == '\n') return ResultCode::kOk;
      if (c == '\x1A') {
        endOfFile = line.empty();
        return ResultCode::kOk;
      }
      if (c != '\r') line += c;
    }
  }
}

ResultCode File::Write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  DropReadAhead();
  return WriteAll(fd_, bytes.data(), bytes.size());
}

ResultCode File::Write(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ResultCode File::WriteLine(std::string_view text) {
  // The text and its CR LF are joined first, so that they go out in a single Write.
  std::string line(text);
  line += "\r\n";
  return Write(std::string_view(line));
}

// Writes go straight to the descriptor; nothing waits in this process.
ResultCode File::Flush() { return fd_ < 0 ? ResultCode::kGeneralFailure : ResultCode::kOk; }

ResultCode File::SetLastWrite(std::uint16_t date, std::uint16_t time) {
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  time_t when = 0;
  if (!UnpackTime(date, time, when)) return ResultCode::kGeneralFailure;
  const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return futimens(fd_, times) == 0 ? ResultCode::kOk : LastError();
}

ResultCode File::Close() {
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  const int result = ::close(std::exchange(fd_, -1));
  lineBuffer_.clear();
  linePosition_ = 0;
  // After EINTR the descriptor is gone on Linux; the data went with write().
  return result == 0 || errno == EINTR ? ResultCode::kOk : LastError();
}

// --- FileSystem state and the resolver -----------------------------------------

// Drive 0 is the unnamed drive: the host working directory when it lies in
// no mapped drive.
struct FileSystem::State {
  std::array<std::string, kDriveCount + 1> roots;  // host roots, empty when unmapped
  // Each drive's current directory: real names below its root, code page 437.
  std::array<std::vector<std::string>, kDriveCount + 1> currentDirectories;
  unsigned currentDrive = 0;
  HostDirectoryCache cache;

  // Where a name leads: its drive and its components below the drive's root,
  // with "." and ".." applied (never above the root) and each given
  // component checked. The last component is not looked up here.
  ResultCode Parse(std::string_view name, unsigned& drive,
                   std::vector<std::string>& components) const;
  // Looks `name` (code page 437) up in the host directory `directory`: the
  // exact name first, then ignoring case.
  ResultCode Lookup(const std::string& directory, std::string_view name, Entry& entry);
  // Follows `components` from the root of `drive` as directories.
  ResultCode WalkDirectories(unsigned drive, std::span<const std::string> components,
                             std::string& hostDirectory, std::vector<std::string>* realNames);
  // The resolver: a name to the host directory and entry it leads to.
  ResultCode Resolve(std::string_view name, Resolved& out);
};

ResultCode FileSystem::State::Parse(std::string_view name, unsigned& drive,
                                    std::vector<std::string>& components) const {
  drive = currentDrive;
  if (name.size() >= 2 && name[1] == ':') {
    const char letter = static_cast<char>(name[0] & ~0x20);
    if (letter < 'A' || letter > 'Z') return ResultCode::kInvalidDrive;
    drive = static_cast<unsigned>(letter - 'A' + 1);
    name.remove_prefix(2);
  }
  if (roots[drive].empty()) return ResultCode::kInvalidDrive;
  components.clear();
  if (name.empty() || !IsSeparator(name.front())) components = currentDirectories[drive];
  while (!name.empty()) {
    std::size_t end = 0;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view piece = name.substr(0, end);
    name.remove_prefix(std::min(end + 1, name.size()));
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    if (!IsValidComponent(piece, false)) return ResultCode::kInvalidName;
    components.emplace_back(piece);
  }
  return ResultCode::kOk;
}

ResultCode FileSystem::State::Lookup(const std::string& directory, std::string_view name,
                                     Entry& entry) {
  entry = Entry{Cp437ToUtf8(name), false, {}};
  if (entry.name.size() > NAME_MAX) return ResultCode::kNameTooLong;
  const std::string exact = JoinHost(directory, entry.name);
  if (exact.size() >= PATH_MAX) return ResultCode::kNameTooLong;
  if (lstat(exact.c_str(), &entry.info) == 0) {
    entry.exists = true;
    return ResultCode::kOk;
  }
  if (errno != ENOENT) return LastError(ResultCode::kPathNotFound);
  const std::optional<std::string> real = cache.Lookup(directory, entry.name);
  if (real && lstat(JoinHost(directory, *real).c_str(), &entry.info) == 0) {
    entry.name = *real;
    entry.exists = true;
  }
  return ResultCode::kOk;
}

ResultCode FileSystem::State::WalkDirectories(unsigned drive,
                                              std::span<const std::string> components,
                                              std::string& hostDirectory,
                                              std::vector<std::string>* realNames) {
  hostDirectory = roots[drive];
  if (realNames) realNames->clear();
  for (const std::string& component : components) {
    Entry entry;
    if (const ResultCode code = Lookup(hostDirectory, component, entry); code != ResultCode::kOk) {
      return code;
    }
    if (!entry.exists) return ResultCode::kPathNotFound;
    hostDirectory = JoinHost(hostDirectory, entry.name);
    struct stat info;
    if (stat(hostDirectory.c_str(), &info) != 0) return LastError(ResultCode::kPathNotFound);
    if (!S_ISDIR(info.st_mode)) return ResultCode::kPathNotFound;
    if (realNames) realNames->push_back(*VisibleName(entry.name));
  }
  return ResultCode::kOk;
}

// A name that leads to a drive's root itself ("C:\", "\..") resolves to the
// root with an empty entry name.
ResultCode FileSystem::State::Resolve(std::string_view name, Resolved& out) {
  unsigned drive = 0;
  std::vector<std::string> components;
  if (const ResultCode code = Parse(name, drive, components); code != ResultCode::kOk) {
    return code;
  }
  out = Resolved{};
  if (components.empty()) {
    out.directory = roots[drive];
    out.path = out.directory;
    out.entry.exists = stat(out.path.c_str(), &out.entry.info) == 0;
    return out.entry.exists ? ResultCode::kOk : LastError(ResultCode::kPathNotFound);
  }
  const std::string last = components.back();
  components.pop_back();
  if (const ResultCode code = WalkDirectories(drive, components, out.directory, nullptr);
      code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = Lookup(out.directory, last, out.entry); code != ResultCode::kOk) {
    return code;
  }
  out.given = Cp437ToUtf8(last);
  out.path = JoinHost(out.directory, out.entry.name);
  return ResultCode::kOk;
}

// --- FileSystem ----------------------------------------------------------------

namespace {

std::string Canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, such as a root that does not exist yet, is used as it stands.
  if (!real) return path;
  std::string result(real);
  // realpath allocated the buffer with malloc, so it must be released with free.
  std::free(real);
  return result;
}

// The components of `path` below `root`, in code page 437, when `path` lies
// inside `root` and every name on the way has a code page 437 form.
std::optional<std::vector<std::string>> Below(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(root.size());
  // A matching prefix must end at a component boundary: "/srv/cd" starts with "/srv/c" but does
  // not lie inside it. The root "/" is exempt because it already ends in the separator.
  if (!rest.empty() && rest.front() != '/' && root != "/") return std::nullopt;
  std::vector<std::string> components;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    if (end > 0) {
      std::optional<std::string> name = VisibleName(rest.substr(0, end));
      // One name without a visible form rules out the whole path, since the current directory
      // could not be written as a DOS name.
      if (!name) return std::nullopt;
      components.push_back(std::move(*name));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return components;
}

}  // namespace

FileSystem::FileSystem(DriveMap drives, std::string hostWorkingDirectory)
    : state_(std::make_unique<State>()) {
  hostWorkingDirectory = StripTrailingSlashes(std::move(hostWorkingDirectory));
  state_->roots[0] = hostWorkingDirectory.empty() ? "." : hostWorkingDirectory;
  const std::string here = Canonical(state_->roots[0]);
  std::size_t deepest = 0;
  for (unsigned drive = 1; drive <= kDriveCount; ++drive) {
    const std::string* root = drives.Root(drive);
    if (!root) continue;
    state_->roots[drive] = *root;
    // Of nested drives, the one whose root lies deepest holds the directory.
    const std::string canonicalRoot = Canonical(*root);
    std::optional<std::vector<std::string>> below = Below(canonicalRoot, here);
    if (below && (state_->currentDrive == 0 || canonicalRoot.size() > deepest)) {
      state_->currentDrive = drive;
      state_->currentDirectories[drive] = std::move(*below);
      deepest = canonicalRoot.size();
    }
  }
}

FileSystem FileSystem::FromEnvironment() {
  char cwd[PATH_MAX];
  return FileSystem(DriveMap::FromEnvironment(), getcwd(cwd, sizeof cwd) ? cwd : ".");
}

// These are defaulted here, where State is a complete type, because the owning pointer must be
// able to delete it.
FileSystem::~FileSystem() = default;
FileSystem::FileSystem(FileSystem&&) noexcept = default;
FileSystem& FileSystem::operator=(FileSystem&&) noexcept = default;

ResultCode FileSystem::SelectDisk(unsigned driveNumber) {
  if (driveNumber < 1 || driveNumber > kDriveCount || state_->roots[driveNumber].empty()) {
    return ResultCode::kInvalidDrive;
  }
  state_->currentDrive = driveNumber;
  return ResultCode::kOk;
}

ResultCode FileSystem::ChangeDirectory(std::string_view path) {
  unsigned drive = 0;
  std::vector<std::string> components;
  if (const ResultCode code = state_->Parse(path, drive, components); code != ResultCode::kOk) {
    return code;
  }
  std::string hostDirectory;
  std::vector<std::string> realNames;
  if (const ResultCode code = state_->WalkDirectories(drive, components, hostDirectory, &realNames);
      code != ResultCode::kOk) {
    return code;
  }
  state_->currentDirectories[drive] = std::move(realNames);
  return ResultCode::kOk;
}

unsigned FileSystem::CurrentDrive() const { return state_->currentDrive; }

// Gives "C:\" at a root and "C:\DOS\APP" below it. On the unnamed drive there is no letter, so the
// text starts with the backslash.
std::string FileSystem::CurrentDirectory() const {
  std::string text;
  if (state_->currentDrive != 0) {
    text += static_cast<char>('A' + state_->currentDrive - 1);
    text += ':';
  }
  text += '\\';
  const std::vector<std::string>& components = state_->currentDirectories[state_->currentDrive];
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) text += '\\';
    text += components[i];
  }
  return text;
}

ResultCode FileSystem::Open(std::string_view name, Access access, File& file) {
  file = File();
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  // Checked here, not left to the host: root may write anything.
  if (access == Access::kReadWrite && !Writable(info.st_mode)) return ResultCode::kAccessDenied;
  const int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(target.path.c_str(), flags);
  if (fd < 0) return LastError();
  File opened(fd);
  if (const ResultCode code = CheckNotInUse(fd); code != ResultCode::kOk) return code;
  file = std::move(opened);
  return ResultCode::kOk;
}

ResultCode FileSystem::Replace(std::string_view name, FileReplacement& file) {
  file.Abandon();
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  HostReplaceOptions options;
  HostDirectoryCache* const cache = &state_->cache;
  options.beforeNaming = [cache, directory = target.directory] { cache->BeforeChange(directory); };
  options.afterNaming = [cache, directory = target.directory, entry = target.entry.name](bool named) {
    if (named) {
      cache->Added(directory, entry);
    } else {
      cache->Touched(directory);
    }
  };
  return ReplaceHostFile(target.directory, target.entry.name, file, options);
}

ResultCode FileSystem::Delete(std::string_view name) {
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  const struct stat& info = target.entry.info;
  if (S_ISDIR(info.st_mode)) return ResultCode::kAccessDenied;
  if (S_ISREG(info.st_mode)) {
    if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
    const int fd = ::open(target.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const ResultCode code = CheckNotInUse(fd);
      ::close(fd);
      if (code != ResultCode::kOk) return code;
    }
  }
  state_->cache.BeforeChange(target.directory);
  if (unlink(target.path.c_str()) != 0) return LastError();
  state_->cache.Removed(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode FileSystem::DeleteIfStill(std::string_view name, const File& opened) {
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  struct stat now, read;
  if (!target.entry.exists || !S_ISREG(target.entry.info.st_mode)) return ResultCode::kAccessDenied;
  if (opened.fd_ < 0 || fstat(opened.fd_, &read) != 0) return ResultCode::kAccessDenied;
  now = target.entry.info;
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) return ResultCode::kAccessDenied;
  return Delete(name);
}

ResultCode FileSystem::Move(std::string_view from, std::string_view to) {
  Resolved source, target;
  if (const ResultCode code = state_->Resolve(from, source); code != ResultCode::kOk) return code;
  if (source.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!source.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = state_->Resolve(to, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  // The target found ignoring case may be the source itself: a change of case.
  const bool sameEntry = target.entry.exists && target.directory == source.directory &&
                         target.entry.name == source.entry.name;
  if (target.entry.exists && !sameEntry) return ResultCode::kAccessDenied;
  if (sameEntry && target.given == source.entry.name) return ResultCode::kOk;
  const std::string newPath = JoinHost(target.directory, target.given);
  HostDirectoryCache& cache = state_->cache;
  cache.BeforeChange(source.directory);
  cache.BeforeChange(target.directory);
  int result = -1;
  if (!sameEntry) {
    result = renameat2(AT_FDCWD, source.path.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE);
  }
  if (sameEntry || (result != 0 && (errno == EINVAL || errno == ENOSYS))) {
    // Without RENAME_NOREPLACE on this file system: checked just above.
    result = rename(source.path.c_str(), newPath.c_str());
  }
  if (result != 0) return LastError(ResultCode::kPathNotFound);
  cache.Removed(source.directory, source.entry.name);
  cache.Added(target.directory, target.given);
  return ResultCode::kOk;
}

ResultCode FileSystem::MakeDirectory(std::string_view name) {
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself() || target.entry.exists) return ResultCode::kAccessDenied;
  state_->cache.BeforeChange(target.directory);
  if (mkdir(target.path.c_str(), 0777) != 0) return LastError(ResultCode::kPathNotFound);
  state_->cache.Added(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode FileSystem::QueryAttribute(std::string_view name, std::uint8_t& attributeBits) {
  attributeBits = 0;
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  attributeBits = AttributeOf(info);
  return ResultCode::kOk;
}

ResultCode FileSystem::SetAttribute(std::string_view name, std::uint8_t attributeBits) {
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  constexpr std::uint8_t kSettable =
      attribute::kReadOnly | attribute::kHidden | attribute::kSystem | attribute::kArchive;
  // A directory's execute bits are its search permission; it carries none
  // of these attributes and can take none.
  if (S_ISDIR(info.st_mode)) {
    return (attributeBits & kSettable) ? ResultCode::kAccessDenied : ResultCode::kOk;
  }
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  const mode_t mode = ModeWithAttribute(info.st_mode, attributeBits);
  if (chmod(target.path.c_str(), mode) != 0) return LastError();
  return ResultCode::kOk;
}

bool FileSystem::Exists(std::string_view name) {
  Resolved target;
  if (state_->Resolve(name, target) != ResultCode::kOk || !target.entry.exists) return false;
  struct stat info;
  return stat(target.path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

ResultCode FileSystem::Find(std::string_view pattern, std::uint8_t mask,
                            std::vector<DirectoryEntry>& found) {
  found.clear();
  // The directory part keeps its drive and its last separator, so "C:X*",
  // "\X*" and "X*" each search where a name would resolve.
  std::size_t split = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (IsSeparator(pattern[i])) split = i + 1;
  }
  if (split == 0 && pattern.size() >= 2 && pattern[1] == ':') split = 2;
  const std::string_view last = pattern.substr(split);

  unsigned drive = 0;
  std::vector<std::string> components;
  if (const ResultCode code = state_->Parse(pattern.substr(0, split), drive, components);
      code != ResultCode::kOk) {
    return code;
  }
  std::string directory;
  if (const ResultCode code = state_->WalkDirectories(drive, components, directory, nullptr);
      code != ResultCode::kOk) {
    return code;
  }
  if (!IsValidComponent(last, true)) return ResultCode::kInvalidName;

  const std::string wanted = UpperCased(last);
  DIR* stream = opendir(directory.c_str());
  if (!stream) return LastError(ResultCode::kPathNotFound);
  while (const dirent* hostEntry = readdir(stream)) {
    const std::string_view hostName = hostEntry->d_name;
    if (hostName == "." || hostName == "..") continue;
    const std::optional<std::string> name = VisibleName(hostName);
    // A name longer than an entry holds (12 characters and the terminator)
    // is left out rather than cut into the name of another file.
    if (!name || name->size() >= decltype(DirectoryEntry::name)::kCapacity) continue;
    if (!WildcardMatch(wanted, UpperCased(*name))) continue;
    struct stat info;
    if (stat(JoinHost(directory, hostName).c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    DirectoryEntry entry;
    entry.attribute = AttributeOf(info);
    constexpr std::uint8_t kSpecial =
        attribute::kHidden | attribute::kSystem | attribute::kDirectory;
    if (entry.attribute & kSpecial & ~mask) continue;
    PackTime(info.st_mtime, entry.date, entry.time);
    entry.size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX));
    entry.name = *name;
    found.push_back(entry);
  }
  closedir(stream);
  std::sort(found.begin(), found.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    const std::string upperA = UpperCased(a.name.View()), upperB = UpperCased(b.name.View());
    return upperA != upperB ? upperA < upperB : a.name.View() < b.name.View();
  });
  return found.empty() ? ResultCode::kNoMoreFiles : ResultCode::kOk;
}

namespace {

// Whether an existing target may be replaced now: not read-only, not a
// running program, not under another's lock. Nothing of it changes here.
ResultCode CheckReplaceable(const std::string& path, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return ResultCode::kAccessDenied;
  if (!S_ISREG(info.st_mode)) return ResultCode::kOk;  // a link is replaced, not followed
  if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastError();
  const ResultCode code = CheckNotInUse(fd);
  ::close(fd);
  return code;
}

// A name for a temporary file that no other run of any program here picks.
std::string TemporaryName() {
  static std::atomic<unsigned> counter{0};
  return ".qi-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// Whether an unnamed file can be given a name through /proc (it cannot
// where /proc is not mounted, in some containers).
bool CanNameUnnamedFiles() {
  static const bool available = access("/proc/self/fd", F_OK) == 0;
  return available;
}

// Pushes a directory's entries to the disk.
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

// The host's new file: unnamed (O_TMPFILE) until Commit links it into the
// directory, or, where the host has no unnamed files, under a temporary
// name made with O_EXCL and noted for the signal handlers.
class HostPendingFile final : public PendingFile {
 public:
  HostPendingFile(std::string directory, std::string name, bool nameTaken,
                  HostReplaceOptions options)
      : directory_(std::move(directory)),
        target_(JoinHost(directory_, name)),
        nameTaken_(nameTaken),
        options_(std::move(options)) {}
  ~HostPendingFile() override { Discard(); }
  HostPendingFile(const HostPendingFile&) = delete;
  HostPendingFile& operator=(const HostPendingFile&) = delete;

  ResultCode Open() {
    fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0 && CanNameUnnamedFiles()) return ResultCode::kOk;
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return LastError(ResultCode::kPathNotFound);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      temporary_ = JoinHost(directory_, TemporaryName());
      token_ = NoteTemporary(temporary_.c_str());
      fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ >= 0) return ResultCode::kOk;
      const int error = errno;
      ForgetTemporary(std::exchange(token_, -1));
      temporary_.clear();
      if (error != EEXIST) return FromErrno(error, ResultCode::kPathNotFound);
    }
    return ResultCode::kAccessDenied;
  }

  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return ResultCode::kGeneralFailure;
    return WriteAll(fd_, bytes.data(), bytes.size());
  }

  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) override {
    time_t when = 0;
    if (!UnpackTime(date, time, when)) return ResultCode::kGeneralFailure;
    options_.modified = timespec{when, 0};
    return ResultCode::kOk;
  }

  ResultCode Commit(Durability durability) override {
    if (fd_ < 0) return ResultCode::kGeneralFailure;
    ResultCode code = Finish(durability);
    if (code == ResultCode::kOk && !temporary_.empty() && ::close(std::exchange(fd_, -1)) != 0 &&
        errno != EINTR) {
      code = LastError();
    }
    if (code != ResultCode::kOk) {
      Discard();
      return code;
    }
    if (options_.beforeNaming) options_.beforeNaming();
    code = temporary_.empty() ? LinkUnnamed() : RenameTemporary();
    if (options_.afterNaming) options_.afterNaming(code == ResultCode::kOk);
    if (code == ResultCode::kOk && durability == Durability::kSynced) SyncDirectory(directory_);
    Discard();
    return code;
  }

 private:
  // Mode, time, and the bytes on the disk where asked, before any name.
  ResultCode Finish(Durability durability) {
    if (options_.mode && fchmod(fd_, *options_.mode) != 0) return LastError();
    if (options_.modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, *options_.modified};
      if (futimens(fd_, times) != 0) return LastError();
    }
    if (durability == Durability::kSynced && fsync(fd_) != 0) return LastError();
    return ResultCode::kOk;
  }

  // A name that nobody holds is given at once; over an existing entry the
  // file takes a temporary name first, since only a rename replaces one.
  ResultCode LinkUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!nameTaken_) {
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return ResultCode::kOk;
      }
      if (errno != EEXIST) return LastError(ResultCode::kPathNotFound);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      temporary_ = JoinHost(directory_, TemporaryName());
      token_ = NoteTemporary(temporary_.c_str());
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return RenameTemporary();
      }
      const int error = errno;
      ForgetTemporary(std::exchange(token_, -1));
      temporary_.clear();
      if (error != EEXIST) return FromErrno(error, ResultCode::kPathNotFound);
    }
    return ResultCode::kAccessDenied;
  }

  ResultCode RenameTemporary() {
    if (rename(temporary_.c_str(), target_.c_str()) != 0) return LastError(ResultCode::kPathNotFound);
    ForgetTemporary(std::exchange(token_, -1));
    temporary_.clear();
    return ResultCode::kOk;
  }

  // Closes the file and removes a temporary name it still has.
  void Discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) {
      unlink(temporary_.c_str());
      temporary_.clear();
    }
    ForgetTemporary(std::exchange(token_, -1));
  }

  std::string directory_;
  std::string target_;
  bool nameTaken_;  // an entry stood at the name when the file was begun
  HostReplaceOptions options_;
  int fd_ = -1;
  std::string temporary_;  // the temporary name, when the file has one
  int token_ = -1;         // its note for the signal handlers
};

}  // namespace

ResultCode ReplaceHostFile(const std::string& directory, const std::string& name,
                           FileReplacement& file, const HostReplaceOptions& options) {
  file.Abandon();
  const std::string target = JoinHost(directory, name);
  if (target.size() >= PATH_MAX || name.size() > NAME_MAX) return ResultCode::kNameTooLong;
  struct stat info;
  const bool taken = lstat(target.c_str(), &info) == 0;
  if (!taken && errno != ENOENT) return LastError(ResultCode::kPathNotFound);
  if (taken) {
    if (const ResultCode code = CheckReplaceable(target, info); code != ResultCode::kOk) {
      return code;
    }
  }
  auto pending = std::make_unique<HostPendingFile>(directory, name, taken, options);
  if (const ResultCode code = pending->Open(); code != ResultCode::kOk) return code;
  file = FileReplacement(std::move(pending));
  return ResultCode::kOk;
}

ResultCode FileSystem::Copy(std::string_view source, std::string_view target,
                            Durability durability) {
  Resolved from, to;
  if (const ResultCode code = state_->Resolve(source, from); code != ResultCode::kOk) return code;
  if (from.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!from.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = state_->Resolve(target, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (to.entry.exists) {
    if (const ResultCode code = CheckReplaceable(to.path, to.entry.info); code != ResultCode::kOk) {
      return code;
    }
  }

  const int input = ::open(from.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (input < 0) return LastError();
  File inputFile(input);  // closes it on every way out
  struct stat info;
  if (fstat(input, &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  if (const ResultCode code = CheckNotInUse(input); code != ResultCode::kOk) return code;
  struct stat existing;
  if (to.entry.exists && stat(to.path.c_str(), &existing) == 0 && existing.st_dev == info.st_dev &&
      existing.st_ino == info.st_ino) {
    return ResultCode::kOk;  // a file copied onto itself
  }

  // The copy takes the target's place only when it is whole.
  HostReplaceOptions options;
  options.mode = info.st_mode & 07777;
  options.modified = info.st_mtim;
  HostDirectoryCache* const cache = &state_->cache;
  options.beforeNaming = [cache, &to] { cache->BeforeChange(to.directory); };
  options.afterNaming = [cache, &to](bool named) {
    if (named) {
      cache->Added(to.directory, to.entry.name);
    } else {
      cache->Touched(to.directory);
    }
  };
  FileReplacement copy;
  if (const ResultCode code = ReplaceHostFile(to.directory, to.entry.name, copy, options);
      code != ResultCode::kOk) {
    return code;
  }
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    std::size_t count = 0;
    if (const ResultCode code = ReadFull(input, buffer.data(), buffer.size(), count);
        code != ResultCode::kOk) {
      return code;
    }
    if (count == 0) break;
    if (const ResultCode code = copy.Write(std::span(buffer).first(count));
        code != ResultCode::kOk) {
      return code;
    }
  }
  return copy.Commit(durability);
}

ResultCode FileSystem::Backup(std::string_view source, std::string_view backup) {
  Resolved from, to;
  if (const ResultCode code = state_->Resolve(source, from); code != ResultCode::kOk) return code;
  if (from.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!from.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = state_->Resolve(backup, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  const struct stat& existing = to.entry.info;
  if (to.entry.exists && S_ISDIR(existing.st_mode)) return ResultCode::kAccessDenied;
  if (to.entry.exists && S_ISREG(existing.st_mode)) {
    const int fd = ::open(to.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const ResultCode code = CheckNotInUse(fd);
      ::close(fd);
      if (code != ResultCode::kOk) return code;
    }
  }

  struct stat sourceInfo;
  if (stat(from.path.c_str(), &sourceInfo) != 0) return LastError();
  if (!S_ISREG(sourceInfo.st_mode)) return ResultCode::kAccessDenied;
  // A rename onto another name of the same file does nothing at all.
  struct stat backupInfo;
  if (to.entry.exists && stat(to.path.c_str(), &backupInfo) == 0 &&
      backupInfo.st_dev == sourceInfo.st_dev && backupInfo.st_ino == sourceInfo.st_ino &&
      S_ISREG(existing.st_mode)) {
    return ResultCode::kOk;
  }

  HostDirectoryCache& cache = state_->cache;
  cache.BeforeChange(to.directory);
  std::string temporary;
  int token = -1;
  int linked = -1;
  for (unsigned attempt = 0; attempt < 100 && linked != 0; ++attempt) {
    temporary = JoinHost(to.directory, TemporaryName());
    token = NoteTemporary(temporary.c_str());
    linked = linkat(AT_FDCWD, from.path.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0) {
      ForgetTemporary(std::exchange(token, -1));
      if (errno != EEXIST) break;
    }
  }
  if (linked != 0) {
    const int error = errno;
    cache.Touched(to.directory);
    if (error != EPERM && error != EXDEV && error != EMLINK && error != EOPNOTSUPP) {
      return FromErrno(error, ResultCode::kPathNotFound);
    }
    // Links refused: a copy, which replaces only a writable file.
    if (to.entry.exists && S_ISREG(existing.st_mode) && !Writable(existing.st_mode)) {
      chmod(to.path.c_str(), existing.st_mode | S_IWUSR);
    }
    return Copy(source, backup, Durability::kSynced);
  }
  const bool renamed = rename(temporary.c_str(), to.path.c_str()) == 0;
  const int error = errno;
  if (!renamed) unlink(temporary.c_str());
  ForgetTemporary(token);
  if (!renamed) {
    cache.Touched(to.directory);
    return FromErrno(error, ResultCode::kPathNotFound);
  }
  cache.Added(to.directory, to.entry.name);
  SyncDirectory(to.directory);
  return ResultCode::kOk;
}

ResultCode FileSystem::LockDirectory(std::string_view name, File& held) {
  held = File();
  std::string directory;
  if (const ResultCode code = HostPath(name, directory); code != ResultCode::kOk) return code;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError(ResultCode::kPathNotFound);
  File opened(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return LastError();
  }
  held = std::move(opened);
  return ResultCode::kOk;
}

ResultCode FileSystem::HostPath(std::string_view name, std::string& hostPath) {
  hostPath.clear();
  Resolved target;
  if (const ResultCode code = state_->Resolve(name, target); code != ResultCode::kOk) return code;
  hostPath = target.path;
  return ResultCode::kOk;
}

bool FileSystem::SameFile(std::string_view a, std::string_view b) {
  std::string pathA, pathB;
  struct stat infoA, infoB;
  return HostPath(a, pathA) == ResultCode::kOk && HostPath(b, pathB) == ResultCode::kOk &&
         stat(pathA.c_str(), &infoA) == 0 && stat(pathB.c_str(), &infoB) == 0 &&
         infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

}  // namespace qinstall
