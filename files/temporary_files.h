// Named temporary files that an ending signal must not leave behind, and
// that a kill leaves only until the next replace in their directory.
//
// A new file normally has no name until it is complete, but naming it over an
// existing file takes two steps (a temporary name, then a rename), and hosts
// without unnamed files need a temporary name throughout. Those names are
// noted here so that a signal handler can remove them. This is process-wide
// state by necessity: a signal handler reaches nothing else. SIGKILL and a
// power cut reach no handler: the names they leave carry the process's
// number, and a later replace in the directory removes those whose process
// is gone.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "files/host_io.h"

namespace qinstall {

// A temporary name (".qi-PID-N.tmp") that no other run of any program here
// picks; N counts this process's names.
std::string TemporaryName();
// The process number in a temporary name of that form; 0 for any other name.
pid_t TemporaryOwner(std::string_view name);

// While a file has a temporary name, its maker holds a shared flock on it,
// so that another process never takes it for a dead process's file (a
// number in another PID namespace, or one used again).
void HoldAsTemporary(int fd);
void ReleaseAsTemporary(int fd);

// Removes the temporary names in `directory` that a killed process left:
// regular files of this user whose process no longer exists and that no
// process holds. Never a living process's, another user's, or anything that
// is not a file. Failures are ignored: the names only take room.
void RemoveStaleTemporaries(const std::string& directory);

// Notes the host path of a temporary file; the token to forget it by, or -1
// when every slot is taken (the file is then removed only by its owner).
int NoteTemporary(const char* hostPath);
void ForgetTemporary(int token);

// Makes something under a temporary name in the host directory
// `directory`: `make(path)` tries one name and says whether it made it
// there (errno telling why not); a name that another file has is followed by
// a fresh one, up to 100. The path, noted (its token in `token`); empty when
// nothing was made, with errno from the last try (EEXIST when every name
// was taken).
template <typename Make>
std::string MakeUnderTemporaryName(const std::string& directory, int& token, Make make) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinHost(directory, TemporaryName());
    token = NoteTemporary(path.c_str());
    if (make(path)) return path;
    const int error = errno;
    ForgetTemporary(std::exchange(token, -1));
    errno = error;
    if (error != EEXIST) break;
  }
  return {};
}

// Removes every noted temporary file; safe inside a signal handler. It is
// the ending cleanup (base/process.h) from the first name noted on.
void RemoveTemporaries();

}  // namespace qinstall
