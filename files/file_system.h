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
#include "files/file.h"
#include "files/file_replacement.h"
#include "files/file_types.h"

namespace qinstall {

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

// A name given to the program from outside (its command line, the
// environment): a host path in the host's own bytes, absolute or relative
// to the host working directory given at start. Its components are the
// host's names as spelled: '/' alone separates, no case is ignored, and ".."
// is the host's, as the shell meant it.
struct HostName {
  std::string path;
};

class FileSystem {
 public:
  // `hostWorkingDirectory` decides the current drive at start: when it lies
  // inside a mapped drive, that drive is current with the directory below its
  // root; otherwise no drive is current and relative names resolve against it
  // (it then acts as the root of an unnamed drive: ".." never leaves it).
  FileSystem(const DriveMap& drives, std::string hostWorkingDirectory);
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
  ResultCode Open(const HostName& name, Access access, File& file);
  // A new file for `name` that takes the name when committed (see
  // FileReplacement), refused and kept as `request` says; it has the normal
  // attribute unless the request keeps the replaced file's. The one way a
  // file is written whole. It must not outlive this object.
  ResultCode Replace(std::string_view name, FileReplacement& file, ReplaceRequest request = {});
  ResultCode Replace(const HostName& name, FileReplacement& file, ReplaceRequest request = {});
  // What stands at `name` that a new file may not replace, in a few words
  // ("a character device", "a symbolic link to nothing"); empty when
  // nothing stands there or a file does (Replace refuses the others with 5).
  std::string ReplaceRefusal(const HostName& name);
  // New files for the directory `name` made on other threads while this
  // object goes on (see FileMaker); none where its drive serves one thread
  // at a time (a disk image). Such a file takes a name in that directory
  // only, through Replace with ReplaceRequest::made.
  std::unique_ptr<FileMaker> Maker(std::string_view name);
  ResultCode Delete(std::string_view name);
  // Deletes `name` only while it still refers to the file `opened` (one
  // moved over the name since would be lost unread); 5 otherwise.
  ResultCode DeleteIfStill(std::string_view name, const File& opened);
  ResultCode DeleteIfStill(const HostName& name, const File& opened);
  // The host name that a name given on a command line leads to, found as
  // the file layer finds names: '\' separates too, and a component that no
  // entry spells exactly is the entry that spells it in another case (of
  // several, the smallest in byte order); ".." and absolute paths are the
  // shell's. 3 when a directory on the way is missing.
  ResultCode FindHostName(const std::string& given, HostName& found) const;
  // Renames a file; fails with 5 when `to` exists.
  ResultCode Move(std::string_view from, std::string_view to);
  // Makes one directory level.
  ResultCode MakeDirectory(std::string_view name);
  ResultCode MakeDirectory(const HostName& name);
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

  // Holds an exclusive lock for a read-modify-write of the file `name`
  // while `held` is open, waiting for another holder: on the directory that
  // holds it, which replacing the file does not swap out.
  ResultCode LockForUpdate(std::string_view name, File& held);
  ResultCode LockForUpdate(const HostName& name, File& held);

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
