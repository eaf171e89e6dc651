// The system services beyond the file layer: the global information segment
// (the boot drive), the command processor, and memory that may be refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace qinstall {

// The system's global information segment. Of its fields the installer reads
// one: the boot drive number, a 16-bit word at byte offset 0x24 (A = 1).
class GlobalInfoSegment {
 public:
  static constexpr std::size_t kBootDriveOffset = 0x24;

  // The segment as DosGetInfoSeg gives it: the boot drive comes from
  // QINSTALL_BOOT_DRIVE (a letter), C when unset.
  static GlobalInfoSegment FromEnvironment();
  // A segment whose boot drive is `letter`.
  static GlobalInfoSegment WithBootDrive(char letter);

  std::uint16_t BootDriveNumber() const;
  // The boot drive letter: the low byte of the number plus 64.
  char BootDriveLetter() const;

 private:
  std::array<std::uint8_t, 0x30> bytes_{};
};

// Runs a command line through the command processor and waits for it.
//
// When COMSPEC is unset, empty or names CMD.EXE, a built-in processor runs
// the line: it knows ATTRIB with +R -R +H -H +S -S +A -A (any letter case)
// and one path, and the redirection >NUL; any other command fails. When
// COMSPEC names a host program, that program runs with "/C" and the words of
// the line as its arguments, without a shell. Returns the exit code.
int RunCommand(FileSystem& files, std::string_view commandLine);
// The same, with COMSPEC given (for tests).
int RunCommand(FileSystem& files, std::string_view commandLine, std::string_view comspec);

// Memory that the system may refuse: fills `buffer` with `size` zero bytes,
// or returns false, the program's allocator's "FarAllocate: Out Of Memory".
bool Allocate(std::vector<std::uint8_t>& buffer, std::size_t size);
inline constexpr std::string_view kOutOfMemoryMessage = "FarAllocate: Out Of Memory";

// Marks the calling thread as batch work for the host's scheduler: it gets
// its share of the cores, but its waking does not take a core at once from
// the thread running there. For helpers whose work is queued well before
// it is needed: on two cores, the helpers woken for every batch kept
// preempting the thread that names the files. Nothing where the host has no
// such class, or refuses it.
void RunAsBatchWork();

// The cores this process may run on: those of its affinity mask where the
// host has one (taskset, a container's cpuset), else every core online. At
// least 1.
unsigned UsableCores();

// Runs a program's whole body. Memory refused anywhere in it (a thread
// refused its stack too) gives no value, once the noted temporary files are
// gone; the files being written were dropped on the way out. The caller says
// kOutOfMemoryMessage in its own way.
std::optional<int> RunUnlessMemoryRefused(const std::function<int()>& body);

}  // namespace qinstall
