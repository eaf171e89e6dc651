// Memory refused at any point — a helper thread's stack, a pool set up, a
// worker's buffer — ends a program the same way: "FarAllocate: Out Of
// Memory", status 1, no temporary file left, the archive kept. A helper
// thread that cannot start is simply not there. Each program runs under an
// address-space limit from too small to start to enough, with one thread
// and with two; every run must end, within the runs' deadline, in success
// or in that message: never a hang, never an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/hardening/sandbox.h"
#include "tests/support/fault_injection.h"

namespace qinstall {
namespace {

using test::ChildEnd;
using test::HostExists;
using test::ReadHostFile;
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
  return ReadHostFile(sandbox.Host("M.QAR"));
}

// The files below `directory` and what each holds.
std::map<std::string, std::string> Contents(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), directory)] = ReadHostFile(entry.path());
  }
  return files;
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
  const std::string qarMessage = "qar: FarAllocate: Out Of Memory\n";
  const std::string qinstallMessage = "FarAllocate: Out Of Memory\n";
  const std::vector<std::string> answers = {qinstall, "--source=A:\\", "--target=C:\\COMM",
                                            "--velonix=no"};
  std::vector<std::string> dryRun = answers;
  dryRun.push_back("--dry-run");
  const auto pack = [&qar](const char* jobs) {
    return std::vector<std::string>{qar,  "pack",         "-q",        "-j",
                                    jobs, "C/COMM/P.QAR", "noise.bin", "text.txt"};
  };
  const auto read = [&qar](const char* command, const char* jobs) {
    return std::vector<std::string>{qar, command, "-q", "-j", jobs, "M.QAR"};
  };
  const auto extract = [&qar](const char* jobs) {
    return std::vector<std::string>{qar, "extract", "-q", "-j", jobs, "-C", "C/COMM", "M.QAR"};
  };
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* directory;  // where it runs, below the sandbox
    const char* archive;    // the archive it reads or writes, made anew for each run
    const char* before;     // what that archive holds first: null, the archive made above
    const std::string& message;
  } programs[] = {
      {"qinstall -E",
       {qinstall, "-E", "M.QAR"},
       "C/COMM",
       "C/COMM/M.QAR",
       nullptr,
       qinstallMessage},
      {"qinstall", answers, "", "C/COMM/TAVIMO.QAR", nullptr, qinstallMessage},
      {"qinstall --dry-run", dryRun, "", "C/COMM/TAVIMO.QAR", nullptr, qinstallMessage},
      // The archive an older pack left, which a refused pack keeps.
      {"qar pack -j 1", pack("1"), "", "C/COMM/P.QAR", "an older archive", qarMessage},
      {"qar pack -j 2", pack("2"), "", "C/COMM/P.QAR", "an older archive", qarMessage},
      {"qar extract -j 1", extract("1"), "", "M.QAR", nullptr, qarMessage},
      {"qar extract -j 2", extract("2"), "", "M.QAR", nullptr, qarMessage},
      {"qar test -j 1", read("test", "1"), "", "M.QAR", nullptr, qarMessage},
      {"qar test -j 2", read("test", "2"), "", "M.QAR", nullptr, qarMessage},
      {"qar list -j 1", read("list", "1"), "", "M.QAR", nullptr, qarMessage},
      {"qar list -j 2", read("list", "2"), "", "M.QAR", nullptr, qarMessage},
  };
  unsigned refusals = 0;
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    const std::string before = program.before ? program.before : archive;
    const std::string written = sandbox.Host(program.archive);
    const auto run = [&](std::optional<std::size_t> limit) {
      std::filesystem::remove_all(sandbox.Host("C/COMM"));
      test::MakeHostDirectory(sandbox.Host("C/COMM"));
      WriteHostFile(written, before);
      test::ChildRun child;
      child.arguments = program.arguments;
      child.directory = sandbox.Host(program.directory);
      child.environment = sandbox.Environment();
      child.memoryLimit = limit;
      // What is enough grows with the workers, one per core: two, as on the
      // smallest machine with helper threads.
      child.cores = 2;
      return test::RunChild(child);
    };
    // What a run under a limit that is enough must do too.
    const ChildEnd unlimited = run(std::nullopt);
    ASSERT_EQ(unlimited.status, 0) << test::Describe(unlimited);
    const std::map<std::string, std::string> made = Contents(sandbox.Host("C/COMM"));
    const bool kept = HostExists(written);
    const std::string after = kept ? ReadHostFile(written) : "";

    unsigned succeeded = 0, refused = 0;
    // Every 64 KiB where the loader and the runtime's own start-up run out
    // (the runtime's reserve for throwing a refusal among them), then every
    // MiB.
    std::vector<std::size_t> limits;
    for (std::size_t kib = 4 << 10; kib < 8 << 10; kib += 64) limits.push_back(kib << 10);
    for (std::size_t mib = 8; mib <= 64; ++mib) limits.push_back(mib << 20);
    for (const std::size_t limit : limits) {
      SCOPED_TRACE(std::to_string(limit >> 10) + " KiB");
      const ChildEnd end = run(limit);

      // 127 is the dynamic loader's (neither program ends with it): too small
      // for the program ever to reach its own code.
      if (end.status == 127 && end.errors.find("FarAllocate") == std::string::npos) {
        EXPECT_EQ(succeeded + refused, 0u) << "too small to start, after a larger limit was not";
        continue;  // too small for the loader: the program never started
      }
      if (end.status == 0) {
        ++succeeded;
        EXPECT_EQ(end.errors, "");
        EXPECT_EQ(end.output, unlimited.output);
        EXPECT_TRUE(Contents(sandbox.Host("C/COMM")) == made)
            << "not the files of a run without a limit";
        EXPECT_EQ(HostExists(written), kept);
        if (kept) {
          EXPECT_TRUE(ReadHostFile(written) == after) << "not the archive of a run without a limit";
        }
        continue;
      }
      ++refused;
      EXPECT_EQ(end.status, 1) << test::Describe(end);
      EXPECT_EQ(end.errors, program.message);
      for (const auto& entry : std::filesystem::directory_iterator(sandbox.Host("C/COMM"))) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(name.find(".qi-"), std::string::npos) << "a temporary file left: " << name;
      }
      EXPECT_TRUE(ReadHostFile(written) == before) << "the archive is kept as it was";
    }
    EXPECT_GT(succeeded, 0u) << "no limit was enough";
    refusals += refused;
  }
  EXPECT_GT(refusals, 0u) << "no limit refused memory";
}

}  // namespace
}  // namespace qinstall
