// The one way a file is written whole: a new file for a name.
//
// The content goes into a new file beside the name's present file, unseen
// under any name, and takes the name in one atomic step when it is complete.
// So a file that other hard links share keeps its content for them, a killed
// run leaves the old file or the whole new one (never a partial one, never a
// temporary), and a symbolic link at the name is replaced, not followed.
// Dropping the object before Commit leaves everything as it was.
//
// A drive back-end supplies a PendingFile; everything else speaks to
// FileReplacement. ReplaceHostFile is the host's back-end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"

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
  // Gives the file the name, replacing what stood there.
  virtual ResultCode Commit(Durability durability) = 0;
};

// Makes new files for one directory ahead of their names, on any thread and
// on several at once: each is created unseen under any name, written and
// stamped, and takes its name later through the file layer's Replace, which
// checks the name then as for any new file. Only where a new file can be
// wholly unnamed: a killed run must leave none of them behind.
class FileMaker {
 public:
  virtual ~FileMaker() = default;
  // The file with `bytes` and the last-write date and time; a failure's code
  // (112 for a full disk, 31 where no file can be unnamed) leaves nothing.
  virtual ResultCode Make(std::span<const std::uint8_t> bytes, std::uint16_t date,
                          std::uint16_t time, std::unique_ptr<PendingFile>& made) = 0;
  // Work the maker keeps for later (closing the files named since), for a
  // thread that would otherwise wait.
  virtual void Tidy() {}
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

// Options of a host replacement.
struct HostReplaceOptions {
  // The new file's permission bits; by default those of a new file (0666
  // less the umask), which is the normal attribute.
  std::optional<mode_t> mode;
  // The exact last-write time (a copy keeps its source's).
  std::optional<timespec> modified;
  // Told right before the directory changes and right after (whether the
  // name was given), for a cache of the directory's listing.
  std::function<void()> beforeNaming;
  std::function<void(bool named)> afterNaming;
  // What the caller's look at the name found just now, which spares another.
  struct Found {
    bool exists = false;
    struct stat info {};  // lstat of the entry when it exists
  };
  std::optional<Found> found;
  // The name must be new: an entry that stands there at the naming step is
  // left alone, and the replacement fails with 80.
  bool onlyNew = false;
  // Only the checks, and whether the directory takes a new entry: nothing
  // is made, and the replacement stays empty.
  bool checkOnly = false;
};

// A new file for the entry `name` of the host directory `directory`. An
// existing entry that is no regular file or link to one, a read-only file
// (5) or a file in use (32) is refused before anything is written.
ResultCode ReplaceHostFile(const std::string& directory, const std::string& name,
                           FileReplacement& file, const HostReplaceOptions& options = {});

// Only a regular file, or a symbolic link to one, is replaced (5 otherwise):
// what stands at the host path `path` that is neither, in a few words ("a
// character device", "a symbolic link to nothing"), or empty when a new
// file may take its place (nothing stands there, or a file does).
std::string WhyNotReplaceable(const std::string& path);

}  // namespace qinstall
