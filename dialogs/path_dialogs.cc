#include "dialogs/path_dialogs.h"

#include <initializer_list>

#include "dialogs/dialog.h"

namespace qinstall {

namespace {

// Equals the capacity of Path, so a typed line fits it whole. The input windows have 66 columns,
// enough for a full entry without wrapping.
constexpr std::size_t kPathLength = 65;

WindowHandle OpenHelp(Console& console, std::initializer_list<std::string_view> lines) {
  const WindowHandle help = OpenDialog(console, "Help", 15, 15, 45, 6);
  WriteLines(console, lines);
  return help;
}

// Component `index` (from 0) of a path: runs of characters other than '\';
// separators at the start and doubled ones make no empty component.
std::string_view Component(std::string_view path, std::size_t index) {
  return ListItem(path, index, '\\');
}

// Makes every level of `path` in turn, the bare drive first. Only the last
// attempt counts: earlier levels fail harmlessly when they exist already.
bool MakeLevels(FileSystem& files, std::string_view path) {
  FixedString<kPathLength> built;
  bool ok = false;
  for (std::size_t n = 0;; ++n) {
    const std::string_view component = Component(path, n);
    // An empty component marks the end of the path, which is why Component must skip doubled
    // separators. A path with no components at all returns false.
    if (component.empty()) return ok;
    built.Append(component);
    // For "C:\A\B" the attempts are "C:", "C:\A" and "C:\A\B". The separator is added only after
    // each attempt, so no name is passed with a trailing one.
    ok = files.MakeDirectory(built) == ResultCode::kOk;
    built.Append('\\');
  }
}

// Offers to create a missing target; true when the full path now exists.
Outcome<bool> OfferCreation(Console& console, FileSystem& files, std::string_view path,
                            TargetAnswers* answers) {
  const WindowHandle prompt = OpenDialog(console, "Create directory (Y/N)", 15, 13, 25, 1);
  Outcome<bool> create = AskYesNo(console, answers ? &answers->create : nullptr);
  if (create.Stopped()) return create;
  // Records the answer, not the outcome: it stays true even if making the directories then fails.
  // A later asking overwrites it.
  if (answers) answers->created = *create;
  // On No, MakeLevels is not run and nothing is created; the caller then treats the path as
  // invalid and asks again.
  const bool ok = *create && MakeLevels(files, path);
  console.Close(prompt);
  return ok;
}

}  // namespace

Outcome<TypedPath> AskSourcePath(Console& console, PresetAnswer* preset) {
  const WindowHandle help =
      OpenHelp(console, {"Specify the complete path to the drive and",
                         "directory with the distributed program files.", "", "Example:", "  A:"});
  const WindowHandle input = OpenDialog(console, "Source path", 5, 10, 65, 1);
  Outcome<std::string> typed = console.ReadLine(kPathLength, preset);
  if (typed.Stopped()) return typed.GetStop();
  console.Close(input);
  console.Close(help);
  return TypedPath(*typed);
}

Outcome<TypedPath> AskTargetPath(Console& console, FileSystem& files, TargetAnswers* answers) {
  const WindowHandle help = OpenHelp(console, {"Specify the complete path to the drive and",
                                               "directory there you want the programs to be",
                                               "installed.", "", "Example:", "  C:\\TAVIMO"});
  const WindowHandle input = OpenDialog(console, "Target path", 5, 10, 65, 1);
  TypedPath path;
  for (;;) {
    Outcome<std::string> typed = console.ReadLine(kPathLength, answers ? &answers->path : nullptr);
    if (typed.Stopped()) return typed.GetStop();
    path = *typed;
    if (path.Back() == '\\') path.DropBack();  // one only: "C:\A\\" keeps the first

    if (!WildcardMatch("?:\\*", path)) {
      Outcome<void> shown =
          ShowError(console, "You must specify the complete drive and path name!");
      if (shown.Stopped()) return shown.GetStop();
      continue;
    }
    bool ok = files.Exists(path);
    if (!ok) {
      Outcome<bool> created = OfferCreation(console, files, path, answers);
      if (created.Stopped()) return created.GetStop();
      ok = *created;
    }
    if (ok) break;
    Outcome<void> shown = ShowError(console, "Invalid directory specified");
    if (shown.Stopped()) return shown.GetStop();
  }
  console.Close(input);
  console.Close(help);
  return path;
}

}  // namespace qinstall
