// Fuzzes `qar list` and `qar test` on any bytes as an archive, `test` also
// with --salvage, `list` also with --json. Besides memory safety it checks
// that each finishes with success or damage (never a usage error), that an
// archive `test` calls sound is listed without complaint, that salvage
// finds it sound too, and that the digests of --json change no verdict.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/qar_common.h"

namespace {

using qinstall::fuzz::Check;

// Runs a subcommand on the archive with its output swallowed.
int Run(int (*command)(qinstall::qar::Arguments), const std::string& path,
        std::string_view option = {}) {
  std::ostringstream out, err;
  std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  // One thread: the fuzzer looks for faults of reading, not of the pool.
  const std::string_view words[] = {"-j1", path, option};
  const int status = command(qinstall::qar::Arguments(words).first(option.empty() ? 2 : 3));
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qinstall::fuzz::ScratchDirectory directory("qar-list");
  static const std::string path = directory.Path() + "/FUZZ.QAR";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const int listed = Run(qinstall::qar::List, path);
  // The digests read the archive again, to its end: the verdict stays.
  Check(Run(qinstall::qar::List, path, "--json") == listed);
  const int tested = Run(qinstall::qar::Test, path);
  const int salvaged = Run(qinstall::qar::Test, path, "--salvage");
  Check(listed == qinstall::qar::kSuccess || listed == qinstall::qar::kDamaged);
  Check(tested == qinstall::qar::kSuccess || tested == qinstall::qar::kDamaged);
  Check(salvaged == qinstall::qar::kSuccess || salvaged == qinstall::qar::kDamaged);
  if (tested == qinstall::qar::kSuccess) Check(listed == qinstall::qar::kSuccess);
  if (tested == qinstall::qar::kSuccess) Check(salvaged == qinstall::qar::kSuccess);
  return 0;
}
