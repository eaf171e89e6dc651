#include "files/drives/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/cp437.h"
#include "base/dos_time.h"
#include "files/drives/host_checks.h"
#include "files/drives/host_maker.h"
#include "files/drives/host_pending_file.h"
#include "files/host_attributes.h"
#include "files/host_compat.h"
#include "files/host_io.h"
#include "files/temporary_files.h"

namespace qinstall::drives {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Opens the regular file at a host path: Open's checks.
ResultCode OpenRegularFile(const std::string& hostPath, Access access, File& file) {
  file = File();
  struct stat info;
  if (stat(hostPath.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  // Checked here, not left to the host: root may write anything.
  if (access == Access::kReadWrite && !Writable(info.st_mode)) return ResultCode::kAccessDenied;
  const int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(hostPath.c_str(), flags);
  if (fd < 0) return LastError();
  File opened(fd);
  if (const ResultCode code = CheckNotInUse(fd); code != ResultCode::kOk) return code;
  file = std::move(opened);
  return ResultCode::kOk;
}

bool SameFile(const struct stat& info, const FileIdentity& identity) {
  return identity.space == nullptr && static_cast<std::uint64_t>(info.st_dev) == identity.first &&
         static_cast<std::uint64_t>(info.st_ino) == identity.second;
}

// A host path's directory and last component, as JoinHost put them together.
std::pair<std::string, std::string> SplitHost(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string HostDrive::HostSpelling(std::string_view component) const {
  return names_ == Names::kHost ? std::string(component) : Cp437ToUtf8(component);
}

// An entry of a host directory as the resolver found it.
struct HostDrive::Entry {
  std::string name;  // the real host name, or the name as given when absent
  bool exists = false;
  struct stat info {};  // lstat of the entry when it exists
  // When a listing just checked to be current told of it: the directory
  // listed (device and inode).
  std::optional<std::pair<dev_t, ino_t>> listedIn;
};

// Where a path leads on the host.
struct HostDrive::Resolved {
  std::string directory;  // host path of the directory that holds the entry
  std::string given;      // the last component as given, UTF-8 (empty for a directory itself)
  Entry entry;            // the entry; its name is empty for the directory itself
  std::string path;       // host path of the entry
  bool IsDirectoryItself() const { return given.empty(); }
};

// Looks `name` (code page 437) up in the host directory `directory`: the
// exact name first, then ignoring case. For a file about to be written a
// current listing of the directory answers first, with one look at the
// directory; should it have missed an entry, the naming step meets it and
// checks it then.
ResultCode HostDrive::Lookup(const std::string& directory, std::string_view name, Entry& entry,
                             bool forNewFile) {
  entry = Entry{HostSpelling(name), false, {}, std::nullopt};
  if (entry.name.size() > NAME_MAX) return ResultCode::kNameTooLong;
  if (JoinedSize(directory, entry.name) >= PATH_MAX) return ResultCode::kNameTooLong;
  if (forNewFile && names_ == Names::kCodePage437) {
    if (const auto listed = cache_->FromListing(directory, entry.name)) {
      if (listed->realName.empty()) {
        entry.listedIn = listed->directory;
        return ResultCode::kOk;
      }
      if (lstat(JoinHost(directory, listed->realName).c_str(), &entry.info) == 0) {
        entry.name = listed->realName;
        entry.exists = true;
        entry.listedIn = listed->directory;
        return ResultCode::kOk;
      }
    }
  }
  if (lstat(JoinHost(directory, entry.name).c_str(), &entry.info) == 0) {
    entry.exists = true;
    return ResultCode::kOk;
  }
  if (errno != ENOENT) return LastError(ResultCode::kPathNotFound);
  // A name given on a command line is the host's, found as spelled.
  if (names_ == Names::kHost) return ResultCode::kOk;
  const std::optional<std::string> real = cache_->Lookup(directory, entry.name);
  if (!real) {
    // A directory we may not read hides its other spellings for good, and
    // its exact names still work; any other failure (no descriptor left,
    // say) must not pass for "no other spelling", or a new file would land
    // beside the one it should replace.
    if (errno == EACCES) return ResultCode::kOk;
    return LastError(ResultCode::kPathNotFound);
  }
  if (!real->empty() && lstat(JoinHost(directory, *real).c_str(), &entry.info) == 0) {
    entry.name = *real;
    entry.exists = true;
  }
  return ResultCode::kOk;
}

ResultCode HostDrive::WalkDirectories(DrivePath components, std::string& hostDirectory,
                                      std::vector<std::string>* realNames) {
  hostDirectory = root_;
  if (realNames) realNames->clear();
  for (const std::string& component : components) {
    Entry entry;
    if (const ResultCode code = Lookup(hostDirectory, component, entry); code != ResultCode::kOk) {
      return code;
    }
    if (!entry.exists) return ResultCode::kPathNotFound;
    hostDirectory = JoinHost(hostDirectory, entry.name);
    // Only a symbolic link needs a second look, to what it leads to.
    struct stat info = entry.info;
    if (S_ISLNK(info.st_mode) && stat(hostDirectory.c_str(), &info) != 0) {
      return LastError(ResultCode::kPathNotFound);
    }
    if (!S_ISDIR(info.st_mode)) return ResultCode::kPathNotFound;
    if (realNames) {
      realNames->push_back(names_ == Names::kHost ? entry.name : *VisibleName(entry.name));
    }
  }
  return ResultCode::kOk;
}

// An empty path is the root itself, with an empty entry name.
ResultCode HostDrive::Resolve(DrivePath path, Resolved& out, bool forNewFile) {
  out = Resolved{};
  if (path.empty()) {
    out.directory = root_;
    out.path = out.directory;
    out.entry.exists = stat(out.path.c_str(), &out.entry.info) == 0;
    return out.entry.exists ? ResultCode::kOk : LastError(ResultCode::kPathNotFound);
  }
  const DrivePath parents = path.first(path.size() - 1);
  // Files unpacked one after another into a directory below the root need
  // not walk to it each time: a listing of it still current proves that its
  // path leads where it led (the same directory, unchanged but by us).
  bool known = false;
  if (forNewFile && walked_ && std::ranges::equal(parents, walked_->components)) {
    out.directory = walked_->hostDirectory;
    known = Lookup(out.directory, path.back(), out.entry, forNewFile) == ResultCode::kOk &&
            out.entry.listedIn;
  }
  if (!known) {
    walked_.reset();
    if (const ResultCode code = WalkDirectories(parents, out.directory, nullptr);
        code != ResultCode::kOk) {
      return code;
    }
    if (const ResultCode code = Lookup(out.directory, path.back(), out.entry, forNewFile);
        code != ResultCode::kOk) {
      return code;
    }
    if (forNewFile && !parents.empty()) {
      walked_ = Walked{std::vector<std::string>(parents.begin(), parents.end()), out.directory};
    }
  }
  out.given = HostSpelling(path.back());
  out.path = JoinHost(out.directory, out.entry.name);
  return ResultCode::kOk;
}

std::string HostDrive::RootProblem() const {
  struct stat info;
  if (stat(root_.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "no such directory" : std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  if (faccessat(AT_FDCWD, root_.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  return {};
}

ResultCode HostDrive::Directory(DrivePath path, std::vector<std::string>& realNames) {
  std::string hostDirectory;
  return WalkDirectories(path, hostDirectory, &realNames);
}

ResultCode HostDrive::Open(DrivePath path, Access access, File& file) {
  file = File();
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  return OpenRegularFile(target.path, access, file);
}

HostNaming HostDrive::NamingOf(Resolved&& target) {
  HostNaming naming;
  HostDirectoryCache* const cache = cache_.get();
  // A listing checked just now by the lookup needs no second look before
  // the name is given.
  if (!target.entry.listedIn) {
    naming.beforeNaming = [cache, directory = target.directory] { cache->BeforeChange(directory); };
  }
  naming.afterNaming = [cache, directory = target.directory,
                        entry = target.entry.name](bool named) {
    if (named) {
      cache->Added(directory, entry);
    } else {
      cache->Touched(directory);
    }
  };
  naming.directory = std::move(target.directory);
  naming.name = std::move(target.entry.name);
  naming.target = std::move(target.path);
  naming.taken = target.entry.exists;
  naming.listedIn = target.entry.listedIn;
  return naming;
}

ResultCode HostDrive::Replace(DrivePath path, FileReplacement& file, ReplaceRequest request) {
  file.Abandon();
  Resolved target;
  if (const ResultCode code = Resolve(path, target, true); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (request.throughLink && target.entry.exists && S_ISLNK(target.entry.info.st_mode)) {
    // The file the link leads to takes the new one; a link to nothing is
    // left to be refused below, as no file.
    if (char* real = realpath(target.path.c_str(), nullptr)) {
      target.path = real;
      std::free(real);
      std::tie(target.directory, target.entry.name) = SplitHost(target.path);
      target.entry.listedIn.reset();
      if (lstat(target.path.c_str(), &target.entry.info) != 0) {
        return LastError(ResultCode::kPathNotFound);
      }
    }
  }
  std::optional<mode_t> kept;
  if (target.entry.exists) {
    // A symbolic link is replaced, never followed; but it is judged by what
    // it leads to: a dangling one stands for no file here (and, being no
    // file either, is refused later as nothing a new file may replace).
    struct stat led = target.entry.info;
    const bool leads = !S_ISLNK(led.st_mode) || stat(target.path.c_str(), &led) == 0;
    if (leads && request.onlyNew) return ResultCode::kFileExists;
    if (leads && request.unless && SameFile(led, *request.unless)) {
      return ResultCode::kAccessDenied;
    }
    if (leads && request.keepPermissions) kept = led.st_mode & 07777;
  }
  const struct stat found = target.entry.info;
  HostNaming naming = NamingOf(std::move(target));
  naming.onlyNew = request.onlyNew && !naming.taken;
  naming.mode = kept;
  if (!request.checkOnly) RemoveStaleTemporariesOnce(naming.directory);
  // A made file is named from the directory it was made in while the
  // listing just checked is of that directory.
  return BeginHostReplacement(std::move(naming), found, request.checkOnly, std::move(request.made),
                              file);
}

std::string HostDrive::ReplaceRefusal(DrivePath path) {
  Resolved target;
  if (Resolve(path, target) != ResultCode::kOk || !target.entry.exists) return {};
  return NotReplaceable(target.path, target.entry.info);
}

std::unique_ptr<FileMaker> HostDrive::Maker(DrivePath directory) {
  // Files made ahead must be unnamed: a temporary name for each would be
  // left behind by a killed run.
  if (!host::kLinuxCalls) return nullptr;
  std::string hostDirectory;
  if (WalkDirectories(directory, hostDirectory, nullptr) != ResultCode::kOk) return nullptr;
  return std::make_unique<HostMaker>(std::move(hostDirectory));
}

ResultCode HostDrive::Delete(DrivePath path) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  const struct stat& info = target.entry.info;
  if (S_ISDIR(info.st_mode)) return ResultCode::kAccessDenied;
  if (S_ISREG(info.st_mode)) {
    if (!Writable(info.st_mode)) return ResultCode::kAccessDenied;
    if (const ResultCode code = CheckNotInUse(target.path); code != ResultCode::kOk) return code;
  }
  cache_->BeforeChange(target.directory);
  if (unlink(target.path.c_str()) != 0) return LastError();
  cache_->Removed(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode HostDrive::DeleteIfStill(DrivePath path, const FileIdentity& read) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  const struct stat& now = target.entry.info;
  if (!target.entry.exists || !S_ISREG(now.st_mode) || !SameFile(now, read)) {
    return ResultCode::kAccessDenied;
  }
  return Delete(path);
}

ResultCode HostDrive::MoveFrom(Drive& origin, DrivePath from, DrivePath to) {
  // An image is a world of its own: a file leaves it only by a copy.
  if (&origin != this && origin.HostRoot().empty()) return ResultCode::kAccessDenied;
  // The source as its own drive finds it.
  std::string sourcePath;
  if (const ResultCode code = origin.HostPath(from, sourcePath); code != ResultCode::kOk) {
    return code;
  }
  if (from.empty()) return ResultCode::kAccessDenied;
  struct stat sourceInfo;
  if (lstat(sourcePath.c_str(), &sourceInfo) != 0) return LastError();
  const auto [sourceDirectory, sourceName] = SplitHost(sourcePath);
  Resolved target;
  if (const ResultCode code = Resolve(to, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself()) return ResultCode::kAccessDenied;
  // The target found ignoring case may be the source itself: a change of case.
  const bool sameEntry =
      target.entry.exists && target.directory == sourceDirectory && target.entry.name == sourceName;
  if (target.entry.exists && !sameEntry) return ResultCode::kAccessDenied;
  if (sameEntry && target.given == sourceName) return ResultCode::kOk;
  const std::string newPath = JoinHost(target.directory, target.given);
  // Host drives share one cache: the source's directory is told here too.
  cache_->BeforeChange(sourceDirectory);
  cache_->BeforeChange(target.directory);
  int result = -1;
  if (!sameEntry) result = host::RenameNoReplace(sourcePath.c_str(), newPath.c_str());
  if (sameEntry || (result != 0 && errno == EOPNOTSUPP)) {
    // The target was found free just above.
    result = rename(sourcePath.c_str(), newPath.c_str());
  }
  // EINVAL: a directory moved into itself, refused as a FAT image refuses it.
  if (result != 0 && errno == EINVAL) return ResultCode::kAccessDenied;
  if (result != 0) return LastError(ResultCode::kPathNotFound);
  cache_->Removed(sourceDirectory, sourceName);
  cache_->Added(target.directory, target.given);
  return ResultCode::kOk;
}

ResultCode HostDrive::CopyFrom(Drive& origin, DrivePath from, DrivePath to, Durability durability) {
  std::string hostSource;
  if (origin.HostPath(from, hostSource) == ResultCode::kOk) {
    return CopyHostFile(hostSource, to, durability);
  }
  return CopyThrough(origin, from, *this, to, durability);
}

ResultCode HostDrive::MakeDirectory(DrivePath path) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (target.IsDirectoryItself() || target.entry.exists) return ResultCode::kAccessDenied;
  cache_->BeforeChange(target.directory);
  if (mkdir(target.path.c_str(), 0777) != 0) return LastError(ResultCode::kPathNotFound);
  cache_->Added(target.directory, target.entry.name);
  return ResultCode::kOk;
}

ResultCode HostDrive::Stat(DrivePath path, DirectoryEntry& entry) {
  entry = DirectoryEntry{};
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return ResultCode::kFileNotFound;
  entry.attribute = AttributeOfMode(info.st_mode);
  PackDosTime(info.st_mtime, entry.date, entry.time);
  entry.size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX));
  if (!path.empty()) entry.name = path.back();
  return ResultCode::kOk;
}

ResultCode HostDrive::SetAttribute(DrivePath path, std::uint8_t attributeBits) {
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  if (!target.entry.exists) return ResultCode::kFileNotFound;
  struct stat info;
  if (stat(target.path.c_str(), &info) != 0) return LastError();
  // A directory's execute bits are its search permission; it carries none
  // of these attributes and can take none.
  if (S_ISDIR(info.st_mode)) {
    return (attributeBits & attribute::kSettable) ? ResultCode::kAccessDenied : ResultCode::kOk;
  }
  if (!S_ISREG(info.st_mode)) return ResultCode::kAccessDenied;
  const mode_t mode = ModeWithAttribute(info.st_mode, attributeBits);
  if (chmod(target.path.c_str(), mode) != 0) return LastError();
  return ResultCode::kOk;
}

ResultCode HostDrive::Find(DrivePath directoryPath, std::string_view wanted, std::uint8_t mask,
                           std::vector<DirectoryEntry>& found) {
  std::string directory;
  if (const ResultCode code = WalkDirectories(directoryPath, directory, nullptr);
      code != ResultCode::kOk) {
    return code;
  }
  DIR* stream = opendir(directory.c_str());
  if (!stream) return LastError(ResultCode::kPathNotFound);
  while (const dirent* hostEntry = readdir(stream)) {
    const std::string_view hostName = hostEntry->d_name;
    if (hostName == "." || hostName == "..") continue;
    const std::optional<std::string> name = VisibleName(hostName);
    // A name longer than an entry holds (12 characters and the terminator)
    // is left out rather than cut into the name of another file.
    if (!name || name->size() >= EntryName::kCapacity) continue;
    if (!WildcardMatch(wanted, UpperCased(*name))) continue;
    struct stat info;
    if (stat(JoinHost(directory, hostName).c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    DirectoryEntry entry;
    entry.attribute = AttributeOfMode(info.st_mode);
    constexpr std::uint8_t kSpecial =
        attribute::kHidden | attribute::kSystem | attribute::kDirectory;
    if (entry.attribute & kSpecial & ~mask) continue;
    PackDosTime(info.st_mtime, entry.date, entry.time);
    entry.size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), UINT32_MAX));
    entry.name = *name;
    found.push_back(entry);
  }
  closedir(stream);
  return ResultCode::kOk;
}

ResultCode HostDrive::CopyHostFile(const std::string& source, DrivePath target,
                                   Durability durability) {
  Resolved to;
  if (const ResultCode code = Resolve(target, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (to.entry.exists) {
    if (const ResultCode code = CheckReplaceable(to.path, to.entry.info); code != ResultCode::kOk) {
      return code;
    }
  }

  const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
  const struct stat found = to.entry.info;
  HostNaming naming = NamingOf(std::move(to));
  naming.mode = info.st_mode & 07777;
  naming.modified = host::ModifiedTime(info);
  FileReplacement copy;
  RemoveStaleTemporariesOnce(naming.directory);
  if (const ResultCode code = BeginHostReplacement(std::move(naming), found, false, nullptr, copy);
      code != ResultCode::kOk) {
    return code;
  }
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    std::size_t count = 0;
    if (const ResultCode code = ReadAll(input, buffer, count); code != ResultCode::kOk) {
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

ResultCode HostDrive::Backup(DrivePath source, DrivePath backup) {
  Resolved from, to;
  if (const ResultCode code = Resolve(source, from); code != ResultCode::kOk) return code;
  if (from.IsDirectoryItself()) return ResultCode::kAccessDenied;
  if (!from.entry.exists) return ResultCode::kFileNotFound;
  if (const ResultCode code = Resolve(backup, to); code != ResultCode::kOk) return code;
  if (to.IsDirectoryItself()) return ResultCode::kAccessDenied;
  const struct stat& existing = to.entry.info;
  if (to.entry.exists && S_ISDIR(existing.st_mode)) return ResultCode::kAccessDenied;
  if (to.entry.exists && S_ISREG(existing.st_mode)) {
    if (const ResultCode code = CheckNotInUse(to.path); code != ResultCode::kOk) return code;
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

  RemoveStaleTemporariesOnce(to.directory);
  cache_->BeforeChange(to.directory);
  int token = -1;
  const std::string temporary =
      MakeUnderTemporaryName(to.directory, token, [&from](const std::string& path) {
        return linkat(AT_FDCWD, from.path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
      });
  if (temporary.empty()) {
    const int error = errno;
    cache_->Touched(to.directory);
    if (error != EPERM && error != EXDEV && error != EMLINK && error != EOPNOTSUPP) {
      return FromErrno(error, ResultCode::kPathNotFound);
    }
    // Links refused: a copy, which replaces only a writable file.
    if (to.entry.exists && S_ISREG(existing.st_mode) && !Writable(existing.st_mode)) {
      chmod(to.path.c_str(), existing.st_mode | S_IWUSR);
    }
    return CopyHostFile(from.path, backup, Durability::kSynced);
  }
  const bool renamed = rename(temporary.c_str(), to.path.c_str()) == 0;
  const int error = errno;
  if (!renamed) unlink(temporary.c_str());
  ForgetTemporary(token);
  if (!renamed) {
    cache_->Touched(to.directory);
    return FromErrno(error, ResultCode::kPathNotFound);
  }
  cache_->Added(to.directory, to.entry.name);
  SyncDirectory(to.directory);
  return ResultCode::kOk;
}

void HostDrive::RemoveStaleTemporariesOnce(const std::string& directory) {
  if (tidied_.insert(directory).second) RemoveStaleTemporaries(directory);
}

ResultCode HostDrive::LockDirectory(DrivePath directory, File& held) {
  held = File();
  std::string path;
  if (const ResultCode code = HostPath(directory, path); code != ResultCode::kOk) return code;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError(ResultCode::kPathNotFound);
  File opened(fd);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return LastError();
  }
  held = std::move(opened);
  return ResultCode::kOk;
}

ResultCode HostDrive::CheckWritable(DrivePath directory, std::string& why) {
  std::string host;
  if (const ResultCode code = HostPath(directory, host); code != ResultCode::kOk) return code;
  if (faccessat(AT_FDCWD, host.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return ResultCode::kOk;
  why = std::strerror(errno);
  return ResultCode::kAccessDenied;
}

ResultCode HostDrive::HostPath(DrivePath path, std::string& hostPath) {
  hostPath.clear();
  Resolved target;
  if (const ResultCode code = Resolve(path, target); code != ResultCode::kOk) return code;
  hostPath = target.path;
  return ResultCode::kOk;
}

ResultCode HostDrive::Identity(DrivePath path, FileIdentity& identity) {
  std::string hostPath;
  if (const ResultCode code = HostPath(path, hostPath); code != ResultCode::kOk) return code;
  struct stat info;
  if (stat(hostPath.c_str(), &info) != 0) return LastError();
  identity = {nullptr, static_cast<std::uint64_t>(info.st_dev),
              static_cast<std::uint64_t>(info.st_ino)};
  return ResultCode::kOk;
}

}  // namespace qinstall::drives
