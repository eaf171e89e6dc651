// The file layer: the OS/2 file services the installer uses, on a POSIX host.
//
// Names are code page 437 text in the system's own form: an optional drive
// ("C:"), components separated by '\' (or '/'), "." and "..". Each operation
// returns the OS/2 result code of what it did (0 for success) and never ends
// the program. Drives map onto host directories or FAT disk images
// (QINSTALL_DRIVE_A..Z), each a back-end in files/drives/; lookups
// ignore the case of A-Z and keep the case of what they create; "." and ".."
// never lead above a drive's root. Other processes keep full access to every
// file opened; a file held under another process's exclusive flock, or a
// running program opened for writing, is in use (result 32), and that is
// checked before any byte changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_string.h"
#include "base/result_code.h"
#include "files/file_replacement.h"

namespace qinstall {

// DOS attribute bits.
namespace attribute {
inline constexpr std::uint8_t kNormal = 0x00;
inline constexpr std::uint8_t kReadOnly = 0x01;
inline constexpr std::uint8_t kHidden = 0x02;
inline constexpr std::uint8_t kSystem = 0x04;
inline constexpr std::uint8_t kDirectory = 0x10;
inline constexpr std::uint8_t kArchive = 0x20;
}  // namespace attribute

// A directory entry as a directory search reports it.
struct DirectoryEntry {
  std::uint8_t attribute = 0;
  std::uint16_t time = 0;  // packed: hours << 11 | minutes << 5 | seconds / 2
  std::uint16_t date = 0;  // packed: (year - 1980) << 9 | month << 5 | day
  std::uint32_t size = 0;
  FixedString<13> name;  // as the file system spells it
};

// What each drive letter leads to: a host directory, or a disk image file.
class DriveMap {
 public:
  // Reads QINSTALL_DRIVE_A .. QINSTALL_DRIVE_Z and QINSTALL_PARTITION_A ..
  // QINSTALL_PARTITION_Z from the environment.
  static DriveMap FromEnvironment();

  // Maps `letter` (A-Z, either case) to the host directory or image `root`.
  void Map(char letter, std::string root);
  // Which partition of a partitioned image the drive is (1-4); as given,
  // for the file layer to check.
  void MapPartition(char letter, std::string number);
  // The host root of a drive (1 = A), or nothing for an unmapped drive.
  const std::string* Root(unsigned driveNumber) const;
  const std::string* Partition(unsigned driveNumber) const;

 private:
  std::array<std::optional<std::string>, 26> roots_;
  std::array<std::optional<std::string>, 26> partitions_;
};

// What tells two names of one file apart from names of two files: the host's
// device and inode, or a disk image's own numbers within that image.
struct FileIdentity {
  const void* space = nullptr;  // the image, or null for the host
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a replacement must not replace, checked in the same look at the name
// that finds it.
struct ReplaceConditions {
  // Refused (5) when the name leads to this file: the archive being read.
  const FileIdentity* unless = nullptr;
  // Refused (80) when the name is taken.
  bool onlyNew = false;
  // A plan: every check of the name, what stands there and whether the
  // directory takes a new entry, and nothing made, swept or written; `file`
  // stays empty.
  bool checkOnly = false;
};

// An open file of a drive back-end other than the host's.
class FileBody {
 public:
  virtual ~FileBody() = default;
  virtual ResultCode Read(std::span<std::uint8_t> buffer, std::size_t& count) = 0;
  virtual ResultCode Write(std::span<const std::uint8_t> bytes) = 0;
  // Goes back over `count` bytes that were read ahead and not used.
  virtual void Unread(std::size_t count) = 0;
  virtual ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time) = 0;
  virtual ResultCode Flush() = 0;
  virtual ResultCode Close() = 0;
  virtual FileIdentity Identity() const = 0;
};

// An open file. Closes itself when destroyed; Close reports the result.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The back-ends' ways to make one: a host descriptor, or another body.
  explicit File(int fd) : fd_(fd) {}
  explicit File(std::unique_ptr<FileBody> body) : body_(std::move(body)) {}

  bool IsOpen() const { return fd_ >= 0 || body_ != nullptr; }
  // Whether another thread may read this file while the file layer does
  // anything else: true for a host file, whose reads touch only its own
  // descriptor; a file inside a disk image shares the image with every other
  // operation of its drive.
  bool ReadableAlongside() const { return fd_ >= 0; }
  // Which file this is; false when that cannot be told.
  bool Identity(FileIdentity& identity) const;

  // Reads up to buffer.size() bytes; `count` receives how many were read
  // (fewer at the end of the file, 0 at its end or on an error).
  ResultCode Read(std::span<std::uint8_t> buffer, std::size_t& count);

  // Reads one text line into `line` (code page 437 bytes, without its end).
  // LF ends a line and is not stored; CR is dropped wherever it stands; a
  // Ctrl-Z (0x1A) or the end of the file also ends the line. `endOfFile` is
  // set only when the end of the file, or a Ctrl-Z, comes before any
  // character of a new line (a CR counts as one). Lines have no length limit.
  ResultCode ReadLine(std::string& line, bool& endOfFile);

  // Writes all of `bytes`; a short write is a failure (112 for a full disk).
  ResultCode Write(std::span<const std::uint8_t> bytes);
  ResultCode Write(std::string_view text);
  // Writes `text` and then CR LF.
  ResultCode WriteLine(std::string_view text);

  // Pushes written bytes to the file so that a later stamp is not undone.
  ResultCode Flush();
  // Sets the file's last-write date and time (packed words, host local time).
  ResultCode SetLastWrite(std::uint16_t date, std::uint16_t time);
  ResultCode Close();

 private:
  void DropReadAhead();
  // Reads up to `size` bytes, fewer only at the end.
  ResultCode ReadRaw(std::uint8_t* bytes, std::size_t size, std::size_t& count);

  int fd_ = -1;
  std::unique_ptr<FileBody> body_;
  std::vector<std::uint8_t> lineBuffer_;  // read-ahead of ReadLine
  std::size_t linePosition_ = 0;          // next unread byte of lineBuffer_
};

enum class Access { kRead, kReadWrite };

class FileSystem {
 public:
  // `hostWorkingDirectory` decides the current drive at start: when it lies
  // inside a mapped drive, that drive is current with the directory below its
  // root; otherwise no drive is current and relative names resolve against it
  // (it then acts as the root of an unnamed drive: ".." never leaves it).
  FileSystem(DriveMap drives, std::string hostWorkingDirectory);
  // The drives of the environment and the process's working directory;
  // QINSTALL_CURRENT=X:\DIR makes that drive and directory current instead.
  static FileSystem FromEnvironment();

  // Makes QINSTALL_CURRENT's drive and directory current, when it is set;
  // a refusal when that directory does not exist.
  void StartInCurrentVariable();

  // Why the drives as given cannot be used (an image that is no FAT12/FAT16
  // volume or is in use, a current directory that does not exist), naming
  // the variable; empty when they can.
  const std::string& Refusal() const;
  // What a person should know about the drives that does not stop a run
  // (an image whose FAT copies differ, to be mended), naming the variable.
  const std::vector<std::string>& Notices() const;

  ~FileSystem();
  FileSystem(FileSystem&&) noexcept;
  FileSystem& operator=(FileSystem&&) noexcept;

  // --- Current drive and directory (DosSelectDisk, DosChDir) -------------
  // Makes drive `driveNumber` (A = 1) current; 15 for an unmapped one.
  ResultCode SelectDisk(unsigned driveNumber);
  // Changes the current directory of the named (or current) drive.
  ResultCode ChangeDirectory(std::string_view path);
  // The current drive (A = 1), 0 when none is.
  unsigned CurrentDrive() const;
  // The current directory of the current drive, as "C:\COMM" (or "C:\");
  // "\COMM" when no drive is current.
  std::string CurrentDirectory() const;

  // --- Files ---------------------------------------------------------------
  // Opens an existing regular file.
  ResultCode Open(std::string_view name, Access access, File& file);
  // A new file for `name`, with the normal attribute, that takes the name
  // when committed (see FileReplacement). It must not outlive this object.
  ResultCode Replace(std::string_view name, FileReplacement& file);
  // The same, refused as `when` says.
  ResultCode Replace(std::string_view name, FileReplacement& file, const ReplaceConditions& when);
  // New files for the directory `name` made on other threads while this
  // object goes on (see FileMaker); none where its drive serves one thread
  // at a time (a disk image). Such a file takes a name through the Replace
  // below, in that directory only.
  std::unique_ptr<FileMaker> Maker(std::string_view name);
  // Replace with a file `made` already: `file` holds it, and Commit names it.
  // Without one, the same as the Replace above.
  ResultCode Replace(std::string_view name, FileReplacement& file, const ReplaceConditions& when,
                     std::unique_ptr<PendingFile> made);
  ResultCode Delete(std::string_view name);
  // Deletes `name` only while it still refers to the file `opened` (one
  // moved over the name since would be lost unread); 5 otherwise.
  ResultCode DeleteIfStill(std::string_view name, const File& opened);
  // Open for a host path (UTF-8, relative to the host working directory
  // given at start), outside every drive: a name given on the command line.
  // Its components are found as the file layer finds names: '\\' separates
  // too, and one that no entry spells exactly is found in another case;
  // ".." and absolute paths are the shell's. `found` receives the host path
  // it led to.
  ResultCode OpenHostName(const std::string& hostPath, Access access, File& file,
                          std::string& found);
  // DeleteIfStill for the host path that OpenHostName found.
  ResultCode DeleteHostNameIfStill(const std::string& found, const File& opened);
  // Renames a file; fails with 5 when `to` exists.
  ResultCode Move(std::string_view from, std::string_view to);
  // Makes one directory level.
  ResultCode MakeDirectory(std::string_view name);
  // The attribute of a file or directory; 2 or 3 when there is none.
  ResultCode QueryAttribute(std::string_view name, std::uint8_t& attributeBits);
  // Sets read-only, hidden, system and archive of a file.
  ResultCode SetAttribute(std::string_view name, std::uint8_t attributeBits);
  // Whether a file or directory of that name exists.
  bool Exists(std::string_view name);

  // --- Directory search (DosFindFirst / DosFindNext) ----------------------
  // Every entry of the pattern's directory whose name matches the pattern's
  // last component ('?' and '*', ignoring the case of A-Z), sorted by name.
  // Mask 0 finds regular files that are neither hidden nor system; each of
  // the hidden, system and directory bits in `mask` admits those entries too.
  // 18 when nothing matches, 3 when the directory is missing. Names longer
  // than an entry holds are left out rather than cut; sizes beyond 32 bits
  // are reported as 0xFFFFFFFF.
  ResultCode Find(std::string_view pattern, std::uint8_t mask, std::vector<DirectoryEntry>& found);

  // --- DosCopy ---------------------------------------------------------------
  // Copies content, last-write time and attributes, replacing an existing
  // target as Replace does; a failed copy leaves the target as it was.
  ResultCode Copy(std::string_view source, std::string_view target,
                  Durability durability = Durability::kCached);

  // Gives the file `source` holds now the name `backup` too: a hard link
  // renamed over `backup` in one step, synced, so no second copy needs room;
  // where the host refuses links, a synced copy. An existing `backup` is
  // replaced even when read-only; one that is a directory (5) or in use (32)
  // is refused.
  ResultCode Backup(std::string_view source, std::string_view backup);

  // Holds an exclusive lock on the directory `name` while `held` is open
  // (waiting for another holder), for a read-modify-write of a file in it.
  // The lock is on the directory, which replacing a file does not swap out.
  ResultCode LockDirectory(std::string_view name, File& held);

  // The host path that a name resolves to (for the command processor and for
  // tests); empty with a non-zero code when it cannot be resolved.
  ResultCode HostPath(std::string_view name, std::string& hostPath);

  // Whether two names lead to one existing file or directory, however each
  // spells it (case, ".", "..", links).
  bool SameFile(std::string_view a, std::string_view b);

  // Whether `name` begins with the letter of a mapped drive ("A:\X.QAR").
  bool NamesMappedDrive(std::string_view name) const;

  // The variable that maps drive `letter`, as "QINSTALL_DRIVE_C=/home/u/os2",
  // for messages; empty when the drive is not mapped.
  std::string DriveVariable(char letter) const;
  // What the root of mapped drive `letter` was found to be when it is no
  // directory to use ("no such directory", "not a directory", or the host's
  // reason it cannot be read); empty when it is one (an image that opened
  // is), or when the drive is not mapped.
  std::string DriveRootProblem(char letter) const;
  // Whether new entries can be made in the directory `name`: 0 when they
  // can; 5 when the drive or directory refuses it, with `why` in the host's
  // words; 2 or 3 when there is no such directory.
  ResultCode CheckWritable(std::string_view name, std::string& why);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qinstall
