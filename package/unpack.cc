#include "package/unpack.h"

#include "dialogs/dialog.h"
#include "platform/fixed_string.h"

namespace qinstall {

Outcome<ExtractResult> UnpackInstallSet(FileSystem& files, Console& console,
                                        std::string_view targetPath) {
  const WindowHandle window = OpenDialog(console, "Expanding", 25, 5, 30, 10);

  FixedString<255> workPath(targetPath);
  workPath.UpperCase();
  // The drive first, so that the directory change and the plain names below
  // refer to the target directory. Neither outcome is looked at: a failure
  // leaves the search in whatever directory is current.
  if (WildcardMatch("?:*", workPath.View())) {
    const int drive = static_cast<unsigned char>(workPath.View()[0]) - 64;
    if (drive > 0) files.SelectDisk(static_cast<unsigned>(drive));
  }
  files.ChangeDirectory(workPath.View());

  ExtractResult result = ExtractResult::kExtracted;
  for (std::size_t n = 0;; ++n) {
    const std::string_view name = ListItem(kInstallSetList, n);
    if (name.empty()) break;  // past the last name of the list
    const FixedString<20> item(name);
    // Presence only: an archive that can be read but not written passes here
    // and is then left alone by the extractor.
    File probe;
    if (files.Open(item.View(), Access::kRead, probe) != ResultCode::kOk) continue;
    probe.Close();
    const Outcome<ExtractResult> extracted = ExtractArchive(files, console, item.View());
    if (extracted.Stopped()) return extracted.GetStop();
    if (*extracted == ExtractResult::kDamaged) result = ExtractResult::kDamaged;
  }

  console.Close(window);
  return result;
}

}  // namespace qinstall
