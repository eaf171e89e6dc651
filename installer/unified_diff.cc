// Our own small diff: a longest-common-subsequence table over the lines.
// CONFIG.SYS files are short, so the quadratic table costs nothing here, and
// it keeps the change exact without a library for one use.
#include "installer/unified_diff.h"

#include <algorithm>
#include <cstdint>

namespace qinstall {

namespace {

constexpr std::size_t kContext = 3;

struct Edit {
  char kind;              // ' ', '-' or '+'
  std::size_t oldIndex;   // the line's index in `before` (for ' ' and '-')
  std::size_t newIndex;   // in `after` (for ' ' and '+')
};

std::vector<Edit> Edits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  // common[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Edit> edits;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({' ', i++, j++});
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      edits.push_back({'-', i++, j});  // removals before additions, as diff -u shows them
    } else {
      edits.push_back({'+', i, j++});
    }
  }
  return edits;
}

// "start,count" of a hunk's range; an empty range names the line before it.
std::string Range(std::size_t first, std::size_t count) {
  const std::size_t start = count == 0 ? first : first + 1;
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string UnifiedDiff(std::string_view beforeLabel, const std::vector<std::string>& before,
                        std::string_view afterLabel, const std::vector<std::string>& after) {
  const std::vector<Edit> edits = Edits(before, after);
  std::string out;
  std::size_t next = 0;  // the first edit not yet looked at
  while (next < edits.size()) {
    // The next change, and the hunk around it: changes closer than twice the
    // context join one hunk.
    std::size_t change = next;
    while (change < edits.size() && edits[change].kind == ' ') ++change;
    if (change == edits.size()) break;
    const std::size_t begin = change >= next + kContext ? change - kContext : next;
    std::size_t end = change;  // one past the hunk's last change
    for (std::size_t k = change; k < edits.size(); ++k) {
      if (edits[k].kind != ' ') {
        end = k + 1;
      } else if (k - end >= 2 * kContext) {
        break;
      }
    }
    const std::size_t stop = std::min(edits.size(), end + kContext);
    std::size_t oldCount = 0, newCount = 0;
    for (std::size_t k = begin; k < stop; ++k) {
      if (edits[k].kind != '+') ++oldCount;
      if (edits[k].kind != '-') ++newCount;
    }
    if (out.empty()) {
      out += "--- " + std::string(beforeLabel) + "\n";
      out += "+++ " + std::string(afterLabel) + "\n";
    }
    out += "@@ -" + Range(edits[begin].oldIndex, oldCount) + " +" +
           Range(edits[begin].newIndex, newCount) + " @@\n";
    for (std::size_t k = begin; k < stop; ++k) {
      const Edit& edit = edits[k];
      out += edit.kind;
      out += edit.kind == '+' ? after[edit.newIndex] : before[edit.oldIndex];
      out += '\n';
    }
    next = stop;
  }
  return out;
}

}  // namespace qinstall
