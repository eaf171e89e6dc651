// A unified diff of two texts given as lines, for the dry run's CONFIG.SYS
// change: the form `diff -u` and `patch` read, three lines of context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qinstall {

// The diff from `before` to `after` under the two labels, or "" when the
// lines are the same. Each output line ends with '\n'.
std::string UnifiedDiff(std::string_view beforeLabel, const std::vector<std::string>& before,
                        std::string_view afterLabel, const std::vector<std::string>& after);

}  // namespace qinstall
