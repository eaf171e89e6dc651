// qar extract: the members of an archive into a directory, the archive kept.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tools/qar_common.h"

namespace qinstall::qar {

namespace {

constexpr std::string_view kExtractHelp =
    "Usage: qar extract ARCHIVE [-C DIR] [--overwrite]\n"
    "Recreates the members of ARCHIVE in DIR (the current directory by default)\n"
    "with their recorded dates and times, as 'qinstall -E' does, but keeps the\n"
    "archive. Members are created only inside DIR: a name with a drive, a\n"
    "directory or '..' is refused. An existing file is replaced only with\n"
    "--overwrite (a later member replaces an earlier one of the same name).\n"
    "\n"
    "  -C, --directory=DIR  create the members in DIR\n"
    "  --overwrite     replace existing files\n"
    "  --help          this text\n";

struct ExtractRequest {
  std::string archive;
  std::string directory = ".";
  bool overwrite = false;
};

enum ExtractOption : int {
  kOverwrite = kLongOnly,
};

constexpr option kExtractOptions[] = {
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"directory", required_argument, nullptr, 'C'},
};

constexpr CommandSpec kExtractSpec{"extract", kExtractHelp, "C:", kExtractOptions};

std::optional<int> ParseExtract(Arguments arguments, ExtractRequest& request) {
  CommandLine line;
  if (const std::optional<int> status = ParseCommandLine(kExtractSpec, arguments, line)) {
    return status;
  }
  for (const ParsedOption& given : line.options) {
    switch (given.code) {
      case kOverwrite:
        request.overwrite = true;
        break;
      case 'C':
        request.directory = given.value;
        break;
    }
  }
  if (line.operands.size() != 1) return UsageError("extract", "one archive is needed");
  request.archive = line.operands[0];
  return std::nullopt;
}

// The file layer over DIR alone: no drives, so no name reaches beyond it.
std::optional<FileSystem> DirectoryOnly(const std::string& directory) {
  char* resolved = realpath(directory.c_str(), nullptr);
  if (!resolved) {
    Complain(directory, SystemReason());
    return std::nullopt;
  }
  const std::string root(resolved);
  std::free(resolved);
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Complain(directory, "not a directory");
    return std::nullopt;
  }
  return FileSystem(DriveMap(), root);
}

class Extractor {
 public:
  Extractor(const ExtractRequest& request, FileSystem& files, ArchiveReader& reader,
            int archiveDescriptor)
      : request_(request), files_(files), reader_(reader) {
    fstat(archiveDescriptor, &archive_);
  }

  // The members one after another; false after a failure that ends it.
  bool Run() {
    MemberHeader header;
    while (reader_.NextMember(header)) {
      if (!Member(header)) return false;
    }
    return true;
  }

  bool Refused() const { return refused_; }

 private:
  bool Member(const MemberHeader& header) {
    const std::string_view name = header.name.View();
    const std::string shown = Shown(name);
    if (!IsPlainMemberName(name)) {
      Complain(request_.archive, "member " + shown + " would leave the directory; refused");
      refused_ = true;
      return true;
    }
    const std::string key = UpperCased(name);
    if (!request_.overwrite && !created_.contains(key) && files_.Exists(name)) {
      Complain(Join(shown), "exists; not replaced without --overwrite");
      refused_ = true;
      return true;
    }
    if (IsTheArchive(name)) {
      Complain(Join(shown), "is the archive being read; not replaced");
      refused_ = true;
      return true;
    }
    File file;
    if (const ResultCode code = files_.Create(name, file); code != ResultCode::kOk) {
      Complain(Join(shown), "cannot create (RC = " + std::to_string(Number(code)) + ")");
      return false;
    }
    created_.insert(key);
    std::cout << "Expanding " << shown << '\n';

    ResultCode written = ResultCode::kOk;
    Block block;
    while (written == ResultCode::kOk && reader_.NextBlock(block)) {
      if (!block.bytes.empty()) written = file.Write(block.bytes);
    }
    if (written == ResultCode::kOk) written = file.Flush();
    if (written == ResultCode::kOk) file.SetLastWrite(header.date, header.time);
    const ResultCode closed = file.Close();
    if (written == ResultCode::kOk) written = closed;
    if (written != ResultCode::kOk) {
      Complain(Join(shown), "cannot write (RC = " + std::to_string(Number(written)) + ")");
      return false;
    }
    return true;
  }

  // Replacing the archive while it is read would lose the rest of it.
  bool IsTheArchive(std::string_view name) {
    std::string host;
    struct stat info {};
    return files_.HostPath(name, host) == ResultCode::kOk && stat(host.c_str(), &info) == 0 &&
           info.st_dev == archive_.st_dev && info.st_ino == archive_.st_ino;
  }

  std::string Join(std::string_view name) const {
    return request_.directory + (request_.directory.ends_with('/') ? "" : "/") + std::string(name);
  }

  const ExtractRequest& request_;
  FileSystem& files_;
  ArchiveReader& reader_;
  std::set<std::string> created_;  // upper-cased names made by this run
  struct stat archive_ {};
  bool refused_ = false;
};

}  // namespace

std::string_view ExtractHelp() { return kExtractHelp; }

int Extract(Arguments arguments) {
  ExtractRequest request;
  if (const std::optional<int> status = ParseExtract(arguments, request)) return *status;
  std::optional<FileSystem> files = DirectoryOnly(request.directory);
  if (!files) return kFailure;
  const HostFile file(request.archive);
  if (!file.IsOpen()) return kFailure;

  HostSource source(file.Descriptor());
  std::vector<std::uint8_t> input(kBlockCapacity);
  std::vector<std::uint8_t> output(kBlockCapacity);
  ArchiveReader reader(source, input, output);
  Extractor extractor(request, *files, reader, file.Descriptor());
  const bool completed = extractor.Run();
  std::cout.flush();
  if (!completed) return kFailure;
  if (source.Failed()) {
    Complain(request.archive, "cannot read: " + SystemReason());
    return kFailure;
  }
  if (reader.ArchiveDamage().Any()) {
    Complain(request.archive, "damaged: " + DescribeDamage(reader.ArchiveDamage()));
    return kFailure;
  }
  return extractor.Refused() ? kFailure : kSuccess;
}

}  // namespace qinstall::qar
