// A drive that is a host directory (QINSTALL_DRIVE_X naming a directory, or
// the working directory as the unnamed drive), and the host itself for the
// names given on a command line.
//
// Lookups try the name as given, then ignore the case of A-Z through a cache
// of each directory's folded names, which all host drives of a file system
// share; new entries keep the case they are given. DOS attributes live in
// the permission bits as Samba maps them. A file held under another
// process's exclusive flock, or a running program opened for writing, is in
// use (32), checked before any byte changes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/drives/drive.h"
#include "files/host_directory_cache.h"

namespace qinstall {

struct HostNaming;

namespace drives {

class HostDrive final : public Drive {
 public:
  // How the components of a path are spelled.
  enum class Names {
    // Code page 437, each found in either case: a drive's names.
    kCodePage437,
    // The host's own bytes, found as spelled (".." as the host takes it):
    // the names given on a command line.
    kHost,
  };

  HostDrive(std::string root, std::shared_ptr<HostDirectoryCache> cache,
            Names names = Names::kCodePage437)
      : root_(std::move(root)), cache_(std::move(cache)), names_(names) {}

  std::string_view HostRoot() const override { return root_; }
  std::string RootProblem() const override;

  ResultCode Directory(DrivePath path, std::vector<std::string>& realNames) override;
  ResultCode Open(DrivePath path, Access access, File& file) override;
  ResultCode Replace(DrivePath path, FileReplacement& file, ReplaceRequest request) override;
  std::string ReplaceRefusal(DrivePath path) override;
  std::unique_ptr<FileMaker> Maker(DrivePath directory) override;
  ResultCode Delete(DrivePath path) override;
  ResultCode DeleteIfStill(DrivePath path, const FileIdentity& read) override;
  // Host directories are all one host: a move from any of them is a rename.
  ResultCode MoveFrom(Drive& origin, DrivePath from, DrivePath to) override;
  // From another host directory, the host copies: content, exact last-write
  // time and permission bits.
  ResultCode CopyFrom(Drive& origin, DrivePath from, DrivePath to, Durability durability) override;
  ResultCode MakeDirectory(DrivePath path) override;
  ResultCode Stat(DrivePath path, DirectoryEntry& entry) override;
  ResultCode SetAttribute(DrivePath path, std::uint8_t bits) override;
  ResultCode Find(DrivePath directory, std::string_view pattern, std::uint8_t mask,
                  std::vector<DirectoryEntry>& found) override;
  ResultCode Backup(DrivePath source, DrivePath backup) override;
  ResultCode LockDirectory(DrivePath directory, File& held) override;
  ResultCode CheckWritable(DrivePath directory, std::string& why) override;
  ResultCode HostPath(DrivePath path, std::string& hostPath) override;
  ResultCode Identity(DrivePath path, FileIdentity& identity) override;
  ResultCode Sync() override { return ResultCode::kOk; }

 private:
  struct Entry;
  struct Resolved;
  // The host spelling of a component.
  std::string HostSpelling(std::string_view component) const;
  ResultCode Lookup(const std::string& directory, std::string_view name, Entry& entry,
                    bool forNewFile = false);
  ResultCode WalkDirectories(DrivePath components, std::string& hostDirectory,
                             std::vector<std::string>* realNames);
  ResultCode Resolve(DrivePath path, Resolved& out, bool forNewFile = false);
  // The naming of a new file for `target` (whose names it takes), with the
  // cache told of the change.
  HostNaming NamingOf(Resolved&& target);
  // Copies the host file `source` to `to`: content, exact last-write time
  // and permission bits.
  ResultCode CopyHostFile(const std::string& source, DrivePath to, Durability durability);
  // Removes a killed run's temporary names in a directory at its first
  // replace here; a listing per directory, not per file.
  void RemoveStaleTemporariesOnce(const std::string& directory);

  std::string root_;
  std::shared_ptr<HostDirectoryCache> cache_;
  Names names_;
  // The directories walked last for a new file, and where they led; used
  // again only while that directory's listing stays current.
  struct Walked {
    std::vector<std::string> components;
    std::string hostDirectory;
  };
  std::optional<Walked> walked_;
  std::unordered_set<std::string> tidied_;  // the directories of RemoveStaleTemporariesOnce
};

}  // namespace drives
}  // namespace qinstall
