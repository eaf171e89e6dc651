// The one way a file is written whole: a new file for a name.
//
// The content goes into a new file beside the name's present file, unseen
// under any name, and takes the name in one atomic step when it is complete.
// So a file that other hard links share keeps its content for them, a killed
// run leaves the old file or the whole new one (never a partial one, never a
// temporary), and a symbolic link at the name is replaced, not followed
// (unless the request says otherwise). Dropping the object before Commit
// leaves everything as it was.
//
// A drive back-end supplies a PendingFile; everything else speaks to
// FileReplacement, which FileSystem::Replace gives for a ReplaceRequest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "files/file_types.h"

namespace qinstall {

// Whether the new file is pushed to the disk before it takes the name. Files
// whose loss after a power cut would break the system are; member files and
// copies are not, since a sync per file makes unpacking many small files
// many times slower.
enum class Durability { kCached, kSynced };

// One back-end's unfinished new file. Destroying it uncommitted abandons it.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  // Writes all of `bytes`; a short write is a failure (112 for a full disk).
  virtual ResultCode Write(std::span<const std::uint8_t> bytes) = 0;
  // The last-write date and time the file gets (packed words, local time).
  virtual ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) = 0;
  // The DOS attribute the file gets (read-only, hidden, system, archive;
  // other bits are ignored) in place of the normal one, before it is named.
  virtual ResultCode SetAttribute(std::uint8_t bits) = 0;
  // Gives the file the name, replacing what stood there.
  virtual ResultCode Commit(Durability durability) = 0;
};

// Where a host drive's new file takes its name (drives/host_pending_file.h).
struct HostNaming;

// A new file made ahead of its name (FileMaker): complete, stamped, and seen
// under no name, so a killed run leaves nothing of it. Only a host directory
// can make such a file; the host drive's Replace checks a name for it and
// hands the name over here, and Commit gives it.
class MadeFile : public PendingFile {
 public:
  // Takes the name that the drive checked, to be given at Commit; false when
  // the file was made for another directory than the name's.
  virtual bool TakeName(HostNaming&& naming) = 0;
};

// Makes new files for one directory ahead of their names, on any thread and
// on several at once: each is created unseen under any name, written and
// stamped, and takes its name later through the file layer's Replace
// (ReplaceRequest::made), which checks the name then as for any new file.
class FileMaker {
 public:
  virtual ~FileMaker() = default;
  // The file with `bytes` and the last-write date and time; a failure's code
  // (112 for a full disk, 31 where no file can be unnamed) leaves nothing.
  virtual ResultCode Make(std::span<const std::uint8_t> bytes, std::uint16_t date,
                          std::uint16_t time, std::unique_ptr<MadeFile>& made) = 0;
  // Work the maker keeps for later (closing the files named since), for a
  // thread that would otherwise wait.
  virtual void Tidy() {}
};

// What a replacement checks, in the same look at the name that finds what
// stands there, and what it keeps of the file it replaces.
struct ReplaceRequest {
  // Refused (5) when the name leads to this file: the archive being read.
  const FileIdentity* unless = nullptr;
  // Refused (80) when the name is taken.
  bool onlyNew = false;
  // A plan: every check of the name, what stands there and whether the
  // directory takes a new entry, and nothing made, swept or written; the
  // replacement stays empty.
  bool checkOnly = false;
  // The new file keeps the permission bits of the file it replaces (a host
  // file's; a file in an image gets the normal attribute, as every new file
  // there).
  bool keepPermissions = false;
  // A symbolic link at the name stays one: the file it leads to is the one
  // replaced (a link to nothing, or to anything but a file, is still
  // refused).
  bool throughLink = false;
  // A file made ahead for the name's directory by its drive's maker
  // (FileSystem::Maker): it is only named.
  std::unique_ptr<MadeFile> made = nullptr;
};

class FileReplacement {
 public:
  FileReplacement() = default;
  explicit FileReplacement(std::unique_ptr<PendingFile> pending);
  ~FileReplacement() = default;
  FileReplacement(FileReplacement&&) noexcept = default;
  FileReplacement& operator=(FileReplacement&&) noexcept = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  bool IsOpen() const { return pending_ != nullptr; }

  // Writes are gathered here and handed on in large pieces; an error may
  // therefore show at a later write or at Commit.
  ResultCode Write(std::span<const std::uint8_t> bytes);
  ResultCode Write(std::string_view text);
  // Writes `text` and then CR LF.
  ResultCode WriteLine(std::string_view text);
  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time);
  ResultCode SetAttribute(std::uint8_t bits);
  // Hands on what was gathered, so that a full disk shows before Commit.
  ResultCode Flush();

  // Puts the complete file in the name's place. Either way the replacement
  // is finished afterwards; on failure the name holds what it held.
  ResultCode Commit(Durability durability = Durability::kCached);
  // Drops the new file; the name keeps what it holds.
  void Abandon();

 private:
  ResultCode FlushGathered();

  std::unique_ptr<PendingFile> pending_;
  std::vector<std::uint8_t> gathered_;
  ResultCode failed_ = ResultCode::kOk;  // the first failed hand-on
};

}  // namespace qinstall
