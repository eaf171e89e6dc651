// qar: packs, lists, tests and extracts the installer's package archives.
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/qar_common.h"

namespace {

constexpr std::string_view kUsageText =
    "Usage: qar pack [--auto|--binary|--ascii] [--dict 1024|2048|4096] [--store|--best]\n"
    "                ARCHIVE FILE...\n"
    "       qar list ARCHIVE\n"
    "       qar test ARCHIVE\n"
    "       qar extract ARCHIVE [-C DIR] [--overwrite]\n"
    "\n"
    "Packs, lists, tests and extracts qinstall package archives (.QAR).\n"
    "'qar COMMAND --help' tells more about each command.\n"
    "\n"
    "Exit status: 0 success; 1 failure (a file that cannot be read or written,\n"
    "a bad name, a damaged archive); 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace qinstall::qar;
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::cerr << kUsageText;
    return kUsage;
  }
  const std::string_view command = words[0];
  const Arguments rest = Arguments(words).subspan(1);
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsageText;
    return kSuccess;
  }
  if (command == "pack") return Pack(rest);
  if (command == "list") return List(rest);
  if (command == "test") return Test(rest);
  if (command == "extract") return Extract(rest);
  return UsageError("", "unknown command '" + std::string(command) + "'");
}
