// Memory refused at any point — a helper thread's stack, a pool set up, a
// worker's buffer — ends a program the same way: "FarAllocate: Out Of
// Memory", status 1, no temporary file left, the archive kept. A helper
// thread that cannot start is simply not there. Each program runs under an
// address-space limit from too small to start to enough, with one thread
// and with two; every run must end, within the runs' deadline, in success
// or in that message: never a hang, never an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hardening/sandbox.h"
#include "tests/support/fault_injection.h"

namespace qinstall {
namespace {

using test::ChildEnd;
using test::HostExists;
using test::Sandbox;
using test::WriteHostFile;

// A megabyte of incompressible bytes and a text, as qar packs them.
std::string Archive(const Sandbox& sandbox) {
  std::string noise(1 << 20, '\0');
  std::uint32_t seed = 7;
  for (char& byte : noise) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<char>(seed >> 24);
  }
  std::string text;
  for (int line = 0; text.size() < 300000; ++line) text += std::to_string(line) + " a line\n";
  WriteHostFile(sandbox.Host("noise.bin"), noise);
  WriteHostFile(sandbox.Host("text.txt"), text);
  test::ChildRun pack;
  pack.arguments = {
      test::BuiltProgram("qar"), "pack", "-q", "-j", "1", "M.QAR", "noise.bin", "text.txt"};
  pack.directory = sandbox.Host();
  EXPECT_EQ(test::RunChild(pack).status, 0);
  return test::ReadHostFile(sandbox.Host("M.QAR"));
}

TEST(MemoryLimit, EveryRunEndsInSuccessOrTheMessage) {
  if (test::UnderAddressSanitizer()) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address space limit";
  }
  Sandbox sandbox;
  const std::string archive = Archive(sandbox);
  WriteHostFile(sandbox.Host("A/DRIVERS.QAR"), archive);  // something to install
  const std::string qar = test::BuiltProgram("qar");
  const std::string qinstall = test::BuiltProgram("qinstall");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* directory;  // where it runs, below the sandbox
    const char* archive;    // the archive it reads, made anew for each run
    const char* message;
  } programs[] = {
      {"qinstall -E",
       {qinstall, "-E", "M.QAR"},
       "C/COMM",
       "C/COMM/M.QAR",
       "FarAllocate: Out Of Memory\n"},
      {"qinstall",
       {qinstall, "--source=A:\\", "--target=C:\\COMM", "--velonix=no"},
       "",
       "C/COMM/TAVIMO.QAR",
       "FarAllocate: Out Of Memory\n"},
      {"qar extract -j 1",
       {qar, "extract", "-q", "-j", "1", "-C", "C/COMM", "M.QAR"},
       "",
       "M.QAR",
       "qar: FarAllocate: Out Of Memory\n"},
      {"qar extract -j 2",
       {qar, "extract", "-q", "-j", "2", "-C", "C/COMM", "M.QAR"},
       "",
       "M.QAR",
       "qar: FarAllocate: Out Of Memory\n"},
      {"qar test -j 2",
       {qar, "test", "-q", "-j", "2", "M.QAR"},
       "",
       "M.QAR",
       "qar: FarAllocate: Out Of Memory\n"},
      {"qar list -j 2",
       {qar, "list", "-q", "-j", "2", "M.QAR"},
       "",
       "M.QAR",
       "qar: FarAllocate: Out Of Memory\n"},
  };
  unsigned refusals = 0;
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    unsigned succeeded = 0, refused = 0;
    for (std::size_t megabytes = 4; megabytes <= 64; ++megabytes) {
      SCOPED_TRACE(std::to_string(megabytes) + " MiB");
      std::filesystem::remove_all(sandbox.Host("C/COMM"));
      test::MakeHostDirectory(sandbox.Host("C/COMM"));
      WriteHostFile(sandbox.Host(program.archive), archive);
      test::ChildRun run;
      run.arguments = program.arguments;
      run.directory = sandbox.Host(program.directory);
      run.environment = sandbox.Environment();
      run.memoryLimit = megabytes << 20;
      // What is enough grows with the workers, one per core: two, as on the
      // smallest machine with helper threads.
      run.cores = 2;

      const ChildEnd end = test::RunChild(run);

      if (end.status == 127 &&
          end.errors.find("error while loading shared libraries") != std::string::npos) {
        EXPECT_EQ(succeeded + refused, 0u) << "too small to start, after a larger limit was not";
        continue;  // too small for the loader: the program never started
      }
      if (end.status == 0) {
        ++succeeded;
        EXPECT_EQ(end.errors, "");
        continue;
      }
      ++refused;
      EXPECT_EQ(end.status, 1) << end.errors;
      EXPECT_EQ(end.errors, program.message);
      for (const auto& entry : std::filesystem::directory_iterator(sandbox.Host("C/COMM"))) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(name.find(".qi-"), std::string::npos) << "a temporary file left: " << name;
      }
      EXPECT_TRUE(HostExists(sandbox.Host(program.archive))) << "the archive is kept";
    }
    EXPECT_GT(succeeded, 0u) << "no limit was enough";
    refusals += refused;
  }
  EXPECT_GT(refusals, 0u) << "no limit refused memory";
}

}  // namespace
}  // namespace qinstall
