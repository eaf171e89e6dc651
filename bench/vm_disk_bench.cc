// Installing into a virtual machine's disk beside installing into the same
// raw image: `qinstall` run as a person runs it, with named answers, the demo
// distribution (demo/files, packed by qar) on drive A: and a 64 MB FAT16 disk
// made by mkfs.fat on C:, raw or converted to qcow2 by qemu-img. The qcow2
// run pays for its qemu-nbd too: its start, one NBD request per write, and
// its exit once it has closed the disk. Then 2,000 small members unpacked by
// `qar extract` into each, where the cost per request shows. Each run starts
// from a fresh copy of the disk, not timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/support.h"

namespace qinstall {
namespace {

namespace fs = std::filesystem;

constexpr int kSmallMembers = 2000;

class Disks {
 public:
  Disks() {
    char pattern[] = "/tmp/qi-vmdisk-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    const fs::path demo = fs::path(QI_SOURCE_DIR) / "demo";
    fs::create_directories(root_ / "A");
    fs::create_directories(root_ / "small");
    Pack("A/DRIVERS.QAR", demo / "files/drivers");
    Pack("A/VELONIX.QAR", demo / "files/velonix");
    const bench::Bytes text = bench::TextCorpus();
    std::vector<std::string> pack = {QI_QAR, "pack", "-q", "--store", "../SMALL.QAR"};
    for (int member = 0; member < kSmallMembers; ++member) {
      const std::string name = "F" + std::to_string(10000 + member).substr(1) + ".TXT";
      const std::size_t size = 1 + (member * 7919) % 2000;
      std::ofstream(root_ / "small" / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(text.data()) + member % 1000, size);
      pack.push_back(name);
    }
    Require(bench::RunProgram(pack, root_ / "small"));
    const std::string raw = root_ / "pristine.img";
    Require(bench::RunProgram({"mkfs.fat", "-C", "-F", "16", raw, "65536"}, root_));
    Require(bench::RunProgram({"mcopy", "-i", raw, (demo / "CONFIG.SYS").string(), "::/"}, root_));
    Require(bench::RunProgram({"mmd", "-i", raw, "::/SMALL"}, root_));
    Require(bench::RunProgram(
        {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, root_ / "pristine.qcow2"}, root_));
  }
  ~Disks() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  // A fresh copy of the pristine disk of `kind` ("img", "qcow2").
  std::string Fresh(const std::string& kind) const {
    const fs::path disk = root_ / ("c." + kind);
    fs::copy_file(root_ / ("pristine." + kind), disk, fs::copy_options::overwrite_existing);
    return disk;
  }
  std::string Root() const { return root_; }

 private:
  static void Require(bool done) {
    if (!done) std::abort();
  }
  void Pack(const std::string& archive, const fs::path& files) const {
    std::vector<std::string> words = {QI_QAR, "pack", "-q", (root_ / archive).string()};
    for (const fs::directory_entry& entry : fs::directory_iterator(files)) {
      words.push_back(entry.path().string());
    }
    Require(bench::RunProgram(words, root_));
  }
  fs::path root_;
};

const Disks& TheDisks() {
  static const Disks disks;
  return disks;
}

void Run(benchmark::State& state, const std::string& kind, bool install) {
  const Disks& disks = TheDisks();
  double cpuSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string disk = disks.Fresh(kind);
    setenv("QINSTALL_DRIVE_A", (disks.Root() + "/A").c_str(), 1);
    setenv("QINSTALL_DRIVE_C", disk.c_str(), 1);
    setenv("QINSTALL_BOOT_DRIVE", "C", 1);
    unsetenv("QINSTALL_PROFILE");
    state.ResumeTiming();
    const bool done = install ? bench::RunProgram({QI_QINSTALL, "--source", "A:\\", "--target",
                                                   "C:\\COMM", "--create-target", "yes",
                                                   "--velonix", "yes", "--config-sys", "in-place"},
                                                  disks.Root(), &cpuSeconds)
                              : bench::RunProgram({QI_QAR, "extract", "-q",
                                                   disks.Root() + "/SMALL.QAR", "-C", "C:\\SMALL"},
                                                  disks.Root(), &cpuSeconds);
    if (!done) state.SkipWithError("the program failed");
  }
  state.counters["cpu_ms"] = benchmark::Counter(
      cpuSeconds * 1e3 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}

void InstallDemo(benchmark::State& state, const char* kind) { Run(state, kind, true); }
void SmallMembers(benchmark::State& state, const char* kind) { Run(state, kind, false); }

void RegisterAll() {
  for (const char* kind : {"img", "qcow2"}) {
    benchmark::RegisterBenchmark((std::string("InstallDemo/") + kind).c_str(), InstallDemo, kind)
        ->Apply(bench::WallClock);
    benchmark::RegisterBenchmark((std::string("SmallMembersInto/") + kind).c_str(), SmallMembers,
                                 kind)
        ->Apply(bench::WallClock);
  }
}

}  // namespace
}  // namespace qinstall

int main(int argc, char** argv) { return qinstall::bench::Main(argc, argv, qinstall::RegisterAll); }
