#include "system/copy_files.h"

#include "dialogs/dialog.h"

namespace qinstall {
namespace {

// The copies for one item of the list. A pattern that finds nothing, or a
// search that fails, gives none.
std::vector<CopyStep> CopiesOf(FileSystem& files, std::string_view item,
                               std::string_view sourcePath, std::string_view targetPath) {
  std::vector<CopyStep> steps;
  const FileSpec itemText(item);
  std::vector<DirectoryEntry> found;
  if (files.Find(Concat<FileSpec>(sourcePath, itemText), attribute::kNormal, found) !=
      ResultCode::kOk) {
    return steps;
  }
  for (const DirectoryEntry& entry : found) {
    steps.push_back(
        {Concat<FileSpec>(sourcePath, entry.name), JoinPath<FileSpec>(targetPath, entry.name)});
  }
  return steps;
}

}  // namespace

std::vector<CopyStep> DistributionCopies(FileSystem& files, std::string_view list,
                                         std::string_view sourcePath, std::string_view targetPath) {
  std::vector<CopyStep> steps;
  for (std::size_t index = 0;; ++index) {
    const std::string_view item = ListItem(list, index);
    if (item.empty()) break;
    const std::vector<CopyStep> copies = CopiesOf(files, item, sourcePath, targetPath);
    steps.insert(steps.end(), copies.begin(), copies.end());
  }
  return steps;
}

std::string CopyLine(const CopyStep& step) {
  std::string line = step.source.String();
  if (line.size() < 30) line.resize(30, ' ');
  return line + " -> " + step.target.String();
}

std::vector<std::string> CopyDistributionFiles(Console& console, FileSystem& files,
                                               std::string_view list, std::string_view sourcePath,
                                               std::string_view targetPath) {
  std::vector<std::string> failures;
  const WindowHandle window = OpenDialog(console, "Copying", 5, 5, 70, 10);
  for (std::size_t index = 0;; ++index) {
    const std::string_view item = ListItem(list, index);
    if (item.empty()) break;
    for (const CopyStep& step : CopiesOf(files, item, sourcePath, targetPath)) {
      // The line first, so that it stays on view while the copy runs.
      console.Write(CopyLine(step));
      console.NewLine();
      // A failed copy shows nothing more: the unpacking works on what arrived.
      if (const ResultCode code = files.Copy(step.source, step.target); code != ResultCode::kOk) {
        failures.push_back("Can not copy " + step.source.String() + " to " + step.target.String() +
                           ".  RC = " + std::to_string(Number(code)));
        continue;
      }
      // A copy from a write-protected medium would stay read-only, and the
      // unpacking could neither open nor erase it.
      std::uint8_t bits = 0;
      if (files.QueryAttribute(step.target, bits) == ResultCode::kOk &&
          (bits & attribute::kReadOnly)) {
        files.SetAttribute(step.target, static_cast<std::uint8_t>(bits & ~attribute::kReadOnly));
      }
    }
  }
  console.Close(window);
  return failures;
}

}  // namespace qinstall
