#include "tools/qar_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>

#include "platform/cp437.h"

namespace qinstall::qar {

void Complain(std::string_view text) { std::cerr << "qar: " << text << '\n'; }

void Complain(std::string_view file, std::string_view reason) {
  std::cerr << "qar: " << file << ": " << reason << '\n';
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

std::optional<int> ParseCommandLine(const CommandSpec& spec, Arguments arguments,
                                    CommandLine& line) {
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
    const int code = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(),
                                 nullptr);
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

std::size_t HostSource::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t count = read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    failed_ = true;
    return 0;
  }
}

HostFile::HostFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) Complain(path, SystemReason());
}

HostFile::~HostFile() {
  if (fd_ >= 0) close(fd_);
}

std::string Shown(std::string_view memberName) { return Cp437ToUtf8(memberName); }

std::string FormatStamp(std::uint16_t date, std::uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 0x0Fu, date & 0x1Fu, time >> 11, (time >> 5) & 0x3Fu,
                (time & 0x1Fu) * 2);
  return text;
}

std::string DescribeDamage(const Damage& damage) {
  std::string text;
  const auto add = [&text](std::string_view what) {
    if (!text.empty()) text += "; ";
    text += what;
  };
  if (damage.badBlock) add("a compressed block does not decode");
  if (damage.cutBlock) add("the archive ends inside a block");
  if (damage.overlongBlock) add("a block is longer than 65001 bytes; reading stopped there");
  if (damage.unreadable) add("a read of the archive failed; reading stopped there");
  return text;
}

}  // namespace qinstall::qar
