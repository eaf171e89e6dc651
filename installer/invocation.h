// How qinstall was invoked: its command line's two modes, the named answers
// of an unattended install, and the options around them, parsed with
// getopt_long.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qinstall {

// Answers given before their questions are asked, as the person would type
// them (host text, UTF-8). Unset: the question is asked.
struct NamedAnswers {
  std::optional<std::string> source;        // --source PATH
  std::optional<std::string> target;        // --target PATH
  std::optional<std::string> createTarget;  // --create-target yes|no
  std::optional<std::string> velonix;       // --velonix yes|no
  std::optional<std::string> configSys;     // --config-sys in-place|copy

  bool Any() const { return source || target || createTarget || velonix || configSys; }
  // Fills each answer that is unset here from `other`.
  void FillFrom(const NamedAnswers& other);
};

struct Invocation {
  enum class Mode { kInstall, kExtract, kHelp, kVersion };
  Mode mode = Mode::kInstall;
  std::string archive;  // the extract-only mode's archive
  NamedAnswers answers;
  std::optional<std::string> answersFile;  // --answers FILE
  std::optional<std::string> recordFile;   // --record FILE
  bool dryRun = false;

  // Whether the run is unattended: named answers, or a file of them.
  bool Named() const { return answers.Any() || answersFile.has_value(); }
};

// The parsed command line, or why it was refused (the usage error, status 64).
struct ParsedInvocation {
  Invocation line;
  std::string error;  // empty when the command line is good
};

// Parses the parameters (without the program name). Options may come as
// "--opt value" or "--opt=value", "-E NAME" or "-ENAME", and "--" ends them.
// "-E" (or "-e") and an archive name, with no other word, is the extract-only
// mode; any other bare words start the installer run, which ignores them.
ParsedInvocation ParseInvocation(const std::vector<std::string>& parameters);

// The usage text for --help, and the one line that follows a refusal.
extern const char* const kUsage;
extern const char* const kUsageLine;

}  // namespace qinstall
