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

#include "base/result_code.h"
#include "files/file.h"
#include "files/file_replacement.h"
#include "files/file_types.h"

namespace qinstall::drives {

// A path below a drive's root, one component each.
using DrivePath = std::span<const std::string>;

class Drive {
 public:
  virtual ~Drive() = default;

  // The host directory that is the drive's root; empty for a drive that is
  // none (a disk image).
  virtual std::string_view HostRoot() const { return {}; }
  // What the root was found to be when it is no directory to use ("no such
  // directory", "not a directory", the host's reason it cannot be read);
  // empty when it is one (an image that opened is).
  virtual std::string RootProblem() const { return {}; }

  // The directory `path` leads to, with its components' real names; 3 when
  // one of them is not a directory.
  virtual ResultCode Directory(DrivePath path, std::vector<std::string>& realNames) = 0;
  virtual ResultCode Open(DrivePath path, Access access, File& file) = 0;
  // A new file for `path` that takes the name when committed, refused and
  // kept as `request` says.
  virtual ResultCode Replace(DrivePath path, FileReplacement& file, ReplaceRequest request) = 0;
  // What stands at `path` that a new file may not replace, in a few words
  // ("a directory", "a character device"); empty when nothing stands there
  // or a file does.
  virtual std::string ReplaceRefusal(DrivePath path) = 0;
  // A maker of new files for the directory `path` that other threads may use
  // while this drive goes on; none where the drive serves one thread at a
  // time (a disk image) or the directory is missing.
  virtual std::unique_ptr<FileMaker> Maker(DrivePath /*directory*/) { return nullptr; }
  virtual ResultCode Delete(DrivePath path) = 0;
  // Deletes the regular file at `path` only while it is the file `read`
  // (one moved over the name since would be lost unread); 5 otherwise.
  virtual ResultCode DeleteIfStill(DrivePath path, const FileIdentity& read) = 0;
  // Moves the entry `from` of `origin` (this drive or another) to `to` here;
  // 5 when `to` exists, or where no rename reaches across (an image is a
  // world of its own).
  virtual ResultCode MoveFrom(Drive& origin, DrivePath from, DrivePath to) = 0;
  // Copies the file `from` of `origin` (this drive or another) to `to`
  // here: content, stamp and attributes, replacing the target as Replace
  // does; a failed copy leaves the target as it was.
  virtual ResultCode CopyFrom(Drive& origin, DrivePath from, DrivePath to, Durability durability);
  virtual ResultCode MakeDirectory(DrivePath path) = 0;
  // The entry `path` leads to, as a directory search reports it (the root
  // is a directory); 2 when it is missing.
  virtual ResultCode Stat(DrivePath path, DirectoryEntry& entry) = 0;
  virtual ResultCode SetAttribute(DrivePath path, std::uint8_t bits) = 0;
  // Entries of `directory` matching `pattern` (upper-cased, '?' and '*'),
  // as the file layer's Find reports them, unsorted.
  virtual ResultCode Find(DrivePath directory, std::string_view pattern, std::uint8_t mask,
                          std::vector<DirectoryEntry>& found) = 0;
  // Gives the file at `source` the name `backup` too, synced; an existing
  // read-only backup is replaced, a directory (5) or one in use (32) is not.
  virtual ResultCode Backup(DrivePath source, DrivePath backup) = 0;
  // Holds an exclusive lock on the directory while `held` is open.
  virtual ResultCode LockDirectory(DrivePath directory, File& held) = 0;
  // Whether new entries can be made in the directory `path` (an existing
  // one): 0, or 5 with `why` in the host's words.
  virtual ResultCode CheckWritable(DrivePath directory, std::string& why) = 0;
  // The host path of an entry; 31 where there is none (inside an image).
  virtual ResultCode HostPath(DrivePath path, std::string& hostPath) = 0;
  virtual ResultCode Identity(DrivePath path, FileIdentity& identity) = 0;
  // Makes every change so far durable.
  virtual ResultCode Sync() = 0;
};

// Copies a file from one back-end to another (or within one) through the
// file layer: content, stamp and attributes, replacing the target as Replace
// does. CopyFrom's way where no quicker one is known.
ResultCode CopyThrough(Drive& input, DrivePath from, Drive& output, DrivePath to,
                       Durability durability);

}  // namespace qinstall::drives
