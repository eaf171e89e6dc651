// What the fuzz targets share: a scratch directory for the whole run, and the
// check that turns a broken promise into a crash libFuzzer keeps the input of.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qinstall::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Made once per process (in memory, /dev/shm, where there is one), removed
// when the process ends. Targets empty it for every input as they need.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view tag) {
    namespace fs = std::filesystem;
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = (base / ("qi-fuzz-" + std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(path_.data())) std::abort();
  }
  ~ScratchDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A host file's bytes, or nothing when it cannot be read.
inline std::string ReadHost(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qinstall::fuzz
