// What a drive letter leads to: the one interface of the file layer's
// back-ends (a host directory, a FAT disk image).
//
// The file layer parses names, applies "." and ".." and keeps each drive's
// current directory; a back-end gets paths as the components below its root
// (code page 437, each checked already) and answers with the result codes of
// the file services.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_system.h"

namespace qinstall::drives {

using Path = std::span<const std::string>;

class Drive {
 public:
  virtual ~Drive() = default;

  // The directory `path` leads to, with its components' real names; 3 when
  // one of them is not a directory.
  virtual ResultCode Directory(Path path, std::vector<std::string>& realNames) = 0;
  virtual ResultCode Open(Path path, Access access, File& file) = 0;
  virtual ResultCode Replace(Path path, FileReplacement& file) = 0;
  // Replace, refused as `when` says. Back-ends that can check the name in
  // the same look that finds it do so.
  virtual ResultCode ReplaceIf(Path path, FileReplacement& file, const ReplaceConditions& when);
  // A maker of new files for the directory `path` that other threads may use
  // while this drive goes on; none where the drive serves one thread at a
  // time (a disk image) or the directory is missing.
  virtual std::unique_ptr<FileMaker> Maker(Path directory);
  // ReplaceIf for a file that this drive's Maker made for the entry's
  // directory: the file is only named when committed.
  virtual ResultCode ReplaceMade(Path path, FileReplacement& file, const ReplaceConditions& when,
                                 std::unique_ptr<PendingFile> made);
  virtual ResultCode Delete(Path path) = 0;
  // Deletes the regular file at `path` only while it is the file `read`
  // (one moved over the name since would be lost unread); 5 otherwise.
  virtual ResultCode DeleteIfStill(Path path, const FileIdentity& read) = 0;
  // Both paths on this drive.
  virtual ResultCode Move(Path from, Path to) = 0;
  virtual ResultCode MakeDirectory(Path path) = 0;
  // The entry `path` leads to, as a directory search reports it (the root
  // is a directory); 2 when it is missing.
  virtual ResultCode Stat(Path path, DirectoryEntry& entry) = 0;
  virtual ResultCode SetAttribute(Path path, std::uint8_t bits) = 0;
  // Entries of `directory` matching `pattern` (upper-cased, '?' and '*'),
  // as the file layer's Find reports them, unsorted.
  virtual ResultCode Find(Path directory, std::string_view pattern, std::uint8_t mask,
                          std::vector<DirectoryEntry>& found) = 0;
  // Gives the file at `source` the name `backup` too, synced; an existing
  // read-only backup is replaced, a directory (5) or one in use (32) is not.
  virtual ResultCode Backup(Path source, Path backup) = 0;
  // Holds an exclusive lock on the directory while `held` is open.
  virtual ResultCode LockDirectory(Path directory, File& held) = 0;
  // The host path of an entry; 31 where there is none (inside an image).
  virtual ResultCode HostPath(Path path, std::string& hostPath) = 0;
  virtual ResultCode Identity(Path path, FileIdentity& identity) = 0;
  // Makes every change so far durable.
  virtual ResultCode Sync() = 0;
};

// Copies a file from one back-end to another (or within one) through the file
// layer: content, stamp and attributes, replacing the target as Replace does.
ResultCode CopyThrough(Drive& input, Path from, Drive& output, Path to, Durability durability);

}  // namespace qinstall::drives
