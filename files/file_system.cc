#include "files/file_system.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "files/drives/drive.h"
#include "files/drives/fat_drive.h"
#include "files/drives/host_drive.h"
#include "files/host_directory_cache.h"

namespace qinstall {
namespace {

using drives::Drive;
using drives::FromErrno;
using drives::HostDrive;
using drives::JoinHost;

constexpr unsigned kDriveCount = 26;
constexpr std::size_t kReadChunk = 64 * 1024;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Characters that no component of a name may hold; '*' and '?' are allowed
// in the last component of a search pattern.
bool IsValidComponent(std::string_view component, bool wildcards) {
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case '|':
      case ':': return false;
      case '*':
      case '?':
        if (!wildcards) return false;
        break;
      default: break;
    }
  }
  return true;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::size_t Index(char letter) { return static_cast<std::size_t>(letter - 'A'); }

char UpperLetter(char letter) {
  return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
}

}  // namespace

// --- DriveMap ----------------------------------------------------------------

DriveMap DriveMap::FromEnvironment() {
  DriveMap map;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string variable = std::string("QINSTALL_DRIVE_") + letter;
    const char* root = std::getenv(variable.c_str());
    if (root && *root) map.Map(letter, root);
    const std::string partition = std::string("QINSTALL_PARTITION_") + letter;
    const char* number = std::getenv(partition.c_str());
    if (number && *number) map.MapPartition(letter, number);
  }
  return map;
}

// A relative root is taken from the process's working directory once, so
// that it keeps naming the same place.
void DriveMap::Map(char letter, std::string root) {
  letter = UpperLetter(letter);
  if (letter < 'A' || letter > 'Z' || root.empty()) return;
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) root = JoinHost(cwd, root);
  }
  roots_[Index(letter)] = StripTrailingSlashes(std::move(root));
}

void DriveMap::MapPartition(char letter, std::string number) {
  letter = UpperLetter(letter);
  if (letter >= 'A' && letter <= 'Z') partitions_[Index(letter)] = std::move(number);
}

const std::string* DriveMap::Root(unsigned driveNumber) const {
  if (driveNumber < 1 || driveNumber > kDriveCount) return nullptr;
  const std::optional<std::string>& root = roots_[driveNumber - 1];
  return root ? &*root : nullptr;
}

const std::string* DriveMap::Partition(unsigned driveNumber) const {
  if (driveNumber < 1 || driveNumber > kDriveCount) return nullptr;
  const std::optional<std::string>& number = partitions_[driveNumber - 1];
  return number ? &*number : nullptr;
}

// --- File --------------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      body_(std::move(other.body_)),
      lineBuffer_(std::move(other.lineBuffer_)),
      linePosition_(std::exchange(other.linePosition_, 0)) {
  other.lineBuffer_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    body_ = std::move(other.body_);
    lineBuffer_ = std::move(other.lineBuffer_);
    other.lineBuffer_.clear();
    linePosition_ = std::exchange(other.linePosition_, 0);
  }
  return *this;
}

bool File::Identity(FileIdentity& identity) const {
  if (body_) {
    identity = body_->Identity();
    return true;
  }
  struct stat info;
  if (fd_ < 0 || fstat(fd_, &info) != 0) return false;
  identity = {nullptr, static_cast<std::uint64_t>(info.st_dev),
              static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

ResultCode File::ReadRaw(std::uint8_t* bytes, std::size_t size, std::size_t& count) {
  if (body_) return body_->Read(std::span(bytes, size), count);
  return drives::ReadFull(fd_, bytes, size, count);
}

// Gives back what ReadLine read ahead, so that writing (or another reader of
// the descriptor) continues where the lines left off.
void File::DropReadAhead() {
  const std::size_t ahead = lineBuffer_.size() - linePosition_;
  if (ahead > 0) {
    if (body_) {
      body_->Unread(ahead);
    } else {
      lseek(fd_, -static_cast<off_t>(ahead), SEEK_CUR);
    }
  }
  lineBuffer_.clear();
  linePosition_ = 0;
}

ResultCode File::Read(std::span<std::uint8_t> buffer, std::size_t& count) {
  count = 0;
  if (!IsOpen()) return ResultCode::kGeneralFailure;
  const std::size_t ahead = std::min(buffer.size(), lineBuffer_.size() - linePosition_);
  if (ahead > 0) std::memcpy(buffer.data(), lineBuffer_.data() + linePosition_, ahead);
  linePosition_ += ahead;
  std::size_t more = 0;
  const ResultCode code = ReadRaw(buffer.data() + ahead, buffer.size() - ahead, more);
  if (code != ResultCode::kOk) return code;
  count = ahead + more;
  return ResultCode::kOk;
}

ResultCode File::ReadLine(std::string& line, bool& endOfFile) {
  line.clear();
  endOfFile = false;
  bool anyRead = false;  // a CR counts, though it is not kept
  if (!IsOpen()) {
    endOfFile = true;
    return ResultCode::kGeneralFailure;
  }
  for (;;) {
    if (linePosition_ == lineBuffer_.size()) {
      lineBuffer_.resize(kReadChunk);
      std::size_t count = 0;
      const ResultCode code = ReadRaw(lineBuffer_.data(), lineBuffer_.size(), count);
      lineBuffer_.resize(count);
      linePosition_ = 0;
      if (code != ResultCode::kOk) {
        endOfFile = true;
        return code;
      }
      if (count == 0) {
        endOfFile = !anyRead;
        return ResultCode::kOk;
      }
    }
    while (linePosition_ < lineBuffer_.size()) {
      const auto c = static_cast<char>(lineBuffer_[linePosition_++]);
      if (c == '\n') return ResultCode::kOk;
      if (c == '\x1A') {
        endOfFile = !anyRead;
        return ResultCode::kOk;
      }
      anyRead = true;
      if (c != '\r') line += c;
    }
  }
}

ResultCode File::Write(std::span<const std::uint8_t> bytes) {
  if (!IsOpen()) return ResultCode::kGeneralFailure;
  DropReadAhead();
  if (body_) return body_->Write(bytes);
  return drives::WriteAll(fd_, bytes.data(), bytes.size());
}

ResultCode File::Write(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ResultCode File::WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return Write(std::string_view(line));
}

// Writes to a descriptor go straight to it; nothing waits in this process.
ResultCode File::Flush() {
  if (body_) return body_->Flush();
  return fd_ < 0 ? ResultCode::kGeneralFailure : ResultCode::kOk;
}

ResultCode File::SetLastWrite(std::uint16_t date, std::uint16_t time) {
  if (body_) return body_->SetLastWrite(date, time);
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  time_t when = 0;
  if (!drives::UnpackTime(date, time, when)) return ResultCode::kGeneralFailure;
  const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  return futimens(fd_, times) == 0 ? ResultCode::kOk : FromErrno(errno);
}

ResultCode File::Close() {
  lineBuffer_.clear();
  linePosition_ = 0;
  if (body_) {
    const ResultCode code = body_->Close();
    body_.reset();
    return code;
  }
  if (fd_ < 0) return ResultCode::kGeneralFailure;
  const int result = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux; the data went with write().
  return result == 0 || errno == EINTR ? ResultCode::kOk : FromErrno(errno);
}

// --- FileSystem state ----------------------------------------------------------

// Drive 0 is the unnamed drive: the host working directory when it lies in
// no mapped drive.
struct FileSystem::State {
  std::array<std::unique_ptr<Drive>, kDriveCount + 1> drives;  // null when unmapped
  // Each drive's current directory: real names below its root, code page 437.
  std::array<std::vector<std::string>, kDriveCount + 1> currentDirectories;
  unsigned currentDrive = 0;
  std::string refusal;
  std::array<std::string, kDriveCount + 1> variables;  // "QINSTALL_DRIVE_C=/x", per mapped drive
  std::vector<std::string> notices;

  // Where a name leads: its drive and its components below the drive's root,
  // with "." and ".." applied (never above the root) and each given
  // component checked. The last component is not looked up here.
  ResultCode Parse(std::string_view name, unsigned& drive,
                   std::vector<std::string>& components) const;
  // The host path that a host name given on a command line names; 3 when a
  // directory on the way is missing.
  ResultCode FindHostName(const std::string& hostPath, std::string& path) const;
  // Parse, to the drive's back-end.
  ResultCode Locate(std::string_view name, Drive*& drive, std::vector<std::string>& path) const {
    unsigned number = 0;
    const ResultCode code = Parse(name, number, path);
    drive = code == ResultCode::kOk ? drives[number].get() : nullptr;
    return code;
  }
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
  if (!drives[drive]) return ResultCode::kInvalidDrive;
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

// --- FileSystem ----------------------------------------------------------------

namespace {

std::string Canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string result(real);
  std::free(real);
  return result;
}

// The components of `path` below `root`, in code page 437, when `path` lies
// inside `root` and every name on the way has a code page 437 form.
std::optional<std::vector<std::string>> Below(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(root.size());
  if (!rest.empty() && rest.front() != '/' && root != "/") return std::nullopt;
  std::vector<std::string> components;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    if (end > 0) {
      std::optional<std::string> name = VisibleName(rest.substr(0, end));
      if (!name) return std::nullopt;
      components.push_back(std::move(*name));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return components;
}

// A drive's back-end: a regular file is a disk image, anything else a
// host directory (which may not exist yet, or vanish: that shows per name).
std::unique_ptr<Drive> MakeDrive(char letter, const std::string& root, const std::string* partition,
                                 std::string& refusal, std::vector<std::string>& notices) {
  struct stat info;
  if (stat(root.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::make_unique<HostDrive>(root);
  }
  const std::string variable = std::string("QINSTALL_DRIVE_") + letter + "=" + root;
  unsigned number = 0;
  if (partition) {
    if (partition->size() != 1 || (*partition)[0] < '1' || (*partition)[0] > '4') {
      refusal = std::string("QINSTALL_PARTITION_") + letter + "=" + *partition +
                ": a partition is numbered 1 to 4";
      return nullptr;
    }
    number = static_cast<unsigned>((*partition)[0] - '0');
  }
  std::string why;
  std::unique_ptr<drives::FatDrive> image = drives::FatDrive::Open(root, number, why);
  if (!image) {
    refusal = variable;
    if (partition)
      refusal += std::string(" (QINSTALL_PARTITION_") + letter + "=" + *partition + ")";
    refusal += ": " + why;
  } else if (image->Volume().CopiesDiffered() && image->Volume().Writable()) {
    notices.push_back(variable +
                      ": its FAT copies differ, as a run cut short leaves them; the first is "
                      "used, and written over the others at the first change");
  }
  return image;
}

}  // namespace

FileSystem::FileSystem(DriveMap drives, std::string hostWorkingDirectory)
    : state_(std::make_unique<State>()) {
  hostWorkingDirectory = StripTrailingSlashes(std::move(hostWorkingDirectory));
  state_->drives[0] =
      std::make_unique<HostDrive>(hostWorkingDirectory.empty() ? "." : hostWorkingDirectory);
  const std::string here = Canonical(static_cast<HostDrive&>(*state_->drives[0]).Root());
  std::size_t deepest = 0;
  for (unsigned drive = 1; drive <= kDriveCount; ++drive) {
    const std::string* root = drives.Root(drive);
    if (!root) continue;
    const char letter = static_cast<char>('A' + drive - 1);
    state_->variables[drive] = std::string("QINSTALL_DRIVE_") + letter + "=" + *root;
    std::string refusal;
    state_->drives[drive] =
        MakeDrive(letter, *root, drives.Partition(drive), refusal, state_->notices);
    if (!refusal.empty() && state_->refusal.empty()) state_->refusal = refusal;
    auto* host = dynamic_cast<HostDrive*>(state_->drives[drive].get());
    if (!host) continue;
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
  FileSystem files(DriveMap::FromEnvironment(), getcwd(cwd, sizeof cwd) ? cwd : ".");
  files.StartInCurrentVariable();
  return files;
}

void FileSystem::StartInCurrentVariable() {
  const char* current = std::getenv("QINSTALL_CURRENT");
  if (!current || !*current || !state_->refusal.empty()) return;
  const std::string_view name(current);
  const bool named = name.size() >= 2 && name[1] == ':';
  ResultCode code = named ? SelectDisk(static_cast<unsigned>((name[0] & ~0x20) - 'A' + 1))
                          : ResultCode::kInvalidDrive;
  if (code == ResultCode::kOk) code = ChangeDirectory(name);
  if (code != ResultCode::kOk) {
    state_->refusal = std::string("QINSTALL_CURRENT=") + current +
                      (named ? ": no such directory on a mapped drive"
                             : ": not a drive and directory like C:\\DIR");
  }
}

FileSystem::~FileSystem() = default;
FileSystem::FileSystem(FileSystem&&) noexcept = default;
FileSystem& FileSystem::operator=(FileSystem&&) noexcept = default;

const std::string& FileSystem::Refusal() const { return state_->refusal; }

const std::vector<std::string>& FileSystem::Notices() const { return state_->notices; }

ResultCode FileSystem::SelectDisk(unsigned driveNumber) {
  if (driveNumber < 1 || driveNumber > kDriveCount || !state_->drives[driveNumber]) {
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
  std::vector<std::string> realNames;
  if (const ResultCode code = state_->drives[drive]->Directory(components, realNames);
      code != ResultCode::kOk) {
    return code;
  }
  state_->currentDirectories[drive] = std::move(realNames);
  return ResultCode::kOk;
}

unsigned FileSystem::CurrentDrive() const { return state_->currentDrive; }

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
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->Open(path, access, file);
}

ResultCode FileSystem::Replace(std::string_view name, FileReplacement& file) {
  return Replace(name, file, ReplaceConditions{});
}

ResultCode FileSystem::Replace(std::string_view name, FileReplacement& file,
                               const ReplaceConditions& when) {
  file.Abandon();
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  if (!when.unless && !when.onlyNew) return drive->Replace(path, file);
  return drive->ReplaceIf(path, file, when);
}

std::unique_ptr<FileMaker> FileSystem::Maker(std::string_view name) {
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (state_->Locate(name, drive, path) != ResultCode::kOk) return nullptr;
  return drive->Maker(path);
}

ResultCode FileSystem::Replace(std::string_view name, FileReplacement& file,
                               const ReplaceConditions& when, std::unique_ptr<PendingFile> made) {
  if (!made) return Replace(name, file, when);
  file.Abandon();
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->ReplaceMade(path, file, when, std::move(made));
}

ResultCode FileSystem::Delete(std::string_view name) {
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->Delete(path);
}

ResultCode FileSystem::DeleteIfStill(std::string_view name, const File& opened) {
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  FileIdentity read;
  if (!opened.Identity(read)) return ResultCode::kAccessDenied;
  return drive->DeleteIfStill(path, read);
}

// Relative host names lie below the host working directory this file layer
// was started in (the unnamed drive's root). As the file layer reads names,
// '\\' separates as '/' does, and a component that no entry spells exactly
// is the entry that spells it in another case (of several, the smallest in
// byte order); ".." is left for the host to resolve, as the shell's names are.
ResultCode FileSystem::State::FindHostName(const std::string& hostPath, std::string& path) const {
  const bool absolute = !hostPath.empty() && IsSeparator(hostPath.front());
  path = absolute ? "" : static_cast<const HostDrive&>(*drives[0]).Root();
  HostDirectoryCache spellings;
  std::string_view rest = hostPath;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string component(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (component.empty() || component == ".") continue;
    const std::string directory = path.empty() ? "/" : path;
    struct stat info;
    std::string found = component;
    if (component != ".." && lstat(JoinHost(directory, component).c_str(), &info) != 0 &&
        errno == ENOENT) {
      const std::optional<std::string> real = spellings.Lookup(directory, component);
      if (real && !real->empty()) {
        found = *real;
      } else if (rest.find_first_not_of("/\\") != std::string_view::npos) {
        return ResultCode::kPathNotFound;  // a directory on the way
      }
    }
    path = JoinHost(directory, found);
  }
  if (path.empty()) path = "/";
  return ResultCode::kOk;
}

ResultCode FileSystem::OpenHostName(const std::string& hostPath, Access access, File& file,
                                    std::string& found) {
  file = File();
  if (const ResultCode code = state_->FindHostName(hostPath, found); code != ResultCode::kOk) {
    return code;
  }
  return HostDrive::OpenHostPath(found, access, file);
}

ResultCode FileSystem::DeleteHostNameIfStill(const std::string& found, const File& opened) {
  FileIdentity read;
  if (!opened.Identity(read)) return ResultCode::kAccessDenied;
  return HostDrive::DeleteHostPathIfStill(found, read);
}

ResultCode FileSystem::Move(std::string_view from, std::string_view to) {
  Drive* sourceDrive = nullptr;
  Drive* targetDrive = nullptr;
  std::vector<std::string> source, target;
  if (const ResultCode code = state_->Locate(from, sourceDrive, source); code != ResultCode::kOk) {
    return code;
  }
  if (const ResultCode code = state_->Locate(to, targetDrive, target); code != ResultCode::kOk) {
    return code;
  }
  if (sourceDrive == targetDrive) return sourceDrive->Move(source, target);
  // Host directories are all one host; an image is a world of its own.
  auto* hostSource = dynamic_cast<HostDrive*>(sourceDrive);
  auto* hostTarget = dynamic_cast<HostDrive*>(targetDrive);
  if (!hostSource || !hostTarget) return ResultCode::kAccessDenied;
  return hostTarget->MoveFrom(*hostSource, source, target);
}

ResultCode FileSystem::MakeDirectory(std::string_view name) {
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->MakeDirectory(path);
}

ResultCode FileSystem::QueryAttribute(std::string_view name, std::uint8_t& attributeBits) {
  attributeBits = 0;
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  DirectoryEntry entry;
  const ResultCode code = drive->Stat(path, entry);
  if (code == ResultCode::kOk) attributeBits = entry.attribute;
  return code;
}

ResultCode FileSystem::SetAttribute(std::string_view name, std::uint8_t attributeBits) {
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->SetAttribute(path, attributeBits);
}

bool FileSystem::Exists(std::string_view name) {
  std::uint8_t bits = 0;
  return QueryAttribute(name, bits) == ResultCode::kOk;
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
  Drive* drive = nullptr;
  std::vector<std::string> directory;
  if (const ResultCode located = state_->Locate(pattern.substr(0, split), drive, directory);
      located != ResultCode::kOk) {
    return located;
  }
  if (!IsValidComponent(last, true)) {
    // The directory's absence tells first, as a search of it would.
    std::vector<std::string> realNames;
    const ResultCode code = drive->Directory(directory, realNames);
    return code != ResultCode::kOk ? code : ResultCode::kInvalidName;
  }
  if (const ResultCode code = drive->Find(directory, UpperCased(last), mask, found);
      code != ResultCode::kOk) {
    return code;
  }
  std::sort(found.begin(), found.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    const std::string upperA = UpperCased(a.name.View()), upperB = UpperCased(b.name.View());
    return upperA != upperB ? upperA < upperB : a.name.View() < b.name.View();
  });
  return found.empty() ? ResultCode::kNoMoreFiles : ResultCode::kOk;
}

// Between two host drives the host copies (exact times, permission bits);
// from or into an image the bytes pass through here, with the source's
// stamp and attributes.
ResultCode FileSystem::Copy(std::string_view source, std::string_view target,
                            Durability durability) {
  Drive* sourceDrive = nullptr;
  std::vector<std::string> from;
  if (const ResultCode located = state_->Locate(source, sourceDrive, from);
      located != ResultCode::kOk) {
    return located;
  }
  Drive* targetDrive = nullptr;
  std::vector<std::string> to;
  if (const ResultCode located = state_->Locate(target, targetDrive, to);
      located != ResultCode::kOk) {
    return located;
  }
  if (from.empty() || to.empty()) return ResultCode::kAccessDenied;
  auto* hostOutput = dynamic_cast<HostDrive*>(targetDrive);
  std::string hostSource;
  if (hostOutput && sourceDrive->HostPath(from, hostSource) == ResultCode::kOk) {
    return hostOutput->CopyHostFile(hostSource, to, durability);
  }
  return drives::CopyThrough(*sourceDrive, from, *targetDrive, to, durability);
}

ResultCode FileSystem::Backup(std::string_view source, std::string_view backup) {
  Drive* sourceDrive = nullptr;
  std::vector<std::string> from;
  if (const ResultCode located = state_->Locate(source, sourceDrive, from);
      located != ResultCode::kOk) {
    return located;
  }
  Drive* backupDrive = nullptr;
  std::vector<std::string> to;
  if (const ResultCode located = state_->Locate(backup, backupDrive, to);
      located != ResultCode::kOk) {
    return located;
  }
  if (sourceDrive == backupDrive) return sourceDrive->Backup(from, to);
  // Across drives no link can be made: a synced copy.
  return Copy(source, backup, Durability::kSynced);
}

ResultCode FileSystem::LockDirectory(std::string_view name, File& held) {
  held = File();
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->LockDirectory(path, held);
}

ResultCode FileSystem::HostPath(std::string_view name, std::string& hostPath) {
  hostPath.clear();
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  return drive->HostPath(path, hostPath);
}

bool FileSystem::NamesMappedDrive(std::string_view name) const {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = static_cast<char>(name[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' && state_->drives[static_cast<unsigned>(letter - 'A' + 1)];
}

std::string FileSystem::DriveVariable(char letter) const {
  letter = UpperLetter(letter);
  if (letter < 'A' || letter > 'Z') return {};
  return state_->variables[static_cast<unsigned>(letter - 'A' + 1)];
}

std::string FileSystem::DriveRootProblem(char letter) const {
  letter = UpperLetter(letter);
  if (letter < 'A' || letter > 'Z') return {};
  const auto* host =
      dynamic_cast<const HostDrive*>(state_->drives[static_cast<unsigned>(letter - 'A' + 1)].get());
  if (!host) return {};
  struct stat info;
  if (stat(host->Root().c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "no such directory" : std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  if (faccessat(AT_FDCWD, host->Root().c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  return {};
}

ResultCode FileSystem::CheckWritable(std::string_view name, std::string& why) {
  why.clear();
  Drive* drive = nullptr;
  std::vector<std::string> path;
  if (const ResultCode located = state_->Locate(name, drive, path); located != ResultCode::kOk) {
    return located;
  }
  DirectoryEntry entry;
  if (const ResultCode code = drive->Stat(path, entry); code != ResultCode::kOk) return code;
  if (!(entry.attribute & attribute::kDirectory)) return ResultCode::kPathNotFound;
  if (auto* image = dynamic_cast<drives::FatDrive*>(drive)) {
    if (image->Volume().Writable()) return ResultCode::kOk;
    why = "the image file is read-only";
    return ResultCode::kAccessDenied;
  }
  std::string host;
  if (const ResultCode code = drive->HostPath(path, host); code != ResultCode::kOk) return code;
  if (faccessat(AT_FDCWD, host.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return ResultCode::kOk;
  why = std::strerror(errno);
  return ResultCode::kAccessDenied;
}

bool FileSystem::SameFile(std::string_view a, std::string_view b) {
  unsigned driveA = 0, driveB = 0;
  std::vector<std::string> pathA, pathB;
  FileIdentity identityA, identityB;
  return state_->Parse(a, driveA, pathA) == ResultCode::kOk &&
         state_->Parse(b, driveB, pathB) == ResultCode::kOk &&
         state_->drives[driveA]->Identity(pathA, identityA) == ResultCode::kOk &&
         state_->drives[driveB]->Identity(pathB, identityB) == ResultCode::kOk &&
         identityA == identityB;
}

}  // namespace qinstall
