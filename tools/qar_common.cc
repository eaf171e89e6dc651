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
#include <iostream>

#include "base/cp437.h"
#include "files/host_io.h"

namespace qinstall::qar {

void PrintLine(std::ostream& stream, std::string_view text) { stream << ShownText(text) << '\n'; }

void Complain(std::string_view text) { PrintLine(std::cerr, "qar: " + std::string(text)); }

void Complain(std::string_view file, std::string_view reason) {
  PrintLine(std::cerr, "qar: " + std::string(file) + ": " + std::string(reason));
}

std::string SystemReason() { return std::strerror(errno); }

std::string_view MainHelp() {
  return "Usage: qar COMMAND [OPTION]... ARGUMENT...\n"
         "       qar pack [OPTION]... ARCHIVE FILE[=NAME]...\n"
         "       qar list [OPTION]... ARCHIVE...\n"
         "       qar test [OPTION]... ARCHIVE...\n"
         "       qar extract [OPTION]... ARCHIVE [MEMBER]...\n"
         "       qar help COMMAND\n"
         "       qar --version\n"
         "\n"
         "Packs, lists, tests and extracts qinstall package archives (.QAR).\n"
         "'qar help COMMAND' or 'qar COMMAND --help' tells more about each command.\n"
         "\n"
         "Exit status: 0 success; 1 failure (a file that cannot be read or written,\n"
         "a bad name, a damaged archive); 2 bad usage.\n";
}

std::optional<std::string_view> HelpOf(std::string_view subcommand) {
  if (subcommand == "pack") return PackHelp();
  if (subcommand == "list") return ListHelp();
  if (subcommand == "test") return TestHelp();
  if (subcommand == "extract") return ExtractHelp();
  return std::nullopt;
}

Command CommandNamed(std::string_view subcommand) {
  if (subcommand == "pack") return Pack;
  if (subcommand == "list") return List;
  if (subcommand == "test") return Test;
  if (subcommand == "extract") return Extract;
  return nullptr;
}

int UsageError(std::string_view subcommand, std::string_view text) {
  Complain(text);
  const std::string_view help = HelpOf(subcommand).value_or(MainHelp());
  std::cerr << help.substr(0, help.find('\n') + 1);
  std::cerr << "Try 'qar " << subcommand << (subcommand.empty() ? "" : " ") << "--help'.\n";
  return kUsage;
}

std::optional<int> ParseSubcommandLine(const CommandSpec& spec, Arguments arguments,
                                       SubcommandLine& line) {
  // getopt_long wants a mutable argv; it permutes it.
  std::vector<std::string> words{"qar " + std::string(spec.name)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<option> longOptions(spec.longOptions.begin(), spec.longOptions.end());
  longOptions.push_back({"help", no_argument, nullptr, 'h'});
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // '-': operands come back in order as code 1, whatever POSIXLY_CORRECT
  // says; ':': a missing value is told apart from an unknown option.
  const std::string shortOptions = std::string("-:h") + spec.shortOptions;

  const int argc = static_cast<int>(words.size());
  optind = 0;  // a fresh scan: the fuzzers parse many command lines in one process
  opterr = 0;
  for (;;) {
    const int previous = optind;
    const int code =
        getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    // The word being read: optind moves on only when a word is done.
    const std::string_view word = argv[static_cast<std::size_t>(std::max(previous, 1))];
    const bool letter = !word.starts_with("--");
    const std::string named = letter ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(word.substr(0, word.find('=')));
    if (code == 1) {
      line.operands.emplace_back(optarg);
    } else if (code == 'h') {
      std::cout << spec.help;
      return kSuccess;
    } else if (code == '?') {
      if (!letter && optopt != 0) {
        return UsageError(spec.name, "option '" + named + "' takes no value");
      }
      return UsageError(spec.name, "unknown option '" + named + "'");
    } else if (code == ':') {
      return UsageError(spec.name, "option '" + named + "' needs a value");
    } else {
      line.options.push_back({code, optarg ? optarg : ""});
    }
  }
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
  return std::nullopt;
}

bool NamesMappedDrive(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = static_cast<char>(name[0] & ~0x20);
  if (letter < 'A' || letter > 'Z') return false;
  const char* root = std::getenv((std::string("QINSTALL_DRIVE_") + letter).c_str());
  return root && *root;
}

std::optional<FileSystem> TargetDirectory(const std::string& directory) {
  if (NamesMappedDrive(directory)) {
    FileSystem files = FileSystem::FromEnvironment();
    if (!files.Refusal().empty()) {
      Complain(directory, files.Refusal());
      return std::nullopt;
    }
    for (const std::string& notice : files.Notices()) Complain(notice);
    const std::optional<std::string> name = Utf8ToCp437(directory);
    if (!name ||
        files.SelectDisk(static_cast<unsigned>((directory[0] & ~0x20) - 'A' + 1)) !=
            ResultCode::kOk ||
        files.ChangeDirectory(*name) != ResultCode::kOk) {
      Complain(directory, "no such directory");
      return std::nullopt;
    }
    return files;
  }
  char* resolved = realpath(directory.c_str(), nullptr);
  if (!resolved) {
    Complain(directory, SystemReason());
    return std::nullopt;
  }
  const std::string root(resolved);
  std::free(resolved);
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Complain(directory, "not a directory");
    return std::nullopt;
  }
  return FileSystem(DriveMap(), root);
}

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
  if (ReadAll(fd_, buffer, count) != ResultCode::kOk) failed_ = true;
  return count;
}

HostFile::HostFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) Complain(path, SystemReason());
}

HostFile::~HostFile() {
  if (fd_ >= 0) close(fd_);
}

std::string Shown(std::string_view memberName) { return Cp437ToUtf8(memberName); }

std::string PadRight(std::string_view text, std::size_t width) {
  // Columns are characters: count the bytes that start one.
  const auto columns = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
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
      ++position;
    } else if (*code == '"' || *code == '\\') {
      out += '\\';
      out += static_cast<char>(*code);
    } else if (*code < 0x20 || (*code >= 0x7F && *code < 0xA0)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*code));
      out += escaped;
    } else {
      out.append(text.substr(start, position - start));
    }
  }
  return out + "\"";
}

namespace {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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
  if (now - start_ < 1.0 || now - lastDrawn_ < 0.1) return;
  lastDrawn_ = now;
  const double rate = static_cast<double>(done) / (now - start_);
  std::string line = Amount(static_cast<double>(done));
  if (total_ != 0) line += " of " + Amount(static_cast<double>(total_));
  line += ", " + Amount(rate) + "/s";
  std::cout.flush();
  std::cerr << "\r" << line << "\033[K" << std::flush;
  shown_ = true;
}

void ProgressMeter::Clear() {
  if (!shown_) return;
  std::cerr << "\r\033[K" << std::flush;
  shown_ = false;
}

}  // namespace qinstall::qar
