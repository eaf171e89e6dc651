// The command processor (CMD.EXE): runs a command line and waits for it.
#pragma once

#include <string_view>

#include "files/file_system.h"

namespace qinstall {

// When COMSPEC is unset, empty or names CMD.EXE, a built-in processor runs
// the line: it knows ATTRIB with +R -R +H -H +S -S +A -A (any letter case)
// and one path, and the redirection >NUL; any other command fails. When
// COMSPEC names a host program, that program runs with "/C" and the words of
// the line as its arguments, without a shell. Returns the exit code.
int RunCommand(FileSystem& files, std::string_view commandLine);
// The same, with COMSPEC given (for tests).
int RunCommand(FileSystem& files, std::string_view commandLine, std::string_view comspec);

}  // namespace qinstall
