// The sandbox of the hardening tests: drives A (the distribution) and C (the
// boot drive, CONFIG.SYS in its root) in one temporary directory that other
// users may enter, with helpers to run the real programs in it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace qinstall::test {

inline constexpr char kEsc = 27;
inline constexpr std::string_view kConfigSys =
    "LIBPATH=.;C:\\OS2\\DLL;C:\\\r\nSET PATH=C:\\OS2;C:\\OS2\\SYSTEM;\r\nAUTOFAIL=NO\r\n";

class Sandbox {
 public:
  Sandbox() {
    // Open to another user whatever the umask, so that it can reach the drives.
    chmod(dir_.Path().c_str(), 0755);
    for (const char* directory : {"A", "C", "outside"}) {
      MakeHostDirectory(dir_ / directory);
      chmod((dir_ / directory).c_str(), 0755);
    }
    WriteHostFile(Host("C/CONFIG.SYS"), kConfigSys);
    WriteHostFile(Host("outside/victim"), "a file outside every drive\n");
  }

  // The host path of `relative` ('/'-separated) below the sandbox.
  std::string Host(std::string_view relative = "") const {
    return relative.empty() ? dir_.Path() : dir_ / relative;
  }
  std::string Profile() const { return Host("PROGRAMS.INI"); }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    return {{"QINSTALL_DRIVE_A", Host("A")},
            {"QINSTALL_DRIVE_C", Host("C")},
            {"QINSTALL_BOOT_DRIVE", "C"},
            {"QINSTALL_PROFILE", Profile()}};
  }

  // Makes qinstall runnable by `user` from inside the sandbox; false, with
  // `why` set, when that user cannot reach the sandbox.
  bool ShareWith(uid_t user, std::string& why) {
    sharedQinstall_ = ProgramForUser("qinstall", Host("bin"), user, why);
    return !sharedQinstall_.empty();
  }

  // Runs qinstall with `arguments` in the host directory `directory`; as
  // another user, the copy that ShareWith made.
  ChildEnd Qinstall(std::vector<std::string> arguments, std::string input,
                    const std::string& directory, std::optional<std::size_t> fileSizeLimit = {},
                    std::optional<uid_t> user = {},
                    std::vector<std::pair<std::string, std::string>> more = {},
                    unsigned cores = 0) const {
    ChildRun run;
    run.cores = cores;
    run.arguments = {user ? sharedQinstall_ : BuiltProgram("qinstall")};
    for (std::string& word : arguments) run.arguments.push_back(std::move(word));
    run.directory = directory;
    run.environment = Environment();
    for (auto& setting : more) run.environment.push_back(std::move(setting));
    run.input = std::move(input);
    run.fileSizeLimit = fileSizeLimit;
    run.user = user;
    return RunChild(run);
  }

 private:
  TempDir dir_;
  std::string sharedQinstall_;
};

}  // namespace qinstall::test
