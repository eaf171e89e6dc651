// Unpacking into a FAT disk image beside unpacking the same archive into a
// host directory, through the same file layer and extractor: a large archive
// of a few members, and many small members into one directory. The image is
// made by mkfs.fat (dosfstools); each run starts from a copy of one image
// that holds the archive and nothing else, as the host run starts from a
// directory that holds the archive. The image's closing sync is left out of
// the time, as the host run has none either. Last, the opening of a full
// 64 MB FAT16 image, as a writer opens it (every directory and chain walked
// once) and as a reader does (no walk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/console.h"
#include "bench/corpus.h"
#include "bench/support.h"
#include "console/console.h"
#include "files/drives/fat_volume.h"
#include "files/file_system.h"
#include "installer/extract_archive.h"
#include "package/archive.h"

namespace qinstall {
namespace {

namespace fs = std::filesystem;
using bench::Bytes;

constexpr const char* kArchiveName = "PACK.QAR";
constexpr const char* kDirectory = "C:\\UNPACK";
// 1994-03-15 10:20:00, as members carry it.
constexpr std::uint16_t kDate = ((1994 - 1980) << 9) | (3 << 5) | 15;
constexpr std::uint16_t kTime = (10 << 11) | (20 << 5);

enum Kind { kHost, kImage };

// Members of about 4.5 MB each, of the corpus's blocks, packed once and used
// over and over: about 16 MB of archive, 45 MB unpacked.
Bytes LargeArchive(std::size_t& outputBytes) {
  std::vector<Bytes> corpus = bench::Blocks(bench::TextCorpus());
  for (Bytes& block : bench::Blocks(bench::ExecutableCorpus())) corpus.push_back(std::move(block));
  std::vector<Bytes> packed;
  for (const Bytes& block : corpus) {
    Bytes bytes;
    AppendDataBlock(block, PackOptions{}, bytes);
    packed.push_back(std::move(bytes));
  }
  constexpr int kMembers = 10;
  constexpr std::size_t kBlocksPerMember = 70;
  Bytes archive;
  outputBytes = 0;
  for (int member = 0; member < kMembers; ++member) {
    MemberHeader header;
    header.name = "MEMBER" + std::to_string(member) + ".DAT";
    header.size = static_cast<std::uint32_t>(kBlocksPerMember * kBlockCapacity);
    header.date = kDate;
    header.time = kTime;
    AppendMemberHeader(header, archive);
    for (std::size_t b = 0; b < kBlocksPerMember; ++b) {
      const std::size_t which = (member * 7 + b) % corpus.size();
      archive.insert(archive.end(), packed[which].begin(), packed[which].end());
      outputBytes += corpus[which].size();
    }
    AppendEndBlock(archive);
  }
  return archive;
}

// `members` small files of 1 to 2000 bytes of text, each one stored block.
Bytes ManySmallArchive(int members, std::size_t& outputBytes) {
  const Bytes text = bench::TextCorpus();
  Bytes archive;
  outputBytes = 0;
  for (int n = 0; n < members; ++n) {
    MemberHeader header;
    char name[16];
    std::snprintf(name, sizeof name, "F%07d.DAT", n);
    header.name = name;
    header.date = kDate;
    header.time = kTime;
    const std::size_t size = 1 + (static_cast<std::size_t>(n) * 7919) % 2000;
    const std::size_t at = (static_cast<std::size_t>(n) * 104729) % (text.size() - size);
    AppendMemberHeader(header, archive);
    AppendBlock(kStoredBlock, std::span(text).subspan(at, size), archive);
    AppendEndBlock(archive);
    outputBytes += size;
  }
  return archive;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A place on the host with a drive of either kind holding the archive in
// C:\UNPACK: a host directory, or a FAT16 image of `imageKiB` made by mkfs.fat.
class Setting {
 public:
  Setting(Bytes archive, std::size_t outputBytes, unsigned imageKiB)
      : archive_(std::move(archive)), outputBytes_(outputBytes) {
    char pattern[] = "/tmp/qi-image-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    const fs::path image = root_ / "pristine.img";
    if (!Run("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C -F 16 " + image.string() + " " +
             std::to_string(imageKiB) + " >/dev/null")) {
      return;
    }
    DriveMap drives;
    drives.Map('C', image.string());
    FileSystem files(drives, root_.string());
    FileReplacement file;
    imageReady_ =
        files.Refusal().empty() && files.MakeDirectory(kDirectory) == ResultCode::kOk &&
        files.Replace(std::string(kDirectory) + "\\" + kArchiveName, file) == ResultCode::kOk &&
        file.Write(archive_) == ResultCode::kOk && file.Commit() == ResultCode::kOk;
  }
  ~Setting() {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  bool ImageReady() const { return imageReady_; }
  std::size_t ArchiveBytes() const { return archive_.size(); }
  std::size_t OutputBytes() const { return outputBytes_; }

  // The drive as a run finds it, and the file layer on it with C:\UNPACK
  // current.
  FileSystem Prepare(Kind kind) const {
    DriveMap drives;
    std::error_code error;
    if (kind == kImage) {
      fs::copy_file(root_ / "pristine.img", root_ / "run.img", fs::copy_options::overwrite_existing,
                    error);
      drives.Map('C', (root_ / "run.img").string());
    } else {
      const fs::path drive = root_ / "C";
      fs::remove_all(drive, error);
      fs::create_directories(drive / "UNPACK");
      FILE* out = std::fopen((drive / "UNPACK" / kArchiveName).c_str(), "wb");
      if (!out) std::abort();
      std::fwrite(archive_.data(), 1, archive_.size(), out);
      std::fclose(out);
      drives.Map('C', drive.string());
    }
    FileSystem files(drives, root_.string());
    if (files.SelectDisk(3) != ResultCode::kOk ||
        files.ChangeDirectory(kDirectory) != ResultCode::kOk) {
      std::abort();
    }
    return files;
  }

 private:
  fs::path root_;
  Bytes archive_;
  std::size_t outputBytes_;
  bool imageReady_ = false;
};

void Unpack(benchmark::State& state, const Setting& setting, Kind kind) {
  if (kind == kImage && !setting.ImageReady()) {
    state.SkipWithError("no image (is dosfstools installed?)");
    return;
  }
  bench::ExpandingConsole screen;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<FileSystem> files(setting.Prepare(kind));
    state.ResumeTiming();

    const Outcome<ExtractResult> outcome = ExtractArchive(*files, screen.console, kArchiveName);

    state.PauseTiming();
    if (outcome.Stopped() || *outcome != ExtractResult::kExtracted || files->Exists(kArchiveName)) {
      state.SkipWithError("the archive did not extract");
    }
    files.reset();  // the image's closing sync
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setting.OutputBytes()));
  state.counters["archive_MB"] = static_cast<double>(setting.ArchiveBytes()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(setting.OutputBytes()) / 1e6;
}

const Setting& Large() {
  static const std::unique_ptr<Setting> setting = [] {
    std::size_t output = 0;
    Bytes archive = LargeArchive(output);
    return std::make_unique<Setting>(std::move(archive), output, 128 * 1024);
  }();
  return *setting;
}

constexpr int kManyMembers = 10000;

const Setting& Many() {
  static const std::unique_ptr<Setting> setting = [] {
    std::size_t output = 0;
    Bytes archive = ManySmallArchive(kManyMembers, output);
    return std::make_unique<Setting>(std::move(archive), output, 64 * 1024);
  }();
  return *setting;
}

void LargeArchiveInto(benchmark::State& state, Kind kind) { Unpack(state, Large(), kind); }

void SmallMembersInto(benchmark::State& state, Kind kind) {
  Unpack(state, Many(), kind);
  state.counters["members"] = kManyMembers;
}

// A 64 MB FAT16 image filled to its last cluster: 100 directories of files
// of one to eight clusters, made by our own volume from mkfs.fat's image.
class FullImage {
 public:
  FullImage() {
    char pattern[] = "/tmp/qi-image-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root_ = pattern;
    path_ = (root_ / "full.img").string();
    if (!Run("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C -F 16 " + path_ + " 65536 >/dev/null")) {
      return;
    }
    std::string why;
    std::unique_ptr<drives::FatVolume> volume =
        drives::FatVolume::Open(drives::HostImageFile::Open(path_, why), 0, why);
    if (!volume) return;
    const Bytes content(8 * volume->ClusterBytes(), 'x');
    bool full = false;
    for (int d = 0; d < 100 && !full; ++d) {
      drives::ShortName name;
      drives::MakeShortName("D" + std::to_string(d), name);
      drives::FatEntry directory;
      if (volume->MakeDirectory(drives::kRootDirectory, name, {}, directory) != ResultCode::kOk) {
        break;
      }
      for (int f = 0; f < 200 && !full; ++f) {
        drives::MakeShortName("F" + std::to_string(f) + ".DAT", name);
        drives::Chain chain;
        const std::size_t size = (1 + (d * 7 + f) % 8) * volume->ClusterBytes() - 100;
        drives::FatEntry made;
        full = volume->WriteData(chain, 0, std::span(content).first(size)) != ResultCode::kOk ||
               volume->Commit(directory.firstCluster, name, chain, static_cast<std::uint32_t>(size),
                              {}, nullptr, Durability::kCached, made) != ResultCode::kOk;
        if (full) volume->Release(chain);
        files_ += full ? 0 : 1;
      }
    }
    ready_ = volume->FreeClusters() < 8;
  }
  ~FullImage() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  bool Ready() const { return ready_; }
  const std::string& Path() const { return path_; }
  int Files() const { return files_; }

 private:
  fs::path root_;
  std::string path_;
  bool ready_ = false;
  int files_ = 0;
};

// The host file, seen as one without write permission.
class ReadOnly : public drives::ImageStore {
 public:
  explicit ReadOnly(std::unique_ptr<drives::ImageStore> inner) : inner_(std::move(inner)) {}
  std::uint64_t Size() const override { return inner_->Size(); }
  bool Writable() const override { return false; }
  ResultCode ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
    return inner_->ReadAt(offset, bytes);
  }
  ResultCode WriteAt(std::uint64_t, std::span<const std::uint8_t>) override {
    return ResultCode::kAccessDenied;
  }
  ResultCode SyncData() override { return ResultCode::kOk; }

 private:
  std::unique_ptr<drives::ImageStore> inner_;
};

void OpenFullImage(benchmark::State& state, bool writing) {
  static const FullImage image;
  if (!image.Ready()) {
    state.SkipWithError("no full image (is dosfstools installed?)");
    return;
  }
  for (auto _ : state) {
    std::string why;
    std::unique_ptr<drives::ImageStore> store = drives::HostImageFile::Open(image.Path(), why);
    if (!writing) store = std::make_unique<ReadOnly>(std::move(store));
    if (!drives::FatVolume::Open(std::move(store), 0, why)) state.SkipWithError(why.c_str());
  }
  state.counters["files"] = image.Files();
}

BENCHMARK_CAPTURE(OpenFullImage, to_write, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenFullImage, to_read, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LargeArchiveInto, host, kHost)->Apply(bench::WallClock);
BENCHMARK_CAPTURE(LargeArchiveInto, image, kImage)->Apply(bench::WallClock);
BENCHMARK_CAPTURE(SmallMembersInto, host, kHost)->Apply(bench::WallClock);
BENCHMARK_CAPTURE(SmallMembersInto, image, kImage)->Apply(bench::WallClock);

}  // namespace
}  // namespace qinstall

BENCHMARK_MAIN();
