/*
 * Creates a uniquely named directory for each TempDir object and deletes it on destruction,
 * whatever permissions the test left behind. The free functions read and write host files as raw
 * bytes and throw when a file cannot be opened.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qinstall::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so it needs
  // this writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qinstall-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Tests make files read-only; give the owner write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Links are skipped because chmod would follow them and alter a target outside. A directory is
    // opened up before the iterator steps into it.
    if (!it->is_symlink()) chmod(it->path().c_str(), 0755);
  }
  chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, error);
}

std::string TempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void WriteHostFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HostExists(const std::string& path) {
  // lstat makes a dangling link count as existing.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Creates missing parents too and accepts a directory that already exists.
void MakeHostDirectory(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::uint8_t> ReadVector(const std::string& name) {
  const std::string bytes = ReadHostFile(std::string(QI_VECTORS_DIR) + "/" + name);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qinstall::test
