/*
 * Turns the words of a qar command line into parsed options, places and open files for the
 * subcommands, and turns their results into messages and exit statuses. One command table serves
 * both dispatch and help, and a usage error falls back on it for the usage line. Operands stay
 * UTF-8 until a name on a mapped drive goes to the file layer, which takes code page 437. That
 * layer is built once in Drives and shared, while a host path gets a file layer of its own or a
 * plain descriptor. Most failures are reported here, so a caller gets a null, a false or a status
 * and adds no message.
 */
#include "tools/qar_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "files/host_io.h"

namespace qinstall::qar {

// The newline is added after ShownText has run, so it is not subject to what that does to the
// text.
void PrintLine(std::ostream& stream, std::string_view text) { stream << ShownText(text) << '\n'; }

void Complain(std::string_view text) { PrintLine(std::cerr, "qar: " + std::string(text)); }

void Complain(std::string_view file, std::string_view reason) {
  PrintLine(std::cerr, "qar: " + std::string(file) + ": " + std::string(reason));
}

// Call this straight after the failing call: a library call in between may change errno.
std::string SystemReason() { return std::strerror(errno); }

// The numbers of the statuses are not in order of weight, so they are ranked first.
// Worse(kNoMatch, kDamaged) compares ranks 1 and 2 and gives kDamaged, although 5 is greater than
// 1. On equal ranks `a` is kept.
int Worse(int a, int b) {
  // From the least to the most telling.
  const auto rank = [](int status) {
    switch (status) {
      case kSuccess: return 0;
      case kNoMatch: return 1;
      case kDamaged: return 2;
      case kUnreadable: return 3;
      case kUnwritable: return 4;
      default: return 5;  // usage, and anything else
    }
  };
  return rank(b) > rank(a) ? b : a;
}

// The first line has to stay a usage line of its own: UsageError prints the text up to the first
// newline.
std::string_view MainHelp() {
  return "Usage: qar COMMAND [OPTION]... ARGUMENT...\n"
         "       qar pack [OPTION]... ARCHIVE FILE[=NAME]...\n"
         "       qar list [OPTION]... ARCHIVE...          (or: qar l)\n"
         "       qar test [OPTION]... ARCHIVE...          (or: qar t)\n"
         "       qar extract [OPTION]... ARCHIVE... [--] [MEMBER]...   (or: qar x)\n"
         "       qar add [OPTION]... ARCHIVE FILE[=NAME]...\n"
         "       qar delete [OPTION]... ARCHIVE MEMBER...\n"
         "       qar help COMMAND\n"
         "       qar --version\n"
         "\n"
         "Packs, lists, tests, extracts and edits qinstall package archives (.QAR).\n"
         "An ARCHIVE may name a file on a drive that QINSTALL_DRIVE_X maps\n"
         "('C:\\COMM\\X.QAR', '*' and '?' allowed). 'qar help COMMAND' or\n"
         "'qar COMMAND --help' tells more about each command.\n"
         "\n"
         "Exit status:\n"
         "  0  all sound, everything done\n"
         "  1  damage found (or a file that is no package archive)\n"
         "  2  usage error (also a FILE whose name has no 8.3 form)\n"
         "  3  an archive or file could not be opened or read\n"
         "  4  a file could not be written (or was refused)\n"
         "  5  a member pattern matched no member\n"
         "When several apply, the highest of 1, 3 and 4 wins; 5 only when nothing\n"
         "else went wrong. Memory refused ends the program with 1, as in qinstall.\n";
}

namespace {

// The commands, by name and by short name.
struct CommandEntry {
  std::string_view name;
  // Empty when the command has no short form.
  std::string_view shortName;
  Command command;
  std::string_view (*help)();
};

// A row here makes a command both runnable and known to HelpOf; the list in MainHelp is separate
// text and has to be kept in step by hand.
constexpr CommandEntry kCommands[] = {
    {"pack", "", Pack, PackHelp},  {"list", "l", List, ListHelp},
    {"test", "t", Test, TestHelp}, {"extract", "x", Extract, ExtractHelp},
    {"add", "", Add, AddHelp},     {"delete", "", Delete, DeleteHelp},
};

// The test for an empty short name matters: without it an empty word would match "pack".
// UsageError relies on "" finding nothing, as that is how it falls back to the main help.
const CommandEntry* Find(std::string_view subcommand) {
  for (const CommandEntry& entry : kCommands) {
    if (subcommand == entry.name || (!entry.shortName.empty() && subcommand == entry.shortName)) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> HelpOf(std::string_view subcommand) {
  const CommandEntry* entry = Find(subcommand);
  if (!entry) return std::nullopt;
  return entry->help();
}

// Null for an unknown word, so the result has to be tested before it is called.
Command CommandNamed(std::string_view subcommand) {
  const CommandEntry* entry = Find(subcommand);
  return entry ? entry->command : nullptr;
}

// An empty `subcommand` stands for the program itself: the main usage line is shown and the hint
// reads 'qar --help', where "pack" gives 'qar pack --help'.
int UsageError(std::string_view subcommand, std::string_view text) {
  Complain(text);
  const std::string_view help = HelpOf(subcommand).value_or(MainHelp());
  // A help text without a newline would print nothing here, since npos + 1 wraps to 0.
  std::cerr << help.substr(0, help.find('\n') + 1);
  std::cerr << "Try 'qar " << subcommand << (subcommand.empty() ? "" : " ") << "--help'.\n";
  return kUsage;
}

std::optional<int> ParseSubcommandLine(const CommandSpec& commandSpec, Arguments arguments,
                                       SubcommandLine& line) {
  // getopt_long wants a mutable argv; it permutes it.
  std::vector<std::string> words{"qar " + std::string(commandSpec.name)};
  // `words` must be complete before the next loop: argv points into its strings, and growing the
  // vector afterwards could move them.
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<option> longOptions(commandSpec.longOptions.begin(), commandSpec.longOptions.end());
  longOptions.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the table by this all-zero entry, so it has to come last.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // '-': operands come back in order as code 1, whatever POSIXLY_CORRECT
  // says; ':': a missing value is told apart from an unknown option.
  const std::string shortOptions = std::string("-:h") + commandSpec.shortOptions;

  const int argc = static_cast<int>(words.size());
  optind = 0;  // a fresh scan: the fuzzers parse many command lines in one process
  // getopt_long prints nothing itself; the complaints below go through UsageError in qar's own
  // form.
  opterr = 0;
  for (;;) {
    // This is 0 in the first round, because of the reset above, and from then on the index of the
    // word to be read. The word lookup below raises it to 1 so that it does not pick the program
    // name.
    const int previous = optind;
    const int code =
        getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) {
      // Ended by "--" (which it stepped over), not by the end of the words.
      if (optind == previous + 1 &&
          std::string_view(argv[static_cast<std::size_t>(previous)]) == "--" &&
          !line.operands.empty()) {
        // For "A.QAR -- X" the words have indexes 1 to 3. After A.QAR the index is 2; getopt_long
        // steps over "--" and ends with optind at 3, and one operand has been read, so the
        // separator is 1.
        line.separator = line.operands.size();
      }
      break;
    }
    // The word being read: optind moves on only when a word is done.
    const std::string_view word = argv[static_cast<std::size_t>(std::max(previous, 1))];
    // In a group of letters such as "-pq" the word alone does not tell which letter failed, so
    // optopt supplies it. A long option is named as typed, without its value: "--jobs=x" becomes
    // "--jobs".
    const bool letter = !word.starts_with("--");
    const std::string named = letter ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(word.substr(0, word.find('=')));
    if (code == 1) {
      line.operands.emplace_back(optarg);
    } else if (code == 'h') {
      // Words are handled in order, so help is shown even if a bad option follows it, while a bad
      // option before it is a usage error.
      std::cout << commandSpec.help;
      return kSuccess;
    } else if (code == '?') {
      // For a long option, optopt is 0 when the name is unknown and the option's code when a value
      // was given to one that takes none, as in "--help=x". A long option with the code 0 would
      // therefore be reported as unknown.
      if (!letter && optopt != 0) {
        return UsageError(commandSpec.name, "option '" + named + "' takes no value");
      }
      return UsageError(commandSpec.name, "unknown option '" + named + "'");
    } else if (code == ':') {
      return UsageError(commandSpec.name, "option '" + named + "' needs a value");
    } else {
      // optarg is null for an option without a value, and a string cannot be built from null.
      line.options.push_back({code, optarg ? optarg : ""});
    }
  }
  // What is left are the words after the "--" that ended the scan. In "-- A.QAR -- X" that first
  // "--" had no operand before it, so the second becomes the separator, at 1; a third would be an
  // operand.
  for (int i = optind; i < argc; ++i) {
    const std::string_view word = argv[static_cast<std::size_t>(i)];
    // "--" first ended the options; a second one after an operand separates.
    if (!line.separator && word == "--" && !line.operands.empty()) {
      line.separator = line.operands.size();
      continue;
    }
    line.operands.emplace_back(word);
  }
  return std::nullopt;
}

Place PlaceOf(std::string_view operand) {
  // A host file whose name looks like a drive name can still be reached as "./c:x", because its
  // second character is then no colon.
  if (operand.size() < 2 || operand[1] != ':') return Place::kHost;
  // Clearing bit 0x20 upper-cases a letter ('c', 0x63, becomes 'C', 0x43); the range check then
  // turns away what is no letter.
  const char letter = static_cast<char>(operand[0] & ~0x20);
  if (letter < 'A' || letter > 'Z') return Place::kHost;
  const char* root = std::getenv((std::string("QINSTALL_DRIVE_") + letter).c_str());
  // A variable that is set but empty counts as not mapped.
  return root && *root ? Place::kMappedDrive : Place::kUnmappedDrive;
}

// The operand must be one for which PlaceOf gave kUnmappedDrive; its first character is read
// unchecked.
std::string UnmappedDrive(std::string_view operand) {
  const char letter = static_cast<char>(operand[0] & ~0x20);
  return std::string("drive ") + letter + ": is not mapped (QINSTALL_DRIVE_" + letter +
         " is not set)";
}

// The environment is consulted once: a refusal is kept and given again on later calls, not
// retried. The pointer leads into this object and must not outlive it.
FileSystem* Drives::Get(std::string& why) {
  if (!files_ && refusal_.empty()) {
    FileSystem files = FileSystem::FromEnvironment();
    if (!files.Refusal().empty()) {
      refusal_ = files.Refusal();
    } else {
      // Notices are shown when the layer is first made, so they appear once however many names use
      // it.
      for (const std::string& notice : files.Notices()) Complain(notice);
      files_.emplace(std::move(files));
    }
  }
  if (!files_) why = refusal_;
  return files_ ? &*files_ : nullptr;
}

namespace {

bool HasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string::npos; }

// Where the last component of a drive name begins: after its last
// separator, or after "X:".
std::size_t LastComponent(std::string_view name) {
  const std::size_t separator = name.find_last_of("\\/");
  // The 2 skips "X:", so the result has a meaning for drive names alone: "C:\PKG\*.QAR" gives 7
  // and "C:*.QAR" gives 2.
  return separator == std::string_view::npos ? 2 : separator + 1;
}

}  // namespace

std::vector<std::string> ExpandArchiveOperands(const std::vector<std::string>& operands,
                                               Drives& drives, bool& unmatched) {
  std::vector<std::string> expanded;
  for (const std::string& operand : operands) {
    const std::size_t last = LastComponent(operand);
    // The place has to be tested first. For a one-character host name `last` is 2, past its end,
    // and substr would throw. Wildcards in an earlier component are not expanded.
    if (PlaceOf(operand) != Place::kMappedDrive || !HasWildcard(operand.substr(last))) {
      expanded.push_back(operand);
      continue;
    }
    std::string why;
    FileSystem* files = drives.Get(why);
    const std::optional<std::string> pattern = Utf8ToCp437(operand);
    std::vector<DirectoryEntry> found;
    // The pattern is dereferenced only once both the drives and the conversion are known to be
    // good; a failure of either gets a code, so that one branch below reports all three.
    const ResultCode code = !files     ? ResultCode::kInvalidDrive
                            : !pattern ? ResultCode::kInvalidName
                                       : files->Find(*pattern, 0, found);
    if (code != ResultCode::kOk) {
      Complain(operand, !files ? why
                        : code == ResultCode::kNoMoreFiles
                            ? std::string("no file matches")
                            : "cannot search (RC = " + std::to_string(Number(code)) + ")");
      unmatched = true;
      continue;
    }
    for (const DirectoryEntry& entry : found) {
      // The directory part is kept as typed and the found name goes back to UTF-8, so the result
      // is an operand like the others: "C:\PKG\*.QAR" and A.QAR give "C:\PKG\A.QAR".
      expanded.push_back(operand.substr(0, last) + Shown(entry.name.View()));
    }
  }
  return expanded;
}

namespace {

// Makes each missing level of a name on a mapped drive; the code of the
// first that fails.
ResultCode MakeLevels(FileSystem& files, std::string_view name) {
  // Starts after "X:" and any separators. "C:\A\B" is tried as "C:\A" and then "C:\A\B"; a bare
  // "C:\" has no level, and nothing is made.
  std::size_t at = name.find_first_not_of("\\/", 2);
  while (at != std::string_view::npos && at < name.size()) {
    // Without a further separator the search gives npos, the largest value, so the minimum is the
    // end of the name.
    const std::size_t end = std::min(name.find_first_of("\\/", at), name.size());
    const std::string_view level = name.substr(0, end);
    if (!files.Exists(level)) {
      if (const ResultCode code = files.MakeDirectory(level); code != ResultCode::kOk) return code;
    }
    at = name.find_first_not_of("\\/", end);
  }
  return ResultCode::kOk;
}

}  // namespace

// For a host directory the result points into `own`, for a drive into `drives`; whichever it is
// must live as long as the pointer is used.
FileSystem* TargetDirectory(const std::string& directory, Drives& drives,
                            std::optional<FileSystem>& own) {
  switch (PlaceOf(directory)) {
    case Place::kUnmappedDrive: Complain(directory, UnmappedDrive(directory)); return nullptr;
    case Place::kMappedDrive: {
      std::string why;
      FileSystem* files = drives.Get(why);
      if (!files) {
        Complain(directory, why);
        return nullptr;
      }
      const std::optional<std::string> name = Utf8ToCp437(directory);
      ResultCode code = name ? MakeLevels(*files, *name) : ResultCode::kInvalidName;
      if (code != ResultCode::kOk) {
        Complain(directory, "cannot create (RC = " + std::to_string(Number(code)) + ")");
        return nullptr;
      }
      // Drives count from 1 for A, so "c:\DIR" selects 3. The selection is made in the layer that
      // Drives shares, so it stays in force for the command's other uses of that layer.
      code = files->SelectDisk(static_cast<unsigned>((directory[0] & ~0x20) - 'A' + 1));
      if (code == ResultCode::kOk) code = files->ChangeDirectory(*name);
      if (code != ResultCode::kOk) {
        Complain(directory, "no such directory");
        return nullptr;
      }
      return files;
    }
    case Place::kHost: break;
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    Complain(directory, "cannot create: " + error.message());
    return nullptr;
  }
  // realpath needs the directory to exist, so it comes after the creation. It allocates the
  // result, which is copied and freed at once.
  char* resolved = realpath(directory.c_str(), nullptr);
  if (!resolved) {
    Complain(directory, SystemReason());
    return nullptr;
  }
  const std::string root(resolved);
  std::free(resolved);
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Complain(directory, "not a directory");
    return nullptr;
  }
  own.emplace(DriveMap(), root);
  return &*own;
}

// A failure is reported here and the constructor then simply returns, so a caller must ask IsOpen
// before it writes.
PendingArchive::PendingArchive(const std::string& archive, Drives& drives) : archive_(archive) {
  switch (PlaceOf(archive)) {
    case Place::kUnmappedDrive: Complain(archive, UnmappedDrive(archive)); return;
    case Place::kMappedDrive: {
      // This and files_ are set before Report is called, because Report reads both to word its
      // message.
      onDrive_ = true;
      std::string why;
      FileSystem* files = drives.Get(why);
      if (!files) {
        Complain(archive, why);
        return;
      }
      const std::optional<std::string> name = Utf8ToCp437(archive);
      files_ = files;
      Report(name ? files->Replace(*name, file_) : ResultCode::kInvalidName);
      return;
    }
    case Place::kHost: break;
  }
  // A name given on the command line, relative to the working directory.
  files_ = &own_.emplace(DriveMap(), ".");
  Report(files_->Replace(HostName{archive_}, file_));
}

bool PendingArchive::Write(std::span<const std::uint8_t> bytes) {
  return Report(file_.Write(bytes));
}

bool PendingArchive::Commit() { return Report(file_.Commit(Durability::kSynced)); }

// Both Write and Commit end here, so a caller that goes on after a false gets one complaint for
// each failing call. The layer is asked what stands in the way only for a host name.
bool PendingArchive::Report(ResultCode code) {
  if (code == ResultCode::kOk) return true;
  const std::string what =
      onDrive_ || !files_ ? std::string() : files_->ReplaceRefusal(HostName{archive_});
  Complain(archive_, "cannot write (RC = " + std::to_string(Number(code)) + ")" +
                         (what.empty() ? "" : ": it is " + what + ", not a file"));
  return false;
}

// The operand is taken as a host path without asking PlaceOf, so a name on a drive has to be dealt
// with before. A file really called "-" can be given as "./-".
int OpenArchiveOperand(const std::string& operand, std::string& why) {
  if (operand == "-") return STDIN_FILENO;
  const int fd = open(operand.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) why = SystemReason();
  return fd;
}

bool ParseJobs(std::string_view subcommand, const std::string& value, unsigned& jobs) {
  unsigned count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // More threads than this only cost memory: blocks are at most 65001 bytes.
  constexpr unsigned kMostJobs = 256;
  // The whole value must be a number: "4x" stops at the x, while "" and "-1" do not parse as
  // unsigned. `jobs` is left as it was when the value is refused.
  if (error != std::errc() || end != value.data() + value.size() || count > kMostJobs) {
    UsageError(subcommand,
               "-j takes a number of threads from 0 (one per core) to 256, not '" + value + "'");
    return false;
  }
  jobs = count;
  return true;
}

std::size_t HostSource::Read(std::span<std::uint8_t> buffer) {
  std::size_t count = 0;
  // The bytes read before an error are still returned, so a short count alone does not tell the
  // end from a failure; Failed does, and it stays set.
  if (ReadAll(fd_, buffer, count) != ResultCode::kOk) failed_ = true;
  return count;
}

HostFile::HostFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) Complain(path, SystemReason());
}

HostFile::~HostFile() {
  // Copying is deleted, so no second object closes the same descriptor.
  if (fd_ >= 0) close(fd_);
}

std::string Shown(std::string_view memberName) { return Cp437ToUtf8(memberName); }

std::string AttributeLetters(std::uint8_t bits) {
  // Each bit has a fixed place, so columns line up: read-only and archive together give "R--A".
  // Other bits are ignored.
  std::string letters = "----";
  if (bits & attribute::kReadOnly) letters[0] = 'R';
  if (bits & attribute::kHidden) letters[1] = 'H';
  if (bits & attribute::kSystem) letters[2] = 'S';
  if (bits & attribute::kArchive) letters[3] = 'A';
  return letters;
}

Selection::Selection(const std::vector<std::string>& patterns) : given_(patterns) {
  for (const std::string& pattern : patterns) {
    // A pattern with a character no member name can hold matches nothing.
    const std::optional<std::string> converted = Utf8ToCp437(pattern);
    // The empty entry only holds the place, so that the four vectors share one index; usable_
    // keeps it from being matched.
    wanted_.push_back(converted ? UpperCased(*converted) : std::string());
    usable_.push_back(converted.has_value());
  }
  matched_.assign(patterns.size(), false);
}

bool Selection::Takes(std::string_view name) {
  if (given_.empty()) return true;
  const std::string upper = UpperCased(name);
  bool taken = false;
  // The loop does not stop at the first match. With "*.TXT" and "A*", the member A.TXT must mark
  // both, or "A*" would later be reported as unmatched.
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (usable_[i] && WildcardMatch(wanted_[i], upper)) {
      matched_[i] = true;
      taken = true;
    }
  }
  return taken;
}

// Meaningful once Takes has seen every member. Patterns are named as the user typed them, and one
// that could not be converted is among them, since nothing ever marks it.
bool Selection::ReportUnmatched(const std::string& archives) const {
  bool any = false;
  for (std::size_t i = 0; i < given_.size(); ++i) {
    if (matched_[i]) continue;
    Complain(archives, "no member matches '" + given_[i] + "'");
    any = true;
  }
  return any;
}

// The sound count is shown even when it is 0, the others only when they are not: 2 sound and 1 not
// an archive give "3 archives: 2 sound, 1 not an archive".
std::string ArchiveCounts::Summary() const {
  std::string text = Plural(sound + damaged + notArchives + unreadable, "archive", "archives") +
                     ": " + std::to_string(sound) + " sound";
  if (damaged != 0) text += ", " + std::to_string(damaged) + " damaged";
  if (notArchives != 0) text += ", " + Plural(notArchives, "not an archive", "not archives");
  if (unreadable != 0) text += ", " + std::to_string(unreadable) + " unreadable";
  return text;
}

std::string Plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string PadRight(std::string_view text, std::size_t width) {
  // Columns are characters: count the bytes that start one.
  const auto columns = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "Ä.TXT" is 6 bytes but
    // 5 columns, so a width of 8 adds 3 blanks. Text wider than `width` is not cut.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
  std::string padded(text);
  if (columns < width) padded.append(width - columns, ' ');
  return padded;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = position;
    const std::optional<char32_t> code = DecodeUtf8(text, position);
    if (!code) {
      out += "\\ufffd";
      // Steps past the byte that did not decode, so that the loop moves on and the text after it
      // is kept.
      ++position;
    } else if (*code == '"' || *code == '\\') {
      out += '\\';
      out += static_cast<char>(*code);
    } else if (*code < 0x20 || (*code >= 0x7F && *code < 0xA0)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*code));
      out += escaped;
    } else {
      // The bytes are copied as they stood between the two positions, so nothing has to be encoded
      // again.
      out.append(text.substr(start, position - start));
    }
  }
  return out + "\"";
}

namespace {

double Now() {
  timespec now{};
  // The monotonic clock does not jump when the system time is set, which would upset the rate and
  // the intervals.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Units are decimal: 1500000 gives "1.5 MB". Below a million the figure is in whole kB, so 400
// bytes show as "0 kB".
std::string Amount(double bytes) {
  char text[32];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else if (bytes >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
  }
  return text;
}

}  // namespace

ProgressMeter::ProgressMeter(std::uint64_t total, bool enabled)
    : total_(total), enabled_(enabled && isatty(STDERR_FILENO)), start_(Now()) {}

void ProgressMeter::Update(std::uint64_t done) {
  if (!enabled_) return;
  const double now = Now();
  // Nothing is drawn in the first second, and then at most about ten times a second. This also
  // keeps the divisor of the rate at 1 or more.
  if (now - start_ < 1.0 || now - lastDrawn_ < 0.1) return;
  lastDrawn_ = now;
  const double rate = static_cast<double>(done) / (now - start_);
  std::string line = Amount(static_cast<double>(done));
  // A total of 0 means it is not known, and the line then shows just the amount done.
  if (total_ != 0) line += " of " + Amount(static_cast<double>(total_));
  line += ", " + Amount(rate) + "/s";
  // Pending standard output is sent first, so that on a shared terminal it does not land in the
  // middle of the meter's line.
  std::cout.flush();
  // The carriage return goes back to the start of the line, and the escape sequence erases what a
  // longer earlier text left behind.
  std::cerr << "\r" << line << "\033[K" << std::flush;
  shown_ = true;
}

void ProgressMeter::Clear() {
  // Does nothing unless a line is showing, so it can be called repeatedly, and the destructor
  // writes no escape sequences when the meter never drew.
  if (!shown_) return;
  std::cerr << "\r\033[K" << std::flush;
  shown_ = false;
}

}  // namespace qinstall::qar
