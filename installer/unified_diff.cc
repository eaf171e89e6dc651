// Our own diff: Myers' O(ND) algorithm in its linear-space form (the
// "middle snake", divide and conquer). A CONFIG.SYS may be very long and
// the update changes a few lines of it, so the diff must cost memory in
// proportion to the lines and time in proportion to the lines times the
// changes; a table over both files, as a plain longest-common-subsequence
// diff keeps, grows with the product of their lengths. Debian's libdtl-dev
// was considered: its O(NP) search keeps every point it reaches for the
// trace-back, which grows with the differences times the lines, and it
// brings a hunk format of its own; this form needs two arrays the size of
// the two files and nothing else.
#include "installer/unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace qinstall {

namespace {

constexpr std::size_t kContext = 3;

// Which lines of the two files their longest common subsequence keeps.
class Comparison {
 public:
  Comparison(const std::vector<std::string>& a, const std::vector<std::string>& b)
      : a_(a), b_(b), keptA_(a.size(), false), keptB_(b.size(), false) {
    // Diagonals k = x - y run from -|b| - 1 to |a| + 1.
    const std::size_t diagonals = a.size() + b.size() + 3;
    forward_.resize(diagonals);
    backward_.resize(diagonals);
    offset_ = static_cast<Index>(b.size()) + 1;
    Compare(0, static_cast<Index>(a.size()), 0, static_cast<Index>(b.size()));
  }

  // The edit script, one character an edit: ' ' a kept line, '-' a line
  // of `a` removed, '+' a line of `b` added. Each kept line of `a` goes with
  // the kept line of `b` of the same rank; between them, removals come
  // before additions, as diff -u shows them.
  std::string Edits() const {
    std::string edits;
    edits.reserve(a_.size() + b_.size());
    std::size_t i = 0, j = 0;
    while (i < a_.size() || j < b_.size()) {
      if (i < a_.size() && !keptA_[i]) {
        edits += '-';
        ++i;
      } else if (j < b_.size() && !keptB_[j]) {
        edits += '+';
        ++j;
      } else {
        edits += ' ';
        ++i;
        ++j;
      }
    }
    return edits;
  }

 private:
  using Index = std::ptrdiff_t;

  Index& Forward(Index k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  Index& Backward(Index k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  static const std::string& Line(const std::vector<std::string>& lines, Index n) {
    return lines[static_cast<std::size_t>(n)];
  }

  void Keep(Index x, Index y) {
    keptA_[static_cast<std::size_t>(x)] = true;
    keptB_[static_cast<std::size_t>(y)] = true;
  }

  // Finds the common subsequence of a[x0, x1) and b[y0, y1).
  void Compare(Index x0, Index x1, Index y0, Index y1) {
    for (;;) {
      while (x0 < x1 && y0 < y1 && Line(a_, x0) == Line(b_, y0)) Keep(x0++, y0++);
      while (x0 < x1 && y0 < y1 && Line(a_, x1 - 1) == Line(b_, y1 - 1)) Keep(--x1, --y1);
      if (x0 == x1 || y0 == y1) return;  // only removals, or only additions
      Index x = 0, y = 0;
      Split(x0, x1, y0, y1, x, y);
      // The smaller half by recursion, the other by the loop: the stack
      // stays shallow whatever the files.
      if ((x - x0) + (y - y0) < (x1 - x) + (y1 - y)) {
        Compare(x0, x, y0, y);
        x0 = x;
        y0 = y;
      } else {
        Compare(x, x1, y, y1);
        x1 = x;
        y1 = y;
      }
    }
  }

  // A point (x, y) on a shortest edit path through the box, found where the
  // furthest paths from its two corners first meet. The ends of the box
  // differ, so the point lies strictly inside the path and both halves are
  // smaller problems.
  void Split(Index x0, Index x1, Index y0, Index y1, Index& x, Index& y) {
    const Index lowest = x0 - y1, highest = x1 - y0;  // the box's diagonals
    const Index start = x0 - y0, end = x1 - y1;
    const bool odd = ((start - end) & 1) != 0;
    constexpr Index kFar = std::numeric_limits<Index>::max();
    Index fLow = start, fHigh = start, bLow = end, bHigh = end;
    Forward(start) = x0;
    Backward(end) = x1;
    for (;;) {
      // One more step from the top left: diagonals outside the box are
      // marked as not reached.
      if (fLow > lowest) {
        Forward(--fLow - 1) = -1;
      } else {
        ++fLow;
      }
      if (fHigh < highest) {
        Forward(++fHigh + 1) = -1;
      } else {
        --fHigh;
      }
      for (Index k = fHigh; k >= fLow; k -= 2) {
        // Down from k + 1 (an addition) or right from k - 1 (a removal),
        // whichever reaches further; a removal on a tie.
        x = Forward(k - 1) >= Forward(k + 1) ? Forward(k - 1) + 1 : Forward(k + 1);
        y = x - k;
        while (x < x1 && y < y1 && Line(a_, x) == Line(b_, y)) ++x, ++y;
        Forward(k) = x;
        if (odd && bLow <= k && k <= bHigh && Backward(k) <= x) return;
      }
      // One more step from the bottom right.
      if (bLow > lowest) {
        Backward(--bLow - 1) = kFar;
      } else {
        ++bLow;
      }
      if (bHigh < highest) {
        Backward(++bHigh + 1) = kFar;
      } else {
        --bHigh;
      }
      for (Index k = bHigh; k >= bLow; k -= 2) {
        x = Backward(k - 1) < Backward(k + 1) ? Backward(k - 1) : Backward(k + 1) - 1;
        y = x - k;
        while (x > x0 && y > y0 && Line(a_, x - 1) == Line(b_, y - 1)) --x, --y;
        Backward(k) = x;
        if (!odd && fLow <= k && k <= fHigh && x <= Forward(k)) return;
      }
    }
  }

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  std::vector<bool> keptA_, keptB_;
  std::vector<Index> forward_, backward_;  // the furthest x reached on each diagonal
  Index offset_ = 0;
};

// "start,count" of a hunk's range; an empty range names the line before it.
std::string Range(std::size_t first, std::size_t count) {
  const std::size_t start = count == 0 ? first : first + 1;
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string UnifiedDiff(std::string_view beforeLabel, const std::vector<std::string>& before,
                        std::string_view afterLabel, const std::vector<std::string>& after) {
  const std::string edits = Comparison(before, after).Edits();
  std::string out;
  std::size_t next = 0;            // the first edit not yet looked at
  std::size_t oldAt = 0, newAt = 0;  // the lines of `before` and `after` it stands at
  auto step = [&](std::size_t k) {
    if (edits[k] != '+') ++oldAt;
    if (edits[k] != '-') ++newAt;
  };
  while (next < edits.size()) {
    // The next change, and the hunk around it: changes closer than twice the
    // context join one hunk.
    const std::size_t change = edits.find_first_not_of(' ', next);
    if (change == std::string::npos) break;
    const std::size_t begin = change >= next + kContext ? change - kContext : next;
    std::size_t end = change;  // one past the hunk's last change
    for (std::size_t k = change; k < edits.size(); ++k) {
      if (edits[k] != ' ') {
        end = k + 1;
      } else if (k - end >= 2 * kContext) {
        break;
      }
    }
    const std::size_t stop = std::min(edits.size(), end + kContext);
    for (; next < begin; ++next) step(next);
    const std::size_t additions = static_cast<std::size_t>(
        std::count(edits.begin() + static_cast<std::ptrdiff_t>(begin),
                   edits.begin() + static_cast<std::ptrdiff_t>(stop), '+'));
    const std::size_t removals = static_cast<std::size_t>(
        std::count(edits.begin() + static_cast<std::ptrdiff_t>(begin),
                   edits.begin() + static_cast<std::ptrdiff_t>(stop), '-'));
    if (out.empty()) {
      out += "--- " + std::string(beforeLabel) + "\n";
      out += "+++ " + std::string(afterLabel) + "\n";
    }
    out += "@@ -" + Range(oldAt, stop - begin - additions) + " +" +
           Range(newAt, stop - begin - removals) + " @@\n";
    for (; next < stop; ++next) {
      out += edits[next];
      out += edits[next] == '+' ? after[newAt] : before[oldAt];
      out += '\n';
      step(next);
    }
  }
  return out;
}

}  // namespace qinstall
