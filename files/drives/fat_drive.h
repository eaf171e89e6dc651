// A drive that is a FAT12/FAT16 volume in a disk image (QINSTALL_DRIVE_X
// naming a regular file). Names are 8.3: a name that does not fit is 206,
// lookups ignore the case of A-Z and also find long names other tools made.
// Attributes are the FAT attribute byte and stamps FAT's own packed date and
// time, both stored as given. Files are written whole through the volume's
// replace order; a file open for writing is in use (32) to a replace, a
// delete or a move.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "files/drives/drive.h"
#include "files/drives/fat_volume.h"

namespace qinstall::drives {

class FatDrive final : public Drive {
 public:
  // The image at `imagePath` (partition 0: the first FAT one), or null with
  // `why` saying what was found.
  static std::unique_ptr<FatDrive> Open(const std::string& imagePath, unsigned partition,
                                        std::string& why);
  explicit FatDrive(std::unique_ptr<FatVolume> volume) : volume_(std::move(volume)) {}
  ~FatDrive() override;

  ResultCode Directory(DrivePath path, std::vector<std::string>& realNames) override;
  ResultCode Open(DrivePath path, Access access, File& file) override;
  // Nothing of the new file is on the image before its bytes are written;
  // an image has no links and keeps no permission bits.
  ResultCode Replace(DrivePath path, FileReplacement& file, ReplaceRequest request) override;
  std::string ReplaceRefusal(DrivePath path) override;
  ResultCode Delete(DrivePath path) override;
  ResultCode DeleteIfStill(DrivePath path, const FileIdentity& read) override;
  // Within the image only: a file leaves it for another drive, or enters it,
  // only by a copy.
  ResultCode MoveFrom(Drive& origin, DrivePath from, DrivePath to) override;
  ResultCode MakeDirectory(DrivePath path) override;
  ResultCode Stat(DrivePath path, DirectoryEntry& entry) override;
  ResultCode SetAttribute(DrivePath path, std::uint8_t bits) override;
  ResultCode Find(DrivePath directory, std::string_view pattern, std::uint8_t mask,
                  std::vector<DirectoryEntry>& found) override;
  ResultCode Backup(DrivePath source, DrivePath backup) override;
  // The image is held for the whole run: nobody else can change it.
  ResultCode LockDirectory(DrivePath directory, File& held) override;
  ResultCode CheckWritable(DrivePath directory, std::string& why) override;
  ResultCode HostPath(DrivePath path, std::string& hostPath) override;
  ResultCode Identity(DrivePath path, FileIdentity& identity) override;
  ResultCode Sync() override;

  FatVolume& Volume() { return *volume_; }

 private:
  friend class FatFileBody;
  friend class FatPendingFile;
  using EntryKey = std::pair<std::uint32_t, std::uint32_t>;  // directory, slot

  // The cluster of the directory `path` leads to.
  ResultCode WalkTo(DrivePath path, std::uint32_t& directory, std::vector<std::string>* realNames);
  // The directory holding the last component, and its entry when there is one
  // (2 when not); 5 for the root itself.
  ResultCode Resolve(DrivePath path, std::uint32_t& directory, FatEntry& entry);
  FileIdentity IdentityOf(const FatEntry& entry) const;
  bool OpenForWriting(const FatEntry& entry) const {
    return writers_.count({entry.directory, entry.slot}) != 0;
  }

  std::unique_ptr<FatVolume> volume_;
  std::map<EntryKey, int> writers_;
};

// FAT's packed date and time of this moment, local time.
void PackedNow(std::uint16_t& date, std::uint16_t& time);

}  // namespace qinstall::drives
