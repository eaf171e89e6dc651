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

// Exit statuses: success, a failure (bad input, damage, I/O), bad usage.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

using Arguments = std::span<const std::string_view>;

int Pack(Arguments arguments);
int List(Arguments arguments);
int Test(Arguments arguments);
int Extract(Arguments arguments);

// The --help texts: the program's, and each subcommand's.
std::string_view MainHelp();
std::string_view PackHelp();
std::string_view ListHelp();
std::string_view TestHelp();
std::string_view ExtractHelp();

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

// A subcommand's words, parsed: its options and its operands (the
// installer's own command line is an Invocation, installer/invocation.h).
struct SubcommandLine {
  std::vector<ParsedOption> options;  // in the order given
  std::vector<std::string> operands;  // in the order given
};

// Parses a subcommand's words with getopt_long: options may stand anywhere,
// also after operands; "--" ends them; "-" is an operand. --help and -h show
// the help. Returns a status when the command should end at once (help
// shown, or a usage error reported).
std::optional<int> ParseSubcommandLine(const CommandSpec& spec, Arguments arguments,
                                       SubcommandLine& line);
// The --help text of a subcommand, or nothing for an unknown one.
std::optional<std::string_view> HelpOf(std::string_view subcommand);
// The subcommand's entry point, or nothing for an unknown one.
using Command = int (*)(Arguments);
Command CommandNamed(std::string_view subcommand);

// The host side of the names on the command line, kept here in one place.
//
// The file layer over the directory DIR alone (-C): no drives, so no member
// name reaches beyond it. DIR may name a mapped drive ("C:\\DIR", a disk
// image too): then the drives of the environment, with that drive and
// directory current. Nothing, after a complaint, when DIR is unusable.
std::optional<FileSystem> TargetDirectory(const std::string& directory);
// Whether `name` begins with a drive letter that QINSTALL_DRIVE_X maps.
bool NamesMappedDrive(std::string_view name);
// Opens an archive operand for reading ("-" is standard input): a
// descriptor, or -1 with the reason in `why`.
int OpenArchiveOperand(const std::string& operand, std::string& why);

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

// A member name as the terminal shows it (code page 437 as UTF-8).
std::string Shown(std::string_view memberName);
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
