#include "files/drives/fat_drive.h"

#include <ctime>

#include "base/dos_time.h"
#include "base/fixed_string.h"
#include "files/drives/container_image.h"
#include "files/drives/disk_format.h"

namespace qinstall::drives {

void PackedNow(std::uint16_t& date, std::uint16_t& time) {
  PackDosTime(std::time(nullptr), date, time);
}

// An open file of the image: its entry, its chain and a position.
class FatFileBody final : public FileBody {
 public:
  FatFileBody(FatDrive& drive, const FatEntry& entry, Chain chain, bool writable)
      : drive_(drive), entry_(entry), chain_(std::move(chain)), writable_(writable) {
    if (writable_) ++drive_.writers_[{entry_.directory, entry_.slot}];
  }
  ~FatFileBody() override { Close(); }

  ResultCode Read(std::span<std::uint8_t> buffer, std::size_t& count) override {
    const ResultCode code = drive_.volume_->ReadData(chain_, entry_.size, position_, buffer, count);
    position_ += count;
    return code;
  }

  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (!writable_) return ResultCode::kAccessDenied;
    if (const ResultCode code = drive_.volume_->WriteData(chain_, position_, bytes);
        code != ResultCode::kOk) {
      return code;
    }
    position_ += bytes.size();
    entry_.size = std::max<std::uint32_t>(entry_.size, static_cast<std::uint32_t>(position_));
    changed_ = true;
    return ResultCode::kOk;
  }

  void Unread(std::size_t count) override {
    position_ -= std::min<std::uint64_t>(count, position_);
  }

  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) override {
    if (!writable_) return ResultCode::kAccessDenied;
    entry_.date = date;
    entry_.time = time;
    stamped_ = true;
    changed_ = true;
    return ResultCode::kOk;
  }

  ResultCode Flush() override {
    if (!changed_) return ResultCode::kOk;
    if (!stamped_) PackedNow(entry_.date, entry_.time);
    entry_.attribute |= attribute::kArchive;
    entry_.firstCluster = chain_.clusters.empty() ? 0 : chain_.clusters.front();
    changed_ = false;
    return drive_.volume_->Update(entry_);
  }

  FileIdentity Identity() const override { return drive_.IdentityOf(entry_); }

  ResultCode Close() override {
    if (closed_) return ResultCode::kOk;
    closed_ = true;
    const ResultCode code = Flush();
    if (writable_) {
      const auto it = drive_.writers_.find({entry_.directory, entry_.slot});
      if (it != drive_.writers_.end() && --it->second == 0) drive_.writers_.erase(it);
    }
    return code;
  }

 private:
  FatDrive& drive_;
  FatEntry entry_;
  Chain chain_;
  bool writable_;
  std::uint64_t position_ = 0;
  bool changed_ = false;
  bool stamped_ = false;
  bool closed_ = false;
};

// A whole new file for a name: clusters no entry points to until Commit.
class FatPendingFile final : public PendingFile {
 public:
  FatPendingFile(FatDrive& drive, std::uint32_t directory, const ShortName& name)
      : drive_(drive), directory_(directory), name_(name) {
    PackedNow(date_, time_);
  }
  ~FatPendingFile() override { drive_.volume_->Release(chain_); }

  ResultCode Write(std::span<const std::uint8_t> bytes) override {
    if (static_cast<std::uint64_t>(size_) + bytes.size() > 0xFFFFFFFFu) {
      return ResultCode::kDiskFull;
    }
    if (const ResultCode code = drive_.volume_->WriteData(chain_, size_, bytes);
        code != ResultCode::kOk) {
      return code;
    }
    size_ += static_cast<std::uint32_t>(bytes.size());
    return ResultCode::kOk;
  }

  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) override {
    date_ = date;
    time_ = time;
    return ResultCode::kOk;
  }

  ResultCode SetAttribute(std::uint8_t bits) override {
    attribute_ = bits & (attribute::kReadOnly | attribute::kHidden | attribute::kSystem |
                         attribute::kArchive);
    return ResultCode::kOk;
  }

  ResultCode Commit(Durability durability) override {
    // What stands at the name now, not when the replacement began.
    FatEntry existing;
    FatEntry named;
    named.shortName = name_;
    const std::string name = named.Name();
    const ResultCode found = drive_.volume_->Lookup(directory_, name, existing);
    if (found != ResultCode::kOk && found != ResultCode::kFileNotFound) return found;
    const bool replacing = found == ResultCode::kOk;
    if (replacing) {
      if (existing.IsDirectory() || (existing.attribute & attribute::kReadOnly)) {
        return ResultCode::kAccessDenied;
      }
      if (drive_.OpenForWriting(existing)) return ResultCode::kSharingViolation;
    }
    FatEntry written;
    const ResultCode code =
        drive_.volume_->Commit(directory_, name_, chain_, size_, {attribute_, time_, date_},
                               replacing ? &existing : nullptr, durability, written);
    if (code == ResultCode::kOk) chain_.clusters.clear();  // the entry owns them now
    return code;
  }

 private:
  FatDrive& drive_;
  std::uint32_t directory_;
  ShortName name_;
  Chain chain_;
  std::uint32_t size_ = 0;
  std::uint16_t date_ = 0;
  std::uint16_t time_ = 0;
  // A new file has the archive bit, as DOS gives it.
  std::uint8_t attribute_ = attribute::kArchive;
};

std::unique_ptr<FatDrive> FatDrive::Open(const std::string& imagePath, unsigned partition,
                                         std::string& why) {
  // Raw images are read by this process; a container disk through QEMU.
  std::vector<DiskLayer> layers;
  if (!SniffDisk(imagePath, layers, why)) return nullptr;
  const DiskFormat format = layers.front().format;
  std::unique_ptr<ImageStore> store;
  if (format == DiskFormat::kRaw) {
    store = HostImageFile::Open(imagePath, why);
  } else {
    store = ContainerImage::Open(layers, why);
  }
  if (!store) return nullptr;
  std::unique_ptr<FatVolume> volume = FatVolume::Open(std::move(store), partition, why);
  if (!volume) {
    if (format != DiskFormat::kRaw) why = "a " + std::string(DriverName(format)) + " disk: " + why;
    return nullptr;
  }
  return std::make_unique<FatDrive>(std::move(volume));
}

FatDrive::~FatDrive() { volume_->Flush(Durability::kSynced); }

ResultCode FatDrive::WalkTo(DrivePath path, std::uint32_t& directory,
                            std::vector<std::string>* realNames) {
  directory = kRootDirectory;
  if (realNames) realNames->clear();
  for (const std::string& component : path) {
    FatEntry entry;
    const ResultCode code = volume_->Lookup(directory, component, entry);
    if (code == ResultCode::kFileNotFound) return ResultCode::kPathNotFound;
    if (code != ResultCode::kOk) return code;
    if (!entry.IsDirectory()) return ResultCode::kPathNotFound;
    directory = entry.firstCluster;
    if (realNames) realNames->push_back(entry.Name());
  }
  return ResultCode::kOk;
}

ResultCode FatDrive::Resolve(DrivePath path, std::uint32_t& directory, FatEntry& entry) {
  if (path.empty()) return ResultCode::kAccessDenied;
  if (const ResultCode code = WalkTo(path.first(path.size() - 1), directory, nullptr);
      code != ResultCode::kOk) {
    return code;
  }
  return volume_->Lookup(directory, path.back(), entry);
}

ResultCode FatDrive::Directory(DrivePath path, std::vector<std::string>& realNames) {
  std::uint32_t directory = 0;
  return WalkTo(path, directory, &realNames);
}

ResultCode FatDrive::Open(DrivePath path, Access access, File& file) {
  file = File();
  std::uint32_t directory = 0;
  FatEntry entry;
  if (const ResultCode code = Resolve(path, directory, entry); code != ResultCode::kOk) {
    return code;
  }
  if (entry.IsDirectory()) return ResultCode::kAccessDenied;
  const bool writing = access == Access::kReadWrite;
  if (writing && (!volume_->Writable() || (entry.attribute & attribute::kReadOnly))) {
    return ResultCode::kAccessDenied;
  }
  if (writing && OpenForWriting(entry)) return ResultCode::kSharingViolation;
  Chain chain;
  if (const ResultCode code = volume_->LoadChain(entry.firstCluster, entry.size, chain);
      code != ResultCode::kOk) {
    return code;
  }
  file = File(std::make_unique<FatFileBody>(*this, entry, std::move(chain), writing));
  return ResultCode::kOk;
}

ResultCode FatDrive::Replace(DrivePath path, FileReplacement& file, ReplaceRequest request) {
  file = FileReplacement();
  // This drive makes no files ahead.
  if (request.made) return ResultCode::kGeneralFailure;
  std::uint32_t directory = 0;
  FatEntry entry;
  const ResultCode code = Resolve(path, directory, entry);
  if (code != ResultCode::kOk && code != ResultCode::kFileNotFound) return code;
  ShortName name;
  if (code == ResultCode::kOk) {
    // Refused before anything is written, as on the host.
    if (request.onlyNew) return ResultCode::kFileExists;
    if (request.unless && *request.unless == IdentityOf(entry)) return ResultCode::kAccessDenied;
    if (entry.IsDirectory() || (entry.attribute & attribute::kReadOnly)) {
      return ResultCode::kAccessDenied;
    }
    if (OpenForWriting(entry)) return ResultCode::kSharingViolation;
    name = entry.shortName;
  } else if (const ResultCode invalid = MakeShortName(path.back(), name);
             invalid != ResultCode::kOk) {
    return invalid;
  }
  if (!volume_->Writable()) return ResultCode::kAccessDenied;
  // Nothing of a file is on the image before its bytes are written: a plan
  // stops here.
  if (!request.checkOnly) {
    file = FileReplacement(std::make_unique<FatPendingFile>(*this, directory, name));
  }
  return ResultCode::kOk;
}

std::string FatDrive::ReplaceRefusal(DrivePath path) {
  DirectoryEntry entry;
  if (Stat(path, entry) != ResultCode::kOk) return {};
  return (entry.attribute & attribute::kDirectory) ? "a directory" : "";
}

ResultCode FatDrive::Delete(DrivePath path) {
  std::uint32_t directory = 0;
  FatEntry entry;
  if (const ResultCode code = Resolve(path, directory, entry); code != ResultCode::kOk) {
    return code;
  }
  if (entry.IsDirectory() || (entry.attribute & attribute::kReadOnly)) {
    return ResultCode::kAccessDenied;
  }
  if (OpenForWriting(entry)) return ResultCode::kSharingViolation;
  return volume_->Remove(entry);
}

ResultCode FatDrive::DeleteIfStill(DrivePath path, const FileIdentity& read) {
  FileIdentity now;
  if (const ResultCode code = Identity(path, now); code != ResultCode::kOk) return code;
  if (now != read) return ResultCode::kAccessDenied;
  // The caller's own handle may be the one open for writing; a second is not.
  std::uint32_t directory = 0;
  FatEntry entry;
  if (const ResultCode code = Resolve(path, directory, entry); code != ResultCode::kOk) {
    return code;
  }
  const auto writers = writers_.find({entry.directory, entry.slot});
  if (writers != writers_.end() && writers->second > 1) return ResultCode::kSharingViolation;
  if (entry.IsDirectory() || (entry.attribute & attribute::kReadOnly)) {
    return ResultCode::kAccessDenied;
  }
  return volume_->Remove(entry);
}

ResultCode FatDrive::MoveFrom(Drive& origin, DrivePath from, DrivePath to) {
  if (&origin != this) return ResultCode::kAccessDenied;
  std::uint32_t sourceDirectory = 0, targetDirectory = 0;
  FatEntry source, target;
  if (const ResultCode code = Resolve(from, sourceDirectory, source); code != ResultCode::kOk) {
    return code;
  }
  const ResultCode found = Resolve(to, targetDirectory, target);
  if (found == ResultCode::kOk) {
    // Only the same entry under another spelling: 8.3 names have one case.
    const bool same = target.directory == source.directory && target.slot == source.slot;
    return same ? ResultCode::kOk : ResultCode::kAccessDenied;
  }
  if (found != ResultCode::kFileNotFound) return found;
  ShortName name;
  if (const ResultCode code = MakeShortName(to.back(), name); code != ResultCode::kOk) return code;
  if (OpenForWriting(source)) return ResultCode::kSharingViolation;
  FatEntry moved;
  return volume_->Rename(source, targetDirectory, name, moved);
}

ResultCode FatDrive::MakeDirectory(DrivePath path) {
  std::uint32_t directory = 0;
  FatEntry entry;
  const ResultCode code = Resolve(path, directory, entry);
  if (code == ResultCode::kOk) return ResultCode::kAccessDenied;
  if (code != ResultCode::kFileNotFound) return code;
  ShortName name;
  if (const ResultCode invalid = MakeShortName(path.back(), name); invalid != ResultCode::kOk) {
    return invalid;
  }
  EntryFields fields;
  PackedNow(fields.date, fields.time);
  FatEntry made;
  return volume_->MakeDirectory(directory, name, fields, made);
}

ResultCode FatDrive::Stat(DrivePath path, DirectoryEntry& entry) {
  entry = DirectoryEntry{};
  if (path.empty()) {
    entry.attribute = attribute::kDirectory;
    return ResultCode::kOk;
  }
  std::uint32_t directory = 0;
  FatEntry found;
  if (const ResultCode code = Resolve(path, directory, found); code != ResultCode::kOk) {
    return code;
  }
  entry.attribute = found.attribute;
  entry.time = found.time;
  entry.date = found.date;
  entry.size = found.size;
  entry.name = found.Name();
  return ResultCode::kOk;
}

ResultCode FatDrive::SetAttribute(DrivePath path, std::uint8_t bits) {
  // As on a host drive, a directory takes none of these bits: the file
  // layer's answers must not depend on the kind of drive.
  if (path.empty())
    return (bits & attribute::kSettable) ? ResultCode::kAccessDenied : ResultCode::kOk;
  std::uint32_t directory = 0;
  FatEntry entry;
  if (const ResultCode code = Resolve(path, directory, entry); code != ResultCode::kOk) {
    return code;
  }
  if (entry.IsDirectory() && (bits & attribute::kSettable)) return ResultCode::kAccessDenied;
  if (OpenForWriting(entry)) return ResultCode::kSharingViolation;
  entry.attribute = static_cast<std::uint8_t>((entry.attribute & ~attribute::kSettable) |
                                              (bits & attribute::kSettable));
  return volume_->Update(entry);
}

ResultCode FatDrive::Find(DrivePath directoryPath, std::string_view pattern, std::uint8_t mask,
                          std::vector<DirectoryEntry>& found) {
  std::uint32_t directory = 0;
  if (const ResultCode code = WalkTo(directoryPath, directory, nullptr); code != ResultCode::kOk) {
    return code;
  }
  std::vector<FatEntry> entries;
  if (const ResultCode code = volume_->List(directory, entries); code != ResultCode::kOk) {
    return code;
  }
  constexpr std::uint8_t kSpecial = attribute::kHidden | attribute::kSystem | attribute::kDirectory;
  for (const FatEntry& entry : entries) {
    if (entry.attribute & kSpecial & ~mask) continue;
    const std::string name = entry.Name();
    if (!WildcardMatch(pattern, UpperCased(name))) continue;
    DirectoryEntry reported;
    reported.attribute = entry.attribute;
    reported.time = entry.time;
    reported.date = entry.date;
    reported.size = entry.size;
    reported.name = name;
    found.push_back(reported);
  }
  return ResultCode::kOk;
}

// No links on FAT: a synced copy, over a backup that may be read-only.
ResultCode FatDrive::Backup(DrivePath source, DrivePath backup) {
  DirectoryEntry from, to;
  if (const ResultCode code = Stat(source, from); code != ResultCode::kOk) return code;
  if (from.attribute & attribute::kDirectory) return ResultCode::kAccessDenied;
  const ResultCode existing = Stat(backup, to);
  if (existing == ResultCode::kOk) {
    if (to.attribute & attribute::kDirectory) return ResultCode::kAccessDenied;
    if (to.attribute & attribute::kReadOnly) {
      if (const ResultCode code = SetAttribute(backup, to.attribute & ~attribute::kReadOnly);
          code != ResultCode::kOk) {
        return code;
      }
    }
  } else if (existing != ResultCode::kFileNotFound) {
    return existing;
  }
  return CopyThrough(*this, source, *this, backup, Durability::kSynced);
}

ResultCode FatDrive::LockDirectory(DrivePath directory, File& held) {
  held = File();
  std::vector<std::string> realNames;
  return Directory(directory, realNames);
}

ResultCode FatDrive::CheckWritable(DrivePath, std::string& why) {
  if (volume_->Writable()) return ResultCode::kOk;
  why = "the image file is read-only";
  return ResultCode::kAccessDenied;
}

ResultCode FatDrive::HostPath(DrivePath, std::string& hostPath) {
  hostPath.clear();
  return ResultCode::kGeneralFailure;
}

ResultCode FatDrive::Identity(DrivePath path, FileIdentity& identity) {
  identity = {this, 0, kRootDirectory};
  if (path.empty()) return ResultCode::kOk;
  std::uint32_t directory = 0;
  FatEntry entry;
  if (const ResultCode code = Resolve(path, directory, entry); code != ResultCode::kOk) {
    return code;
  }
  identity = IdentityOf(entry);
  return ResultCode::kOk;
}

// A directory is its clusters; a file its entry.
FileIdentity FatDrive::IdentityOf(const FatEntry& entry) const {
  if (entry.IsDirectory()) return {this, 0, entry.firstCluster};
  return {this, 1, static_cast<std::uint64_t>(entry.directory) << 32 | entry.slot};
}

ResultCode FatDrive::Sync() { return volume_->Flush(Durability::kSynced); }

}  // namespace qinstall::drives
