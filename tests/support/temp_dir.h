// A real temporary directory for a test, removed with everything in it when
// the test ends, and small helpers for files on the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qinstall::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

void WriteHostFile(const std::string& path, std::string_view content);
std::string ReadHostFile(const std::string& path);
bool HostExists(const std::string& path);
void MakeHostDirectory(const std::string& path);
// The bytes of a file of the shared test vectors.
std::vector<std::uint8_t> ReadVector(const std::string& name);

}  // namespace qinstall::test
