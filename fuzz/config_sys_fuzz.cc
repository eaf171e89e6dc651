// Fuzzes the CONFIG.SYS update with any bytes as the system's CONFIG.SYS,
// through the real file layer on a temporary drive. The first byte chooses
// the mode and the target path. Besides memory safety it checks:
// - the update succeeds, and the old text is kept byte for byte (CONFIG.OLD
//   in place; the system's file itself in copy mode);
// - every line written ends with CR LF and is the line read, or
//   "AUTOFAIL=YES", or the line read with the path entry appended; the
//   marker block ends the file;
// - a second run over its own output changes no line and only appends an
//   empty marker block;
// - no scratch file is left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_string.h"
#include "files/file_system.h"
#include "fuzz/fuzz_support.h"
#include "system/config_sys.h"
#include "system/info_segment.h"

namespace {

using qinstall::fuzz::Check;
using qinstall::fuzz::ReadHost;
using qinstall::fuzz::ScratchDirectory;

namespace fs = std::filesystem;

const std::string& Directory() {
  static const ScratchDirectory directory("config");
  return directory.Path();
}

void WriteHost(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lines as the file layer reads them: LF ends a line, CR is dropped
// but counts as read, Ctrl-Z ends a line, and the end comes at a Ctrl-Z or
// the file's end met before anything of a new line was read.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  bool anyRead = false;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      anyRead = false;
    } else if (c == '\x1A') {
      if (!anyRead) return lines;
      lines.push_back(line);
      line.clear();
      anyRead = false;
    } else {
      anyRead = true;
      if (c != '\r') line += c;
    }
  }
  if (anyRead) lines.push_back(line);
  return lines;
}

// The written file split at CR LF; every line must end with one.
std::vector<std::string> WrittenLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    Check(end != std::string_view::npos);
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

void CheckRewrite(std::string_view original, std::string_view rewritten,
                  std::string_view pathEntry) {
  const std::vector<std::string> read = Lines(original);
  const std::vector<std::string> written = WrittenLines(rewritten);
  Check(written.size() >= read.size() + 2 && written.size() <= read.size() + 4);
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::string& in = read[i];
    const std::string& out = written[i];
    if (out == in || out == "AUTOFAIL=YES") continue;
    Check(out.starts_with(in) && out.ends_with(pathEntry));
    Check(out.size() - in.size() - pathEntry.size() <= 1);
  }
  Check(written[read.size()] == "REM --- Pixamo begin ---");
  Check(written.back() == "REM --- Pixamo end ---");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The built-in command processor runs the ATTRIB line.
  unsetenv("COMSPEC");
  const fs::path root = Directory();
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  fs::create_directories(root / "C" / "COMM" / "TERM");

  const bool inPlace = (data[0] & 1) != 0;
  static constexpr std::string_view kTargets[] = {"C:\\COMM", "c:\\comm\\term\\", "C:COMM",
                                                  "C:\\Comm\\..\\COMM\\TERM"};
  const std::string_view target = kTargets[(data[0] >> 1) % std::size(kTargets)];
  const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
  WriteHost(root / "C" / "CONFIG.SYS", original);

  qinstall::DriveMap drives;
  drives.Map('C', (root / "C").string());
  qinstall::FileSystem files(drives, root.string());
  const qinstall::GlobalInfoSegment info = qinstall::GlobalInfoSegment::WithBootDrive('C');
  qinstall::FileSpec configSysPath("C:\\CONFIG.SYS");
  Check(qinstall::UpdateConfigSys(files, inPlace, target, configSysPath, info));

  qinstall::TypedPath entry(target);
  entry.UpperCase();
  entry += ';';
  std::string outputHost;
  Check(files.HostPath(configSysPath, outputHost) == qinstall::ResultCode::kOk);
  const std::string rewritten = ReadHost(outputHost);
  if (inPlace) {
    Check(ReadHost(root / "C" / "CONFIG.OLD") == original);
  } else {
    Check(ReadHost(root / "C" / "CONFIG.SYS") == original);
  }
  CheckRewrite(original, rewritten, entry.View());

  // The update over its own output: the same lines, then an empty block.
  qinstall::FileSpec again("C:\\CONFIG.SYS");
  if (!inPlace) WriteHost(root / "C" / "CONFIG.SYS", rewritten);
  Check(qinstall::UpdateConfigSys(files, inPlace, target, again, info));
  std::string againHost;
  Check(files.HostPath(again, againHost) == qinstall::ResultCode::kOk);
  const std::string emptyBlock = "REM --- Pixamo begin ---\r\nREM --- Pixamo end ---\r\n";
  Check(ReadHost(againHost) == rewritten + emptyBlock);

  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    Check(name != "CONFIG.$$$" && !name.starts_with(".qinstall-copy-"));
  }
  return 0;
}
