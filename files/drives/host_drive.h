// A drive that is a host directory (QINSTALL_DRIVE_X naming a directory, or
// the working directory as the unnamed drive).
//
// Lookups try the name as given, then ignore the case of A-Z through a cache
// of each directory's folded names; new entries keep the case they are given.
// DOS attributes live in the permission bits as Samba maps them. A file held
// under another process's exclusive flock, or a running program opened for
// writing, is in use (32), checked before any byte changes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/drives/drive.h"
#include "files/host_directory_cache.h"

namespace qinstall::drives {

class HostDrive final : public Drive {
 public:
  explicit HostDrive(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  ResultCode Directory(Path path, std::vector<std::string>& realNames) override;
  ResultCode Open(Path path, Access access, File& file) override;
  ResultCode Replace(Path path, FileReplacement& file) override;
  ResultCode ReplaceIf(Path path, FileReplacement& file, const ReplaceConditions& when) override;
  std::unique_ptr<FileMaker> Maker(Path directory) override;
  ResultCode ReplaceMade(Path path, FileReplacement& file, const ReplaceConditions& when,
                         std::unique_ptr<PendingFile> made) override;
  ResultCode Delete(Path path) override;
  ResultCode DeleteIfStill(Path path, const FileIdentity& read) override;
  ResultCode Move(Path from, Path to) override;
  ResultCode MakeDirectory(Path path) override;
  ResultCode Stat(Path path, DirectoryEntry& entry) override;
  ResultCode SetAttribute(Path path, std::uint8_t bits) override;
  ResultCode Find(Path directory, std::string_view pattern, std::uint8_t mask,
                  std::vector<DirectoryEntry>& found) override;
  ResultCode Backup(Path source, Path backup) override;
  ResultCode LockDirectory(Path directory, File& held) override;
  ResultCode HostPath(Path path, std::string& hostPath) override;
  ResultCode Identity(Path path, FileIdentity& identity) override;
  ResultCode Sync() override { return ResultCode::kOk; }

  // A host path as it stands (relative to the process's working directory),
  // for names given on a command line: Open's checks, and DeleteIfStill's.
  static ResultCode OpenHostPath(const std::string& hostPath, Access access, File& file);
  static ResultCode DeleteHostPathIfStill(const std::string& hostPath, const FileIdentity& read);

  // Moves an entry of `origin` (another host drive, or this one) here.
  ResultCode MoveFrom(HostDrive& origin, Path from, Path to);
  // Copies the host file `source` to `to` on this drive: content, exact
  // last-write time and permission bits.
  ResultCode CopyHostFile(const std::string& source, Path to, Durability durability);

 private:
  struct Entry;
  struct Resolved;
  ResultCode Lookup(const std::string& directory, std::string_view name, Entry& entry,
                    bool forNewFile = false);
  ResultCode WalkDirectories(Path components, std::string& hostDirectory,
                             std::vector<std::string>* realNames);
  ResultCode Resolve(Path path, Resolved& out, bool forNewFile = false);
  // Removes a killed run's temporary names in a directory at its first
  // replace here; a listing per directory, not per file.
  void RemoveStaleTemporariesOnce(const std::string& directory);

  std::string root_;
  HostDirectoryCache cache_;
  // The directories walked last for a new file, and where they led; used
  // again only while that directory's listing stays current.
  struct Walked {
    std::vector<std::string> components;
    std::string hostDirectory;
  };
  std::optional<Walked> walked_;
  std::unordered_set<std::string> tidied_;  // the directories of RemoveStaleTemporariesOnce
};

// The host's helpers that open files share.
ResultCode FromErrno(int error, ResultCode missing = ResultCode::kFileNotFound);
ResultCode WriteAll(int fd, const std::uint8_t* bytes, std::size_t size);
// Reads up to `size` bytes, fewer only at the end of the file.
ResultCode ReadFull(int fd, std::uint8_t* bytes, std::size_t size, std::size_t& count);
// A packed DOS date and time as host local time.
bool UnpackTime(std::uint16_t date, std::uint16_t time, time_t& when);
std::string JoinHost(const std::string& directory, std::string_view name);

}  // namespace qinstall::drives
