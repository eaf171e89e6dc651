// qar: packs, lists, tests, extracts and edits the installer's package archives.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/memory.h"
#include "base/process.h"
#include "tools/qar_common.h"

namespace {

int Run(int argc, char** argv) {
  using namespace qinstall::qar;
  // The views point into argv, which outlives the run, so no text is copied.
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::cerr << MainHelp();
    return kUsage;
  }
  const std::string_view first = words[0];
  // A span over words, so words has to stay alive and unchanged until the command returns.
  const Arguments rest = Arguments(words).subspan(1);
  if (first == "--version") {
    std::cout << "qar " QI_VERSION "\n";
    return kSuccess;
  }
  if (first == "--help" || first == "-h" || (first == "help" && rest.empty())) {
    std::cout << MainHelp();
    return kSuccess;
  }
  if (first == "help") {
    // rest[0] exists here, since a bare help was answered above. Extra words are refused even
    // after a known command, as in 'help pack list'.
    const std::optional<std::string_view> help = HelpOf(rest[0]);
    if (!help || rest.size() > 1) {
      return UsageError("", rest.size() > 1 ? "help takes one command"
                                            : "unknown command '" + std::string(rest[0]) + "'");
    }
    std::cout << *help;
    return kSuccess;
  }
  // A lone '-' is let through and ends up as an unknown command, not an unknown option.
  if (first.starts_with("-") && first != "-") {
    return UsageError("", "unknown option '" + std::string(first) + "'");
  }
  if (const Command command = CommandNamed(first)) return command(rest);
  return UsageError("", "unknown command '" + std::string(first) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  qinstall::OpenClosedStandardDescriptors();
  qinstall::CleanUpOnEndingSignals();
  // A file size limit fails a write with RC = 112, as in qinstall, instead
  // of killing us without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory refused anywhere: a worker's refusal comes here through its pool.
  if (const auto status = qinstall::RunUnlessMemoryRefused([&] { return Run(argc, argv); })) {
    return *status;
  }
  std::cerr << "qar: " << qinstall::kOutOfMemoryMessage << '\n';
  // As qinstall ends on refused memory.
  return qinstall::qar::kDamaged;
}
