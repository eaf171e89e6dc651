// The benchmark corpus: real text and executables of this machine, read at
// run time and cut into blocks as the archives hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "package/archive.h"
#include "package/expand_block.h"

namespace qinstall::bench {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCorpusBlocks = 16;
constexpr std::size_t kCorpusBytes = kCorpusBlocks * kBlockCapacity;

inline Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Regular files under `roots` (sorted, so every run reads the same bytes)
// that `wanted` accepts, concatenated up to the corpus size.
template <typename Wanted>
Bytes Gather(std::initializer_list<const char*> roots, Wanted wanted) {
  Bytes corpus;
  for (const char* root : roots) {
    std::error_code error;
    std::vector<fs::path> paths;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      if (corpus.size() >= kCorpusBytes) break;
      if (!wanted(path)) continue;
      const Bytes bytes = ReadFile(path);
      corpus.insert(corpus.end(), bytes.begin(), bytes.end());
    }
  }
  if (corpus.size() > kCorpusBytes) corpus.resize(kCorpusBytes);
  return corpus;
}

inline Bytes TextCorpus() {
  return Gather({"/usr/share/common-licenses", "/usr/share/doc"}, [](const fs::path& path) {
    return path.parent_path() == "/usr/share/common-licenses" || path.filename() == "copyright";
  });
}

inline Bytes ExecutableCorpus() {
  return Gather({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, [](const fs::path& path) {
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, 4);
    return std::memcmp(magic,
                       "\x7F"
                       "ELF",
                       4) == 0;
  });
}

// Whole blocks only: the last partial one would weigh less than the others.
inline std::vector<Bytes> Blocks(const Bytes& corpus) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at + kBlockCapacity <= corpus.size(); at += kBlockCapacity) {
    blocks.emplace_back(corpus.begin() + at, corpus.begin() + at + kBlockCapacity);
  }
  return blocks;
}

struct Corpus {
  std::string name;
  std::vector<Bytes> blocks;
  std::size_t Size() const { return blocks.size() * kBlockCapacity; }
};

}  // namespace qinstall::bench
