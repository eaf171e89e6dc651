/*
 * Turns DOS-style names and host names into a drive and a list of components, then lets that
 * drive's back-end do the work. DriveMap collects the roots from the environment, the FileSystem
 * constructor makes a host or image drive of each, and State keeps the drives with their current
 * directories. Most operations go through State::On, which resolves the name and runs an action on
 * the drive found; those with two names resolve the source first. Problems met while starting are
 * not thrown but kept in the refusal, which a caller reads through Refusal.
 */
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
#include "files/host_io.h"

namespace qinstall {
namespace {

using drives::Drive;
using drives::DrivePath;
using drives::HostDrive;

// Drives are numbered from 1 for A to 26 for Z. State's arrays have one slot more, for drive 0,
// while DriveMap's start with A at index 0.
constexpr unsigned kDriveCount = 26;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Characters that no component of a name may hold; '*' and '?' are allowed
// in the last component of a search pattern.
bool IsValidComponent(std::string_view component, bool wildcards) {
  for (const char c : component) {
    // The cast matters where char is signed: code page 437 bytes from 0x80 up would be negative
    // and pass for control characters.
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
  // A lone "/" is kept, as the root has no shorter name.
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
    // A variable set to nothing counts as not set.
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
  // A letter outside A to Z or an empty root is ignored without a report.
  if (letter < 'A' || letter > 'Z' || root.empty()) return;
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    // If the working directory cannot be told, the root stays relative.
    if (getcwd(cwd, sizeof cwd)) root = JoinHost(cwd, root);
  }
  roots_[Index(letter)] = StripTrailingSlashes(std::move(root));
}

void DriveMap::MapPartition(char letter, std::string number) {
  letter = UpperLetter(letter);
  // Kept as the text given; MakeDrive checks it, and only when the root turns out to be a disk
  // image.
  if (letter >= 'A' && letter <= 'Z') partitions_[Index(letter)] = std::move(number);
}

const std::string* DriveMap::Root(unsigned driveNumber) const {
  // Drive 0 has no entry in the map, so it gives null just as an unmapped letter does.
  if (driveNumber < 1 || driveNumber > kDriveCount) return nullptr;
  const std::optional<std::string>& root = roots_[driveNumber - 1];
  return root ? &*root : nullptr;
}

const std::string* DriveMap::Partition(unsigned driveNumber) const {
  if (driveNumber < 1 || driveNumber > kDriveCount) return nullptr;
  const std::optional<std::string>& number = partitions_[driveNumber - 1];
  return number ? &*number : nullptr;
}

// --- FileSystem state ----------------------------------------------------------

// Drive 0 is the unnamed drive: the host working directory when it lies in
// no mapped drive. Host names have two drives of their own, rooted at that
// working directory and at "/", on which components are the host's own. All
// host drives share one cache of listings, so that a change through one is
// known to the others.
struct FileSystem::State {
  std::shared_ptr<HostDirectoryCache> hostCache = std::make_shared<HostDirectoryCache>();
  std::array<std::unique_ptr<Drive>, kDriveCount + 1> drives;  // null when unmapped
  std::unique_ptr<Drive> relativeHostNames;
  std::unique_ptr<Drive> absoluteHostNames;
  // Each drive's current directory: real names below its root, code page 437.
  std::array<std::vector<std::string>, kDriveCount + 1> currentDirectories;
  // Stays 0 until the constructor finds a mapped drive around the working directory or SelectDisk
  // chooses one.
  unsigned currentDrive = 0;
  // The first problem met while starting, empty when there was none; later ones do not replace it.
  std::string refusal;
  std::array<std::string, kDriveCount + 1> variables;  // "QINSTALL_DRIVE_C=/x", per mapped drive
  std::vector<std::string> notices;

  // Where a name leads: its drive and its components below the drive's root,
  // with "." and ".." applied (never above the root) and each given
  // component checked. The last component is not looked up here.
  ResultCode Parse(std::string_view name, unsigned& drive,
                   std::vector<std::string>& components) const;
  // Parse, to the drive's back-end.
  ResultCode Locate(std::string_view name, Drive*& drive, std::vector<std::string>& path) const {
    unsigned number = 0;
    const ResultCode code = Parse(name, number, path);
    // On success this is not null, because Parse refuses a drive without a back-end; On relies on
    // that when it dereferences it.
    drive = code == ResultCode::kOk ? drives[number].get() : nullptr;
    return code;
  }
  // A host name's drive and components: empty ones and "." are dropped,
  // ".." is kept for the host to resolve.
  ResultCode Locate(const HostName& name, Drive*& drive, std::vector<std::string>& path) const;
  // `action(drive, path)` where `name` leads, or why it leads nowhere.
  template <typename Name, typename Action>
  ResultCode On(const Name& name, Action action) const {
    Drive* drive = nullptr;
    std::vector<std::string> path;
    // The type of `name` picks the Locate overload: text follows the drive rules of Parse, a
    // HostName the host's own.
    if (const ResultCode code = Locate(name, drive, path); code != ResultCode::kOk) return code;
    return action(*drive, DrivePath(path));
  }
};

ResultCode FileSystem::State::Parse(std::string_view name, unsigned& drive,
                                    std::vector<std::string>& components) const {
  drive = currentDrive;
  if (name.size() >= 2 && name[1] == ':') {
    // Clearing bit 0x20 makes a small letter a capital: 'c' (0x63) becomes 'C' (0x43), drive 3.
    // Characters that are not letters fall outside A to Z and are refused by the next line.
    const char letter = static_cast<char>(name[0] & ~0x20);
    if (letter < 'A' || letter > 'Z') return ResultCode::kInvalidDrive;
    drive = static_cast<unsigned>(letter - 'A' + 1);
    name.remove_prefix(2);
  }
  if (!drives[drive]) return ResultCode::kInvalidDrive;
  components.clear();
  // A name without a leading separator starts from the current directory of its own drive, not of
  // the current one. With \A\B current on C, "C:X" gives A, B, X, while "C:\X" gives only X.
  if (name.empty() || !IsSeparator(name.front())) components = currentDirectories[drive];
  while (!name.empty()) {
    std::size_t end = 0;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view piece = name.substr(0, end);
    // Takes the separator along with the piece; the minimum keeps the last piece, which has none
    // after it, from running past the end.
    name.remove_prefix(std::min(end + 1, name.size()));
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    // Wildcards are refused here, so Find has to take the pattern's last component off before it
    // resolves the rest.
    if (!IsValidComponent(piece, false)) return ResultCode::kInvalidName;
    components.emplace_back(piece);
  }
  return ResultCode::kOk;
}

ResultCode FileSystem::State::Locate(const HostName& name, Drive*& drive,
                                     std::vector<std::string>& path) const {
  const bool absolute = !name.path.empty() && name.path.front() == '/';
  drive = absolute ? absoluteHostNames.get() : relativeHostNames.get();
  path.clear();
  std::string_view rest = name.path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "/a/./b//.." gives a, b and "..". The ".." must reach the host, because behind a symbolic
    // link the parent need not be the component before it. No component is checked, so this Locate
    // cannot fail.
    if (!component.empty() && component != ".") path.emplace_back(component);
  }
  return ResultCode::kOk;
}

// --- FileSystem ----------------------------------------------------------------

namespace {

std::string Canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, such as one that does not exist, is compared as it was given.
  if (!real) return path;
  std::string result(real);
  // realpath allocates the result itself when given a null buffer, and the caller has to free it.
  std::free(real);
  return result;
}

// The components of `path` below `root`, in code page 437, when `path` lies
// inside `root` and every name on the way has a code page 437 form.
std::optional<std::vector<std::string>> Below(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(root.size());
  // A matching prefix must end at a component: "/srv/dosbox" is not below "/srv/dos". The root "/"
  // is excepted because its own slash has already been taken off the rest.
  if (!rest.empty() && rest.front() != '/' && root != "/") return std::nullopt;
  std::vector<std::string> components;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    if (end > 0) {
      std::optional<std::string> name = VisibleName(rest.substr(0, end));
      // One name without a code page 437 form on the way is enough to make the directory
      // unreachable through this drive.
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
                                 const std::shared_ptr<HostDirectoryCache>& hostCache,
                                 std::string& refusal, std::vector<std::string>& notices) {
  struct stat info;
  // stat follows symbolic links, so a link to an image file is opened as an image. A root that
  // cannot be examined falls to the host drive.
  if (stat(root.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::make_unique<HostDrive>(root, hostCache);
  }
  const std::string variable = std::string("QINSTALL_DRIVE_") + letter + "=" + root;
  unsigned number = 0;
  if (partition) {
    // Exactly one digit is accepted, so "12" and "01" are refused as well as "5".
    if (partition->size() != 1 || (*partition)[0] < '1' || (*partition)[0] > '4') {
      refusal = std::string("QINSTALL_PARTITION_") + letter + "=" + *partition +
                ": a partition is numbered 1 to 4";
      return nullptr;
    }
    number = static_cast<unsigned>((*partition)[0] - '0');
  }
  std::string why;
  // The number is still 0 here when no partition was named.
  std::unique_ptr<drives::FatDrive> image = drives::FatDrive::Open(root, number, why);
  if (!image) {
    // The message repeats the setting as it is in force and then the reason. The null returned
    // below leaves the letter unmapped, so names on it give kInvalidDrive.
    refusal = variable;
    if (partition)
      refusal += std::string(" (QINSTALL_PARTITION_") + letter + "=" + *partition + ")";
    refusal += ": " + why;
  } else if (image->Volume().CopiesDiffered() && image->Volume().Writable()) {
    // An image that cannot be written gets no notice, since no change to it will ever write the
    // copies.
    notices.push_back(variable +
                      ": its FAT copies differ, as a run cut short leaves them; the first is "
                      "used, and written over the others at the first change");
  }
  return image;
}

}  // namespace

// Makes the three drives on host directories that need no mapping, then one for each mapped
// letter, and looks among these for the one that holds the working directory. A drive that cannot
// be made does not stop the loop, so the other letters still work.
FileSystem::FileSystem(const DriveMap& drives, std::string hostWorkingDirectory)
    : state_(std::make_unique<State>()) {
  hostWorkingDirectory = StripTrailingSlashes(std::move(hostWorkingDirectory));
  // An empty directory stands for the process's own.
  const std::string working = hostWorkingDirectory.empty() ? "." : hostWorkingDirectory;
  const std::shared_ptr<HostDirectoryCache>& cache = state_->hostCache;
  state_->drives[0] = std::make_unique<HostDrive>(working, cache);
  state_->relativeHostNames = std::make_unique<HostDrive>(working, cache, HostDrive::Names::kHost);
  state_->absoluteHostNames = std::make_unique<HostDrive>("/", cache, HostDrive::Names::kHost);
  // Both this and each root are resolved first, so that a symbolic link in either does not hide
  // that one lies inside the other.
  const std::string here = Canonical(working);
  std::size_t deepest = 0;
  for (unsigned drive = 1; drive <= kDriveCount; ++drive) {
    const std::string* root = drives.Root(drive);
    if (!root) continue;
    const char letter = static_cast<char>('A' + drive - 1);
    // Recorded before the drive is made, so DriveVariable can name the setting even when its image
    // was refused.
    state_->variables[drive] = std::string("QINSTALL_DRIVE_") + letter + "=" + *root;
    std::string refusal;
    state_->drives[drive] =
        MakeDrive(letter, *root, drives.Partition(drive), cache, refusal, state_->notices);
    if (!refusal.empty() && state_->refusal.empty()) state_->refusal = refusal;
    // Only a host directory holds the working directory.
    if (!state_->drives[drive] || state_->drives[drive]->HostRoot().empty()) continue;
    // Of nested drives, the one whose root lies deepest holds the directory.
    const std::string canonicalRoot = Canonical(*root);
    std::optional<std::vector<std::string>> below = Below(canonicalRoot, here);
    // Roots that contain the same directory are prefixes of one path, so the longer is the deeper.
    // With /srv on C and /srv/dos on D, working in /srv/dos/games selects D (8 characters against
    // 4). Of equal roots the earlier letter wins.
    if (below && (state_->currentDrive == 0 || canonicalRoot.size() > deepest)) {
      state_->currentDrive = drive;
      state_->currentDirectories[drive] = std::move(*below);
      deepest = canonicalRoot.size();
    }
  }
}

FileSystem FileSystem::FromEnvironment() {
  char cwd[PATH_MAX];
  // Without a working directory to be told, "." still leads there.
  FileSystem files(DriveMap::FromEnvironment(), getcwd(cwd, sizeof cwd) ? cwd : ".");
  // Comes after the constructor, so QINSTALL_CURRENT overrides the drive and directory found from
  // the working directory.
  files.StartInCurrentVariable();
  return files;
}

void FileSystem::StartInCurrentVariable() {
  const char* current = std::getenv("QINSTALL_CURRENT");
  // An earlier refusal is kept, as it may be the very reason why this name would fail.
  if (!current || !*current || !state_->refusal.empty()) return;
  const std::string_view name(current);
  const bool named = name.size() >= 2 && name[1] == ':';
  // A character that is not a letter needs no check of its own: for '1' the sum is 17 - 65 + 1 =
  // -47, which becomes a huge unsigned number that SelectDisk refuses.
  ResultCode code = named ? SelectDisk(static_cast<unsigned>((name[0] & ~0x20) - 'A' + 1))
                          : ResultCode::kInvalidDrive;
  // The name still has its drive letter, so the directory is set on the drive just selected.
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
  // Drive 0 cannot be selected, so once a mapped drive is current there is no way back to the
  // unnamed one.
  if (driveNumber < 1 || driveNumber > kDriveCount || !state_->drives[driveNumber]) {
    return ResultCode::kInvalidDrive;
  }
  state_->currentDrive = driveNumber;
  return ResultCode::kOk;
}

// Sets the current directory of the drive the name leads to and leaves the current drive alone:
// "D:\X" while on C only affects later names on D. On failure the old directory stays.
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
  // The names as the drive spells them are stored, not as they were typed, and CurrentDirectory
  // shows these.
  state_->currentDirectories[drive] = std::move(realNames);
  return ResultCode::kOk;
}

unsigned FileSystem::CurrentDrive() const { return state_->currentDrive; }

// Drive 3 in DOS and then APPS gives "C:\DOS\APPS". The unnamed drive has no letter, so its root
// is just "\".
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
  // Whatever `file` held is closed before the name is looked at, so after a failure to resolve the
  // caller holds no stale file.
  file = File();
  return state_->On(name,
                    [&](Drive& drive, DrivePath path) { return drive.Open(path, access, file); });
}

ResultCode FileSystem::Open(const HostName& name, Access access, File& file) {
  file = File();
  return state_->On(name,
                    [&](Drive& drive, DrivePath path) { return drive.Open(path, access, file); });
}

ResultCode FileSystem::Replace(std::string_view name, FileReplacement& file,
                               ReplaceRequest request) {
  // An earlier replacement is dropped uncommitted, even if the new name then leads nowhere.
  file.Abandon();
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    // The request may own a file made ahead, so it can only be moved; the drive takes it over.
    return drive.Replace(path, file, std::move(request));
  });
}

ResultCode FileSystem::Replace(const HostName& name, FileReplacement& file,
                               ReplaceRequest request) {
  file.Abandon();
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    return drive.Replace(path, file, std::move(request));
  });
}

std::string FileSystem::ReplaceRefusal(const HostName& name) {
  std::string refusal;
  // The result can be ignored because a host name always resolves; the drive's answer comes back
  // through the captured string.
  state_->On(name, [&](Drive& drive, DrivePath path) {
    refusal = drive.ReplaceRefusal(path);
    return ResultCode::kOk;
  });
  return refusal;
}

std::unique_ptr<FileMaker> FileSystem::Maker(std::string_view name) {
  std::unique_ptr<FileMaker> maker;
  // A name that leads nowhere leaves the maker null, so the caller has to check it.
  state_->On(name, [&](Drive& drive, DrivePath path) {
    maker = drive.Maker(path);
    return ResultCode::kOk;
  });
  return maker;
}

ResultCode FileSystem::Delete(std::string_view name) {
  return state_->On(name, [](Drive& drive, DrivePath path) { return drive.Delete(path); });
}

// Deletes by name only on the condition that the name still leads to the file the caller has open.
// `opened` must not be closed before the call, as a closed File has no identity.
ResultCode FileSystem::DeleteIfStill(std::string_view name, const File& opened) {
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    FileIdentity read;
    // With no identity to compare, the deletion is refused rather than done by name alone.
    if (!opened.Identity(read)) return ResultCode::kAccessDenied;
    return drive.DeleteIfStill(path, read);
  });
}

ResultCode FileSystem::DeleteIfStill(const HostName& name, const File& opened) {
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    FileIdentity read;
    if (!opened.Identity(read)) return ResultCode::kAccessDenied;
    return drive.DeleteIfStill(path, read);
  });
}

// Relative names lie below the host working directory this file layer was
// started in (the unnamed drive's root).
ResultCode FileSystem::FindHostName(const std::string& given, HostName& found) const {
  // A leading backslash makes a name absolute too, since either separator is accepted here.
  const bool absolute = !given.empty() && IsSeparator(given.front());
  // An absolute path is built up from the empty string, which stands for "/" until the first
  // component is added.
  std::string path = absolute ? "" : std::string(state_->drives[0]->HostRoot());
  std::string_view rest = given;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string component(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (component.empty() || component == ".") continue;
    const std::string directory = path.empty() ? "/" : path;
    struct stat info;
    std::string spelled = component;
    // The spelling given wins if it exists, and lstat lets a link to nothing count as existing.
    // Only ENOENT leads to the search for another spelling; after any other error the given one is
    // kept.
    if (component != ".." && lstat(JoinHost(directory, component).c_str(), &info) != 0 &&
        errno == ENOENT) {
      const std::optional<std::string> real = state_->hostCache->Lookup(directory, component);
      if (real && !real->empty()) {
        // The directory's own spelling replaces the one given.
        spelled = *real;
      } else if (rest.find_first_not_of("/\\") != std::string_view::npos) {
        // Only a missing last component may pass, with its spelling as given, so that a file yet
        // to be made can be named. Separators left at the end do not make it a directory on the
        // way.
        return ResultCode::kPathNotFound;  // a directory on the way
      }
    }
    path = JoinHost(directory, spelled);
  }
  found.path = path.empty() ? "/" : path;
  return ResultCode::kOk;
}

ResultCode FileSystem::Move(std::string_view from, std::string_view to) {
  Drive* sourceDrive = nullptr;
  std::vector<std::string> source;
  if (const ResultCode code = state_->Locate(from, sourceDrive, source); code != ResultCode::kOk) {
    return code;
  }
  // The source is resolved before the target, so if both names are bad the source's error is the
  // one returned. The target's drive does the work and is handed the source drive, which may be
  // another one.
  return state_->On(to, [&](Drive& targetDrive, DrivePath target) {
    return targetDrive.MoveFrom(*sourceDrive, source, target);
  });
}

ResultCode FileSystem::MakeDirectory(std::string_view name) {
  return state_->On(name, [](Drive& drive, DrivePath path) { return drive.MakeDirectory(path); });
}

ResultCode FileSystem::MakeDirectory(const HostName& name) {
  return state_->On(name, [](Drive& drive, DrivePath path) { return drive.MakeDirectory(path); });
}

ResultCode FileSystem::QueryAttribute(std::string_view name, std::uint8_t& attributeBits) {
  // Zeroed first, so a failed query does not leave old bits behind.
  attributeBits = 0;
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    DirectoryEntry entry;
    const ResultCode code = drive.Stat(path, entry);
    if (code == ResultCode::kOk) attributeBits = entry.attribute;
    return code;
  });
}

ResultCode FileSystem::SetAttribute(std::string_view name, std::uint8_t attributeBits) {
  return state_->On(
      name, [&](Drive& drive, DrivePath path) { return drive.SetAttribute(path, attributeBits); });
}

bool FileSystem::Exists(std::string_view name) {
  std::uint8_t bits = 0;
  // Every failure counts as absence, an unmapped drive or an invalid name included.
  return QueryAttribute(name, bits) == ResultCode::kOk;
}

ResultCode FileSystem::Find(std::string_view pattern, std::uint8_t mask,
                            std::vector<DirectoryEntry>& found) {
  found.clear();
  // The directory part keeps its drive and its last separator, so "C:X*",
  // "\X*" and "X*" each search where a name would resolve.
  std::size_t split = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // For "C:\A\X*" the last separator is at index 4, so the split is 5: directory "C:\A\",
    // pattern "X*".
    if (IsSeparator(pattern[i])) split = i + 1;
  }
  // Without a separator the drive letter must stay with the directory part: "C:X*" splits at 2 and
  // searches C's current directory.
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
  // The pattern goes to the drive in capitals, which makes the case it was typed in irrelevant.
  if (const ResultCode code = drive->Find(directory, UpperCased(last), mask, found);
      code != ResultCode::kOk) {
    return code;
  }
  // Sorted without regard to case; names that differ only in case, possible on a host drive, fall
  // back to their bytes so that the order is the same each time.
  std::sort(found.begin(), found.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    const std::string upperA = UpperCased(a.name.View()), upperB = UpperCased(b.name.View());
    return upperA != upperB ? upperA < upperB : a.name.View() < b.name.View();
  });
  // A search that worked but matched nothing is reported as kNoMoreFiles, not as success with an
  // empty list.
  return found.empty() ? ResultCode::kNoMoreFiles : ResultCode::kOk;
}

// Between two host drives the host copies (exact times, permission bits);
// from or into an image the bytes pass through the file layer, with the
// source's stamp and attributes: the target drive knows which.
ResultCode FileSystem::Copy(std::string_view source, std::string_view target,
                            Durability durability) {
  Drive* sourceDrive = nullptr;
  std::vector<std::string> from;
  if (const ResultCode located = state_->Locate(source, sourceDrive, from);
      located != ResultCode::kOk) {
    return located;
  }
  return state_->On(target, [&](Drive& targetDrive, DrivePath to) {
    // An empty path is a drive's root, which can be neither the source nor the target of a copy.
    if (from.empty() || to.empty()) return ResultCode::kAccessDenied;
    return targetDrive.CopyFrom(*sourceDrive, from, to, durability);
  });
}

// Both names are resolved before anything is done, so a bad backup name is reported with nothing
// written.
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
  // This compares drive objects, not places: two letters mapped to one directory are two drives
  // and take the copy below.
  if (sourceDrive == backupDrive) return sourceDrive->Backup(from, to);
  // Across drives no link can be made: a synced copy.
  return Copy(source, backup, Durability::kSynced);
}

ResultCode FileSystem::LockForUpdate(std::string_view name, File& held) {
  held = File();
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    // Locks the directory that holds the name, so the last component is cut off. For a drive's
    // root there is none to cut, and the test keeps 0 - 1 from wrapping to a huge length.
    return drive.LockDirectory(path.first(path.empty() ? 0 : path.size() - 1), held);
  });
}

ResultCode FileSystem::LockForUpdate(const HostName& name, File& held) {
  held = File();
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    return drive.LockDirectory(path.first(path.empty() ? 0 : path.size() - 1), held);
  });
}

ResultCode FileSystem::HostPath(std::string_view name, std::string& hostPath) {
  // Cleared first, so a name that does not resolve leaves no earlier path behind.
  hostPath.clear();
  return state_->On(name,
                    [&](Drive& drive, DrivePath path) { return drive.HostPath(path, hostPath); });
}

// Looks only at the letter: the rest of the name may be invalid or lead to nothing.
bool FileSystem::NamesMappedDrive(std::string_view name) const {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = static_cast<char>(name[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' && state_->drives[static_cast<unsigned>(letter - 'A' + 1)];
}

std::string FileSystem::DriveVariable(char letter) const {
  letter = UpperLetter(letter);
  if (letter < 'A' || letter > 'Z') return {};
  // Gives the root as DriveMap stored it, made absolute and without trailing slashes, so it can
  // differ from the text in the environment. It is empty for a letter without a mapping.
  return state_->variables[static_cast<unsigned>(letter - 'A' + 1)];
}

std::string FileSystem::DriveRootProblem(char letter) const {
  letter = UpperLetter(letter);
  if (letter < 'A' || letter > 'Z') return {};
  const Drive* drive = state_->drives[static_cast<unsigned>(letter - 'A' + 1)].get();
  // A letter with no drive gives the empty string too, so an empty answer alone does not prove
  // that the letter is mapped.
  return drive ? drive->RootProblem() : std::string();
}

ResultCode FileSystem::CheckWritable(std::string_view name, std::string& why) {
  why.clear();
  return state_->On(name, [&](Drive& drive, DrivePath path) {
    DirectoryEntry entry;
    if (const ResultCode code = drive.Stat(path, entry); code != ResultCode::kOk) return code;
    // The name has to be a directory; a file gives kPathNotFound. In this case `why` stays empty,
    // so the caller must look at the code as well.
    if (!(entry.attribute & attribute::kDirectory)) return ResultCode::kPathNotFound;
    return drive.CheckWritable(path, why);
  });
}

// Compares what the names lead to, not their text, so two spellings or two drives can give the
// same file. If either name cannot be resolved or identified the answer is false, which therefore
// does not prove that the files differ.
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
