// A host drive's new file, from its making to its naming.
//
// The file is made unnamed where the host allows (host_compat.h), else under
// a temporary name made with O_EXCL and noted for the signal handlers; it is
// written and stamped, and at Commit it takes its name: at once where the
// name is free, else through a temporary name and a rename, since only a
// rename replaces an entry. A file made ahead of its name (HostMaker) is the
// same object, given its name later (TakeName).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "files/file_replacement.h"

namespace qinstall {

// Where a host drive's new file takes its name, as the drive found and
// checked it.
struct HostNaming {
  std::string directory;  // the host directory that holds the name
  std::string name;       // the entry's name there: its real one when one stands there
  std::string target;     // JoinHost(directory, name)
  bool taken = false;     // an entry stands at the name, found and checked
  // The name must be new: an entry that stands there at the naming step is
  // left alone, and the replacement fails with 80.
  bool onlyNew = false;
  // The directory (device and inode) whose listing the name was just looked
  // up in, when a listing answered: a file made in a held directory is
  // named from it while it is that directory.
  std::optional<std::pair<dev_t, ino_t>> listedIn;
  // The new file's permission bits; by default those of a new file (0666
  // less the umask), which is the normal attribute.
  std::optional<mode_t> mode;
  // The exact last-write time (a copy keeps its source's).
  std::optional<timespec> modified;
  // Told right before the directory changes and right after (whether the
  // name was given), for a cache of the directory's listing.
  std::function<void()> beforeNaming;
  std::function<void(bool named)> afterNaming;
};

namespace drives {

class HeldDirectory;
class MadeDescriptors;

class HostPendingFile final : public MadeFile {
 public:
  explicit HostPendingFile(HostNaming naming) : naming_(std::move(naming)) {}
  ~HostPendingFile() override { Discard(); }
  HostPendingFile(const HostPendingFile&) = delete;
  HostPendingFile& operator=(const HostPendingFile&) = delete;

  // A new file in the naming's directory, unnamed where the host allows,
  // else under a temporary name; `unnamedOnly` refuses the second (31).
  // `held`, when given, is that directory held open: the file is made from
  // it.
  ResultCode Open(bool unnamedOnly = false, std::shared_ptr<const HeldDirectory> held = nullptr);

  ResultCode Write(std::span<const std::uint8_t> bytes) override;
  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) override;
  void SetModified(time_t when) { naming_.modified = timespec{when, 0}; }
  // The mode bits the attribute stands for, from those the file was made
  // with (or given), applied before it is named.
  ResultCode SetAttribute(std::uint8_t bits) override;

  // Mode and time given to a file made ahead of its name, now.
  ResultCode Stamp() { return Finish(Durability::kCached); }
  // Where the file's descriptor is counted and, once named, closed, when
  // it was made ahead.
  void CloseLaterIn(std::shared_ptr<MadeDescriptors> made) { made_ = std::move(made); }

  bool TakeName(HostNaming&& naming) override;
  ResultCode Commit(Durability durability) override;

 private:
  // Mode, time, and the bytes on the disk where asked, before any name.
  ResultCode Finish(Durability durability);
  ResultCode LinkUnnamed();
  ResultCode CheckArrival();
  ResultCode RenameTemporary();
  // Closes the file and removes a temporary name it still has.
  void Discard();

  HostNaming naming_;
  int fd_ = -1;
  std::string temporary_;                      // the temporary name, when the file has one
  int token_ = -1;                             // its note for the signal handlers
  std::shared_ptr<MadeDescriptors> made_;      // made ahead: counted there, closed once named
  std::shared_ptr<const HeldDirectory> held_;  // made ahead: the directory made in
  std::string nameInHeld_;  // the name to take in `held_`, when it is the naming's directory
};

// Begins the replacement of `naming.target` for a host drive: the name's
// length, what stands there (`found`, the drive's look at the name) checked
// as for any new file, then a new file, or `made`, a file made ahead for the
// naming's directory, which is then only named. `checkOnly` stops after the
// checks, with whether the directory takes a new entry.
ResultCode BeginHostReplacement(HostNaming naming, const struct stat& found, bool checkOnly,
                                std::unique_ptr<MadeFile> made, FileReplacement& file);

}  // namespace drives
}  // namespace qinstall
