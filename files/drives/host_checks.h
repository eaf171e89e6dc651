// What a host drive looks at before it changes an entry: whether another
// process has the file in use, and whether what stands at a name may be
// replaced by a new file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/result_code.h"

namespace qinstall::drives {

// In use (32): another open file description holds an exclusive flock. A
// shared lock taken and released at once tells without blocking anyone.
ResultCode CheckNotInUse(int fd);
// The same for the regular file at `path`, when it can be opened to look.
ResultCode CheckNotInUse(const std::string& path);

// What stands at `path` (`info` its lstat) that a new file may not replace,
// in a few words ("a character device", "a symbolic link to nothing");
// empty for a regular file or a symbolic link to one. A device, a FIFO or a
// socket would be swapped for a plain file under the same name (as root,
// /dev/null itself), and a link to anything but a file is no file of ours.
std::string NotReplaceable(const std::string& path, const struct stat& info);

// Whether an existing entry may be replaced now: a regular file or a link to
// one, not read-only, not a running program, not under another's lock.
// Nothing of it changes here.
ResultCode CheckReplaceable(const std::string& path, const struct stat& info);

// Pushes a directory's entries to the disk.
void SyncDirectory(const std::string& directory);

}  // namespace qinstall::drives
