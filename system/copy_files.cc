#include "system/copy_files.h"

#include <vector>

#include "dialogs/dialog.h"
#include "platform/fixed_string.h"

namespace qinstall {
namespace {

// Copies every ordinary file that matches `pattern`, each after its progress
// line, so that the line stays on view while the copy runs. A pattern that
// finds nothing, or a search that fails, shows nothing.
void CopyMatches(Console& console, FileSystem& files, std::string_view pattern,
                 std::string_view sourcePath, std::string_view targetPath) {
  std::vector<DirectoryEntry> found;
  if (files.Find(pattern, attribute::kNormal, found) != ResultCode::kOk) return;
  for (const DirectoryEntry& entry : found) {
    const FixedString<256> source = Concat<256>(sourcePath, entry.name);
    const FixedString<256> target = JoinPath<256>(targetPath, entry.name);
    console.WritePadded(source, 30);
    console.Write(" -> ");
    console.Write(target);
    console.NewLine();
    // A failed copy is not reported: the unpacking works on what arrived.
    files.Copy(source, target);
  }
}

}  // namespace

void CopyDistributionFiles(Console& console, FileSystem& files, std::string_view list,
                           std::string_view sourcePath, std::string_view targetPath) {
  const WindowHandle window = OpenDialog(console, "Copying", 5, 5, 70, 10);
  for (std::size_t index = 0;; ++index) {
    const std::string_view item = ListItem(list, index);
    if (item.empty()) break;
    const FixedString<256> itemText(item);
    CopyMatches(console, files, Concat<256>(sourcePath, itemText), sourcePath, targetPath);
  }
  console.Close(window);
}

}  // namespace qinstall
