// What the qar subcommands share: their entry points, the host side of
// archives (plain POSIX paths), and reporting.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_system.h"
#include "package/archive.h"
#include "package/archive_walk.h"

namespace qinstall::qar {

// Exit statuses. When several apply, the highest of kDamaged,
// kUnreadable and kUnwritable is given (a file not written outweighs an
// archive not read, which outweighs damage found); kNoMatch only when
// nothing else went wrong. A usage error ends the command before it begins.
inline constexpr int kSuccess = 0;     // every archive sound, everything done
inline constexpr int kDamaged = 1;     // damage found (also: no package archive)
inline constexpr int kUsage = 2;       // the command line is refused
inline constexpr int kUnreadable = 3;  // an archive or file could not be opened or read
inline constexpr int kUnwritable = 4;  // a file could not be written (or was refused)
inline constexpr int kNoMatch = 5;     // a member pattern matched no member

// The status that tells when both `a` and `b` apply.
int Worse(int a, int b);

using Arguments = std::span<const std::string_view>;

int Pack(Arguments arguments);
int List(Arguments arguments);
int Test(Arguments arguments);
int Extract(Arguments arguments);
int Add(Arguments arguments);
int Delete(Arguments arguments);

// The --help texts: the program's, and each subcommand's.
std::string_view MainHelp();
std::string_view PackHelp();
std::string_view ListHelp();
std::string_view TestHelp();
std::string_view ExtractHelp();
std::string_view AddHelp();
std::string_view DeleteHelp();

// A line of text on `stream`, as every line qar prints goes: names in it
// shown, never obeyed (ShownText), and the line's end.
void PrintLine(std::ostream& stream, std::string_view text);
// "qar: " and the text, on standard error.
void Complain(std::string_view text);
// The same for a host file and the reason, as "qar: FILE: reason".
void Complain(std::string_view file, std::string_view reason);
// The text of errno.
std::string SystemReason();
// A usage error: the complaint, the subcommand's usage line and a pointer
// to --help, on standard error.
int UsageError(std::string_view subcommand, std::string_view text);

// What a subcommand accepts. Options with a one-letter form use that letter
// as their code; long-only options use codes from kLongOnly up.
struct CommandSpec {
  std::string_view name;     // "pack", ...
  std::string_view help;     // the --help text; its first line is the usage line
  const char* shortOptions;  // getopt letters, as "C:pq"
  std::span<const option> longOptions;
};
inline constexpr int kLongOnly = 256;

struct ParsedOption {
  int code = 0;
  std::string value;
};

struct SubcommandLine {
  std::vector<ParsedOption> options;  // in the order given
  std::vector<std::string> operands;  // in the order given
  // Where "--" stood: the number of operands before it, when one was given
  // after an operand (extract's archives come before it).
  std::optional<std::size_t> separator;
};

// Parses a subcommand's words with getopt_long: options may stand anywhere,
// also after operands; "--" ends them; "-" is an operand. A "--" that stands
// after an operand is noted as the separator and taken out (a later one is
// an operand). --help and -h show the help. Returns a status when the
// command should end at once (help shown, or a usage error reported).
std::optional<int> ParseSubcommandLine(const CommandSpec& commandSpec, Arguments arguments,
                                       SubcommandLine& line);
// The --help text of a subcommand, or nothing for an unknown one.
std::optional<std::string_view> HelpOf(std::string_view subcommand);
// The subcommand's entry point, or nothing for an unknown one.
using Command = int (*)(Arguments);
Command CommandNamed(std::string_view subcommand);

// The host side of the names on the command line, kept here in one place.
//
// Where an operand leads: a host path (as the shell meant it), or a name
// on a drive ("C:\\X.QAR", "c:X.QAR"), mapped by QINSTALL_DRIVE_C or not.
enum class Place { kHost, kMappedDrive, kUnmappedDrive };
Place PlaceOf(std::string_view operand);
// "drive X: is not mapped (QINSTALL_DRIVE_X is not set)", for an operand on
// an unmapped drive.
std::string UnmappedDrive(std::string_view operand);

// The file layer over the drives of the environment, made at the first
// name that needs it and shared by all the command's names (a disk image is
// opened once, and held for the command).
class Drives {
 public:
  // Null, with the reason in `why`, when the drives cannot be used.
  FileSystem* Get(std::string& why);

 private:
  std::optional<FileSystem> files_;
  std::string refusal_;
};

// The archive operands with '*' and '?' in a name on a mapped drive
// expanded as the shell expands them on the host: every file of the
// directory whose name matches (neither hidden nor system), in name order.
// A pattern that matches nothing is named in a complaint and left out;
// `unmatched` is then set.
std::vector<std::string> ExpandArchiveOperands(const std::vector<std::string>& operands,
                                               Drives& drives, bool& unmatched);

// The directory DIR for extract (-C), made level by level when missing: a
// file layer over DIR alone (no drives, so no member name reaches beyond
// it), or, when DIR names a mapped drive ("C:\\DIR", a disk image too),
// the drives with that drive and directory current. Null, after a
// complaint, when DIR cannot be had; `own` holds the file layer of a host
// directory.
FileSystem* TargetDirectory(const std::string& directory, Drives& drives,
                            std::optional<FileSystem>& own);
// Opens an archive operand for reading ("-" is standard input): a
// descriptor, or -1 with the reason in `why`.
int OpenArchiveOperand(const std::string& operand, std::string& why);

// The archive being written: a new file for its name (a host path, or a
// name on a mapped drive), which it takes only when complete and on the
// disk. Failures are reported, naming the archive.
class PendingArchive {
 public:
  PendingArchive(const std::string& archive, Drives& drives);
  bool IsOpen() const { return file_.IsOpen(); }
  bool Write(std::span<const std::uint8_t> bytes);
  bool Commit();

 private:
  bool Report(ResultCode code);

  std::string archive_;
  bool onDrive_ = false;
  std::optional<FileSystem> own_;  // for a host name
  FileSystem* files_ = nullptr;    // the file layer the archive is written through
  FileReplacement file_;
};

// An archive read from a host file descriptor.
class HostSource : public ByteSource {
 public:
  explicit HostSource(int fd) : fd_(fd) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  bool Failed() const override { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

// -j N, --jobs=N: the threads that code or decode blocks, 0 (the default)
// one per core.
inline constexpr option kJobsOption{"jobs", required_argument, nullptr, 'j'};
// Reads the number given to -j into `jobs`; false after a usage error was
// reported.
bool ParseJobs(std::string_view subcommand, const std::string& value, unsigned& jobs);

// A host file opened for reading, closed when it goes.
class HostFile {
 public:
  // Opens `path`; on failure IsOpen is false and the reason was reported.
  explicit HostFile(const std::string& path);
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// The member patterns of extract and delete: which members are taken
// ('*' any run, '?' one character, letters in either case), and which
// patterns took one.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& patterns);
  // Whether the member is taken: by every name when no pattern was given.
  bool Takes(std::string_view name);
  // Names each pattern that took no member (of `archives`, one or several);
  // whether there was one.
  bool ReportUnmatched(const std::string& archives) const;

 private:
  std::vector<std::string> given_;
  std::vector<std::string> wanted_;  // code page 437, upper-cased
  std::vector<bool> usable_;
  std::vector<bool> matched_;
};

// How many archives of a command were found sound, damaged, no archive at
// all, or could not be read; the summary line of several, as
// "3 archives: 1 sound, 1 damaged, 1 not an archive".
struct ArchiveCounts {
  std::size_t sound = 0, damaged = 0, notArchives = 0, unreadable = 0;
  std::string Summary() const;
};

// A member name as the terminal shows it (code page 437 as UTF-8).
std::string Shown(std::string_view memberName);
// The read-only, hidden, system and archive bits as "RHSA", a '-' for each
// that is not set.
std::string AttributeLetters(std::uint8_t bits);
// "N member(s)" and the like.
std::string Plural(std::uint64_t count, std::string_view one, std::string_view many);
// UTF-8 text padded with blanks to `width` columns: every character a code
// page 437 name can hold takes one column, whatever its byte count.
std::string PadRight(std::string_view text, std::size_t width);
// UTF-8 text as a JSON string, quotes included: control characters (C1
// too) escaped, a byte that is no UTF-8 as U+FFFD, so that the document is
// valid and shows on a terminal as it is.
std::string JsonString(std::string_view text);

// A single updating line on standard error for long work: bytes done of the
// total and the rate. It shows only when standard error is a terminal, the
// work has run for about a second, and it is not switched off.
class ProgressMeter {
 public:
  ProgressMeter(std::uint64_t total, bool enabled);
  ~ProgressMeter() { Clear(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  void Update(std::uint64_t done);
  // Takes the line away, so that other output starts on a clean line.
  void Clear();

 private:
  std::uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  double start_ = 0;
  double lastDrawn_ = 0;
};

}  // namespace qinstall::qar
