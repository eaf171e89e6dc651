// The dry run's diff, judged by tools no one here wrote: `patch` must turn
// the old lines into the new ones with it, and it must change no more lines
// than GNU diff's minimal diff does.
#include "installer/unified_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/fat_tools.h"
#include "tests/support/temp_dir.h"

namespace qinstall {
namespace {

using Lines = std::vector<std::string>;

std::string Text(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines a diff removes and adds, without its two header lines.
std::size_t ChangedLines(const std::string& diff) {
  std::size_t changed = 0, start = 0;
  while (start < diff.size()) {
    const std::size_t end = diff.find('\n', start);
    const std::string_view line = std::string_view(diff).substr(start, end - start);
    if ((line.starts_with("-") && !line.starts_with("--- ")) ||
        (line.starts_with("+") && !line.starts_with("+++ "))) {
      ++changed;
    }
    start = end + 1;
  }
  return changed;
}

TEST(UnifiedDiff, HunksAsDiffUShowsThem) {
  const struct {
    const char* name;
    Lines before, after;
    std::string diff;  // after the two header lines
  } cases[] = {
      {"the same", {"a", "b"}, {"a", "b"}, ""},
      {"both empty", {}, {}, ""},
      {"from nothing", {}, {"a", "b"}, "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to nothing", {"a"}, {}, "@@ -1,1 +0,0 @@\n-a\n"},
      {"a changed line: removal first",
       {"1", "2", "3", "4", "5", "6", "7", "8"},
       {"1", "2", "3", "4", "five", "6", "7", "8"},
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"changes six lines apart join one hunk",
       {"x", "1", "2", "3", "4", "5", "6", "y"},
       {"X", "1", "2", "3", "4", "5", "6", "Y"},
       "@@ -1,8 +1,8 @@\n-x\n+X\n 1\n 2\n 3\n 4\n 5\n 6\n-y\n+Y\n"},
      {"seven lines apart: two hunks",
       {"x", "1", "2", "3", "4", "5", "6", "7", "y"},
       {"X", "1", "2", "3", "4", "5", "6", "7", "Y"},
       "@@ -1,4 +1,4 @@\n-x\n+X\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-y\n+Y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = UnifiedDiff("old", c.before, "new", c.after);
    EXPECT_EQ(diff, c.diff.empty() ? "" : "--- old\n+++ new\n" + c.diff);
  }
}

TEST(UnifiedDiff, RandomEditsPatchBackAndAreMinimal) {
  test::TempDir tmp;
  std::mt19937 random(20240531);
  auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 80; ++round) {
    // Few distinct lines, so that many alignments are equally short.
    Lines before;
    for (std::size_t n = below(40); n > 0; --n) before.push_back(std::string(1, "abcde"[below(5)]));
    Lines after = before;
    for (std::size_t edits = below(8); edits > 0; --edits) {
      const std::size_t at = after.empty() ? 0 : below(after.size());
      switch (below(3)) {
        case 0:
          after.insert(after.begin() + static_cast<std::ptrdiff_t>(at),
                       std::string(1, "abcdef"[below(6)]));
          break;
        case 1:
          if (!after.empty()) after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          if (!after.empty()) after[at] = std::string(1, "abcdef"[below(6)]);
          break;
      }
    }
    SCOPED_TRACE("before:\n" + Text(before) + "after:\n" + Text(after));
    test::WriteHostFile(tmp / "before", Text(before));
    test::WriteHostFile(tmp / "after", Text(after));
    const std::string diff = UnifiedDiff("before", before, "after", after);
    test::WriteHostFile(tmp / "diff", diff);

    const test::ToolEnd minimal =
        test::RunTool({"diff", "-U0", "--minimal", tmp / "before", tmp / "after"});
    ASSERT_LE(minimal.status, 1) << minimal.output;
    EXPECT_EQ(ChangedLines(diff), ChangedLines(minimal.output)) << diff;
    if (diff.empty()) {
      EXPECT_EQ(before, after);
      continue;
    }
    const test::ToolEnd patched =
        test::RunTool({"patch", "-s", "-o", tmp / "patched", "-i", tmp / "diff", tmp / "before"});
    ASSERT_EQ(patched.status, 0) << patched.output << diff;
    EXPECT_EQ(test::ReadHostFile(tmp / "patched"), Text(after)) << diff;
  }
}

// Two unrelated texts of two kinds of line: the shortest diff is thousands
// of steps away, where the search settles for a diff that is still true.
TEST(UnifiedDiff, ALongSearchStillGivesATrueDiff) {
  test::TempDir tmp;
  std::mt19937 random(7);
  Lines before, after;
  for (int n = 0; n < 10000; ++n) {
    before.push_back(random() % 2 ? "DEVICE=A.SYS" : "DEVICE=B.SYS");
    after.push_back(random() % 2 ? "DEVICE=A.SYS" : "DEVICE=B.SYS");
  }
  test::WriteHostFile(tmp / "before", Text(before));
  test::WriteHostFile(tmp / "diff", UnifiedDiff("before", before, "after", after));
  const test::ToolEnd patched =
      test::RunTool({"patch", "-s", "-o", tmp / "patched", "-i", tmp / "diff", tmp / "before"});
  ASSERT_EQ(patched.status, 0) << patched.output;
  EXPECT_EQ(test::ReadHostFile(tmp / "patched"), Text(after));
}

}  // namespace
}  // namespace qinstall
