#include "system/command_processor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/cp437.h"
#include "base/fixed_string.h"

extern char** environ;

namespace qinstall {

namespace {

constexpr int kFailed = 1;
constexpr int kCannotRun = 127;  // as shells report a program they could not start

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  for (std::size_t n = 0;; ++n) {
    const std::string_view word = ListItem(line, n);
    if (word.empty()) return words;
    words.emplace_back(word);
  }
}

// COMSPEC unset or empty, or naming CMD.EXE (with or without a path), asks
// for the built-in processor.
bool WantsBuiltIn(std::string_view comspec) {
  const std::size_t slash = comspec.find_last_of("\\/:");
  const std::string_view program =
      slash == std::string_view::npos ? comspec : comspec.substr(slash + 1);
  return comspec.empty() || UpperCased(program) == "CMD.EXE";
}

// ATTRIB with +R -R +H -H +S -S +A -A and one path; ">NUL" only says that
// the (never shown) output is discarded. Any other line fails.
int RunBuiltIn(FileSystem& files, std::string_view line) {
  std::vector<std::string> words = Words(line);
  if (words.empty() || UpperCased(words[0]) != "ATTRIB") return kFailed;
  std::uint8_t set = 0, clear = 0;
  std::string path;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = UpperCased(words[i]);
    if (word == ">NUL") continue;
    if (word == ">" && i + 1 < words.size() && UpperCased(words[i + 1]) == "NUL") {
      ++i;
      continue;
    }
    if (word.size() == 2 && (word[0] == '+' || word[0] == '-')) {
      const std::string_view letters = "RHSA";
      static constexpr std::uint8_t kBits[] = {attribute::kReadOnly, attribute::kHidden,
                                               attribute::kSystem, attribute::kArchive};
      const std::size_t which = letters.find(word[1]);
      if (which == std::string_view::npos) return kFailed;
      (word[0] == '+' ? set : clear) |= kBits[which];
      continue;
    }
    if (!path.empty()) return kFailed;
    path = words[i];
  }
  if (path.empty()) return kFailed;
  std::uint8_t bits = 0;
  if (files.QueryAttribute(path, bits) != ResultCode::kOk) return kFailed;
  bits = static_cast<std::uint8_t>((bits & ~clear) | set);
  return files.SetAttribute(path, bits) == ResultCode::kOk ? 0 : kFailed;
}

// The program runs with standard input and output on /dev/null: they carry
// the keys and the screen, which a child must neither eat nor scribble on.
// The line is code page 437 text; the host takes its words in UTF-8.
int RunHostProgram(const std::string& program, std::string_view line) {
  std::vector<std::string> arguments = {program, "/C"};
  for (const std::string& word : Words(line)) arguments.push_back(Cp437ToUtf8(word));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return kCannotRun;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Signals this program ignores (SIGXFSZ, SIGPIPE) are the child's to decide.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return kCannotRun;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const bool searched = program.find('/') == std::string::npos;
  const int spawned =
      searched ? posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ)
               : posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return kCannotRun;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kCannotRun;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailed;
}

}  // namespace

int RunCommand(FileSystem& files, std::string_view commandLine) {
  const char* comspec = std::getenv("COMSPEC");
  return RunCommand(files, commandLine, comspec ? comspec : "");
}

int RunCommand(FileSystem& files, std::string_view commandLine, std::string_view comspec) {
  if (WantsBuiltIn(comspec)) return RunBuiltIn(files, commandLine);
  return RunHostProgram(std::string(comspec), commandLine);
}

}  // namespace qinstall
